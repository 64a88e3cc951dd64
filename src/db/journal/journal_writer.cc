/*
 * Callers queue records under the mutex and then wait in wait_synced, where one of them writes and
 * syncs for the whole group while the rest sleep on synced_. A failure is kept in error_ and
 * thrown to each waiter whose ticket is not yet synced. Once the durable size reaches its bound,
 * the checkpoint thread is woken.
 */
#include "db/journal/journal_writer.h"

#include <chrono>
#include <utility>

void checkpoint_thread::loop() {
    mutex_lock lock(mutex_);
    for (;;) {
        while (!asked_ && !stopping_) wake_.wait(mutex_);
        if (stopping_) return;
        // Cleared before run_(), so an ask that arrives during a run leads to another run
        // afterwards.
        asked_ = false;
        lock.unlock();
        run_();
        lock.lock();
    }
}

void journal_writer::fail(std::error_code error) {
    mutex_lock lock(mutex_);
    note_journal_failed("Unable to write the journal " + path_ + ": " + error.message());
    error_ = error;
    synced_.notify_all();
}

void journal_writer::wait_synced(uint64_t ticket) {
    mutex_lock lock(mutex_);
    while (synced_ticket_ < ticket) {
        if (error_) throw std::system_error(error_, "Unable to write the journal " + path_);
        if (syncing_) {
            synced_.wait(mutex_);
            continue;
        }
        syncing_ = true;
        std::string batch;
        batch.swap(pending_);
        // Read under the same lock as the swap, so the batch ends exactly at target: with
        // synced_ticket_ 3 and appended_ 5 it holds records 4 and 5.
        const uint64_t target = appended_;
        const int fd = fd_;
        const uint64_t durable = durable_bytes_;
        const std::string path = path_;
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        std::error_code error = write_all(files_, fd, batch.data(), batch.size());
        if (!error) error = files_.sync_data(fd);
        if (error) {
            note_journal_failed("Unable to write the journal " + path + ": " + error.message());
        } else {
            note_journal_synced(batch.size(), std::chrono::steady_clock::now() - began);
        }
        // What a failed write or sync left must not be replayed at the
        // next start: none of it was acknowledged.
        if (error && !files_.truncate(fd, durable)) files_.sync_data(fd);
        lock.lock();
        syncing_ = false;
        if (error) {
            error_ = error;
        } else {
            synced_ticket_ = target;
            durable_bytes_ += batch.size();
            ask_for_checkpoint_if_due();
        }
        synced_.notify_all();
    }
}
