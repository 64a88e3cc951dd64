// The journal's writer: the file every acknowledged change is appended to,
// with group commit, and the thread that checkpoints the data home when the
// journal outgrows its bound (journal.h).
#ifndef VISTREL_DB_JOURNAL_WRITER_H_
#define VISTREL_DB_JOURNAL_WRITER_H_

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "db/files/file_system.h"
#include "db/journal/durability_report.h"
#include "util/mutex.h"

// Runs a checkpoint on a thread of its own whenever asked, one at a time.
class checkpoint_thread {
public:
    explicit checkpoint_thread(void (*run)()) : run_(run), thread_([this] { loop(); }) {}
    ~checkpoint_thread() { stop(); }
    checkpoint_thread(const checkpoint_thread&) = delete;
    checkpoint_thread& operator=(const checkpoint_thread&) = delete;

    void ask() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        asked_ = true;
        wake_.notify_all();
    }

    // Waits for a checkpoint under way; none starts afterwards.
    void stop() EXCLUDES(mutex_) {
        {
            mutex_lock lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() EXCLUDES(mutex_);

    void (*run_)();
    checked_mutex mutex_;
    checked_condition wake_;
    bool asked_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// The file every acknowledged change is appended to, with group commit.
// Invariant: the first durable_bytes_ bytes of the file are synced, and
// nothing after them was acknowledged.
class journal_writer {
public:
    journal_writer(file_system& files, std::string path, int fd, uint64_t size,
                   uint64_t checkpoint_at, checkpoint_thread* checkpoints)
        : files_(files),
          checkpoints_(checkpoints),
          path_(std::move(path)),
          fd_(fd),
          durable_bytes_(size),
          checkpoint_at_(checkpoint_at) {}
    ~journal_writer() {
        mutex_lock lock(mutex_);
        files_.close(fd_);
    }

    uint64_t append(std::string record) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        if (pending_.empty()) {
            pending_.swap(record);
        } else {
            pending_ += record;
        }
        return ++appended_;
    }

    bool failed() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        return static_cast<bool>(error_);
    }

    void fail(std::error_code error) EXCLUDES(mutex_);
    /*!
        ensures
            - every wait for a record not yet synced, and every later one,
              throws error until restart()
    !*/

    // The first waiter that finds no write under way writes and syncs
    // everything appended so far; the others wait for it.
    void wait_synced(uint64_t ticket) EXCLUDES(mutex_);
    /*!
        ensures
            - returns once every record up to ticket is written and synced
        throws
            - std::system_error "Unable to write the journal <path>": a write
              or a sync failed (now or before); what it wrote is cut off
    !*/

    void flush() EXCLUDES(mutex_) {
        uint64_t last;
        {
            mutex_lock lock(mutex_);
            last = appended_;
        }
        wait_synced(last);
    }

    // The journal's file is now fd, size bytes long: everything appended
    // before is in the pair a checkpoint wrote, so it counts as synced.
    void restart(int fd, std::string path, uint64_t size, uint64_t checkpoint_at) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        while (syncing_) synced_.wait(mutex_);
        files_.close(fd_);
        fd_ = fd;
        path_ = std::move(path);
        pending_.clear();
        synced_ticket_ = appended_;
        durable_bytes_ = size;
        checkpoint_at_ = checkpoint_at;
        asked_ = false;
        error_ = {};
        note_journal_started(size);
        synced_.notify_all();
    }

    // An automatic checkpoint failed: the next is asked for once the
    // journal has grown by as much again.
    void postpone_checkpoint(uint64_t growth) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        checkpoint_at_ = durable_bytes_ + growth;
        asked_ = false;
    }

    uint64_t size() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        return durable_bytes_;
    }

private:
    void ask_for_checkpoint_if_due() REQUIRES(mutex_) {
        if (checkpoints_ == nullptr || asked_ || durable_bytes_ < checkpoint_at_) return;
        asked_ = true;
        checkpoints_->ask();
    }

    file_system& files_;
    checkpoint_thread* const checkpoints_;
    checked_mutex mutex_;
    checked_condition synced_;
    std::string path_ GUARDED_BY(mutex_);
    int fd_ GUARDED_BY(mutex_);
    std::string pending_ GUARDED_BY(mutex_);
    uint64_t appended_ GUARDED_BY(mutex_) = 0;
    uint64_t synced_ticket_ GUARDED_BY(mutex_) = 0;
    bool syncing_ GUARDED_BY(mutex_) = false;
    std::error_code error_ GUARDED_BY(mutex_);
    uint64_t durable_bytes_ GUARDED_BY(mutex_);
    uint64_t checkpoint_at_ GUARDED_BY(mutex_);
    bool asked_ GUARDED_BY(mutex_) = false;
};

#endif  // VISTREL_DB_JOURNAL_WRITER_H_
