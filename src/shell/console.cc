#include "shell/console.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "api/request_lines.h"
#include "util/mutex.h"

namespace {

enum stream_id { standard_output, standard_error, stream_count };

// The queue of one stream and the thread that writes it to its descriptor.
class console_queue {
public:
    console_queue(int fd, const char* name) : fd_(fd), name_(name), writer_([this] { run(); }) {}

    void submit(std::string text) EXCLUDES(mutex_) {
        {
            mutex_lock lock(mutex_);
            // Held back, entries have a capacity of their own: the run keeps
            // the queue half full while the console takes it.
            if ((run_open_ ? held_bytes_ : queued_bytes_) >= console_queue_bytes) {
                dropped_lines_ += lines_in(text);
                return;
            }
            if (run_open_) {
                held_bytes_ += text.size();
                held_.push_back(std::move(text));
                return;
            }
            queue_drop_notice();
            push(std::move(text));
            if (!writer_asleep_) return;
        }
        queued_.notify_one();
    }

    void take_run_slot() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        while (run_slot_taken_) run_ended_.wait(mutex_);
        run_slot_taken_ = true;
        run_dropping_ = false;
    }

    void open_run() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        run_open_ = true;
    }

    bool write_run(std::string text) EXCLUDES(mutex_) {
        {
            mutex_lock lock(mutex_);
            // A run fills at most half the queue: the rest is room for the
            // lines that follow it, held back meanwhile.
            while (!run_dropping_ && queued_bytes_ >= console_queue_bytes / 2) {
                const auto stalled_at = last_progress_ + console_stall_timeout;
                if (checked_condition::clock::now() >= stalled_at) {
                    run_dropping_ = true;
                } else {
                    written_.wait_until(mutex_, stalled_at);
                }
            }
            if (run_dropping_) {
                run_dropped_lines_ += lines_in(text);
                return false;
            }
            push(std::move(text));
            if (!writer_asleep_) return true;
        }
        queued_.notify_one();
        return true;
    }

    void drop_run_lines(size_t lines) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        run_dropped_lines_ += lines;
    }

    void close_run() EXCLUDES(mutex_) {
        {
            mutex_lock lock(mutex_);
            // The run's dropped lines are counted first: they came first.
            dropped_lines_ = run_dropped_lines_ + dropped_lines_;
            run_dropped_lines_ = 0;
            run_open_ = false;
            queue_drop_notice();
            while (!held_.empty()) {
                push(std::move(held_.front()));
                held_.pop_front();
            }
            held_bytes_ = 0;
            run_slot_taken_ = false;
        }
        run_ended_.notify_all();
        queued_.notify_one();
    }

    bool drain(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        while (queued_bytes_ != 0) {
            if (!written_.wait_until(mutex_, deadline)) return queued_bytes_ == 0;
        }
        return true;
    }

private:
    static size_t lines_in(const std::string& text) {
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    void push(std::string text) REQUIRES(mutex_) {
        // A queue that was empty had nothing to write: the wait for
        // progress starts now.
        if (queued_bytes_ == 0) last_progress_ = checked_condition::clock::now();
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
    }

    // No entry was queued since the drops, so the notice goes last. Inside a
    // run it waits for the run's end, which it must not split.
    void queue_drop_notice() REQUIRES(mutex_) {
        if (dropped_lines_ == 0 || run_open_) return;
        push(std::to_string(dropped_lines_) + " lines of console output were dropped while " +
             name_ + " was not being read\n");
        dropped_lines_ = 0;
    }

    // While entries keep coming, the writer looks for them every
    // busy_poll_interval and nobody wakes it: a wake-up per entry would cost
    // every request a system call and a context switch. After idle_polls
    // empty looks it sleeps until an entry wakes it.
    [[noreturn]] void run() EXCLUDES(mutex_) {
        constexpr auto busy_poll_interval = std::chrono::milliseconds(5);
        constexpr int idle_polls = 20;
        mutex_lock lock(mutex_);
        for (;;) {
            for (int polls = 0; queue_.empty() && polls < idle_polls; ++polls) {
                queued_.wait_until(mutex_, checked_condition::clock::now() + busy_poll_interval);
            }
            writer_asleep_ = queue_.empty();
            while (queue_.empty()) queued_.wait(mutex_);
            writer_asleep_ = false;
            std::deque<std::string> batch;
            batch.swap(queue_);
            lock.unlock();
            write_all(batch);
            lock.lock();
            // Counted until written, so that a console that does not take
            // them keeps the queue full.
            for (const std::string& text : batch) queued_bytes_ -= text.size();
            last_progress_ = checked_condition::clock::now();
            queue_drop_notice();
            written_.notify_all();
        }
    }

    // What the descriptor refuses (closed, or an error) is discarded. At
    // most write_bytes go in one call, so that each call's end marks
    // progress that a run's writer can see.
    void write_all(const std::deque<std::string>& batch) {
        constexpr size_t write_bytes = size_t{256} * 1024;
        std::vector<iovec> pieces;
        pieces.reserve(batch.size());
        for (const std::string& text : batch) {
            if (!text.empty()) pieces.push_back({const_cast<char*>(text.data()), text.size()});
        }
        size_t first = 0;
        while (first < pieces.size()) {
            // The pieces of this call; the last one cut to the limit.
            size_t count = 0;
            size_t bytes = 0;
            while (first + count < pieces.size() && count < IOV_MAX && bytes < write_bytes) {
                bytes += pieces[first + count].iov_len;
                ++count;
            }
            iovec& last = pieces[first + count - 1];
            const size_t last_length = last.iov_len;
            if (bytes > write_bytes) last.iov_len -= bytes - write_bytes;
            const ssize_t written = ::writev(fd_, &pieces[first], static_cast<int>(count));
            last.iov_len = last_length;
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            note_progress();
            auto left = static_cast<size_t>(written);
            while (first < pieces.size() && left >= pieces[first].iov_len) {
                left -= pieces[first].iov_len;
                ++first;
            }
            if (left > 0) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
            }
        }
    }

    void note_progress() EXCLUDES(mutex_) {
        {
            mutex_lock lock(mutex_);
            last_progress_ = checked_condition::clock::now();
        }
        written_.notify_all();
    }

    const int fd_;
    const std::string name_;
    checked_mutex mutex_;
    checked_condition queued_;
    checked_condition written_;
    std::deque<std::string> queue_ GUARDED_BY(mutex_);
    size_t queued_bytes_ GUARDED_BY(mutex_) = 0;
    size_t dropped_lines_ GUARDED_BY(mutex_) = 0;
    bool writer_asleep_ GUARDED_BY(mutex_) = false;
    // When the writer last finished a write, or the queue last had work
    // again after being empty.
    checked_condition::clock::time_point last_progress_ GUARDED_BY(mutex_) =
        checked_condition::clock::now();
    // A run (console_run): while it is open, other entries wait in held_, up
    // to the queue's capacity.
    checked_condition run_ended_;
    bool run_slot_taken_ GUARDED_BY(mutex_) = false;
    bool run_open_ GUARDED_BY(mutex_) = false;
    bool run_dropping_ GUARDED_BY(mutex_) = false;
    size_t run_dropped_lines_ GUARDED_BY(mutex_) = 0;
    std::deque<std::string> held_ GUARDED_BY(mutex_);
    size_t held_bytes_ GUARDED_BY(mutex_) = 0;
    // Last: started once the members it uses exist.
    std::thread writer_;
};

console_queue* queues[stream_count] = {};

// Each thread gathers its own text per stream; a flush hands over the whole
// lines. Trivially destructible, so that it can still be read while the
// process ends, after the thread's other thread-local objects are gone.
thread_local bool pending_destroyed = false;

struct pending_text_t {
    std::string text[stream_count];
    ~pending_text_t() {
        pending_destroyed = true;
        for (int id = 0; id < stream_count; ++id) {
            if (!text[id].empty()) queues[id]->submit(std::move(text[id]));
        }
    }
};

thread_local pending_text_t pending;

class console_buffer : public std::streambuf {
public:
    explicit console_buffer(stream_id id) : id_(id) {}

    void submit_unfinished_line() {
        if (pending_destroyed) return;
        std::string& text = pending.text[id_];
        if (!text.empty()) queues[id_]->submit(std::move(text));
        text.clear();
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }

    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        if (id_ == standard_output && request_lines_muted()) return count;
        if (pending_destroyed) {
            queues[id_]->submit(std::string(bytes, static_cast<size_t>(count)));
        } else {
            pending.text[id_].append(bytes, static_cast<size_t>(count));
        }
        return count;
    }

    int sync() override {
        if (pending_destroyed) return 0;
        std::string& text = pending.text[id_];
        const auto last_line_end = text.rfind('\n');
        if (last_line_end == std::string::npos) return 0;
        if (last_line_end + 1 == text.size()) {
            queues[id_]->submit(std::move(text));
            text.clear();
        } else {
            queues[id_]->submit(text.substr(0, last_line_end + 1));
            text.erase(0, last_line_end + 1);
        }
        return 0;
    }

private:
    const stream_id id_;
};

console_buffer* buffers[stream_count];

}  // namespace

void start_console_writers() {
    queues[standard_output] = new console_queue(STDOUT_FILENO, "standard output");
    queues[standard_error] = new console_queue(STDERR_FILENO, "standard error");
    buffers[standard_output] = new console_buffer(standard_output);
    buffers[standard_error] = new console_buffer(standard_error);
    std::cout.rdbuf(buffers[standard_output]);
    std::cerr.rdbuf(buffers[standard_error]);
}

bool drain_console(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool drained = true;
    for (int id = 0; id < stream_count; ++id) {
        buffers[id]->submit_unfinished_line();
        drained = queues[id]->drain(deadline) && drained;
    }
    return drained;
}

console_run::console_run() {
    if (queues[standard_output] != nullptr) queues[standard_output]->take_run_slot();
}

console_run::~console_run() {
    if (queues[standard_output] != nullptr) queues[standard_output]->close_run();
}

void console_run::open() {
    if (queues[standard_output] != nullptr) queues[standard_output]->open_run();
}

bool console_run::write(std::string text) {
    if (queues[standard_output] == nullptr) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.flush();
        return true;
    }
    return queues[standard_output]->write_run(std::move(text));
}

void console_run::drop(size_t lines) {
    if (queues[standard_output] != nullptr) queues[standard_output]->drop_run_lines(lines);
}
