// Deadlines of open connections, and the watchdog thread that shuts each
// connection down when its deadline passes.
#ifndef VISTREL_SERVER_CONNECTION_DEADLINES_H_
#define VISTREL_SERVER_CONNECTION_DEADLINES_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

// Calls shutdown(id) once for each connection id whose deadline passes while
// it is set. Any thread may call set() and clear(); shutdown runs on the
// watchdog thread, which the destructor stops and joins. State below is
// protected by mutex_.
class connection_deadlines {
public:
    using clock = std::chrono::steady_clock;

    explicit connection_deadlines(std::function<void(uint64_t)> shutdown);
    ~connection_deadlines();
    connection_deadlines(const connection_deadlines&) = delete;
    connection_deadlines& operator=(const connection_deadlines&) = delete;

    void set(uint64_t id, clock::time_point deadline);
    /*!
        ensures
            - connection id is shut down at deadline unless clear(id) or
              another set(id, ...) comes first
    !*/

    void clear(uint64_t id);
    /*!
        ensures
            - connection id has no deadline
    !*/

private:
    void watch();

    const std::function<void(uint64_t)> shutdown_;
    std::mutex mutex_;
    std::condition_variable earlier_deadline_;
    std::map<uint64_t, clock::time_point> deadline_of_;
    std::set<std::pair<clock::time_point, uint64_t>> by_time_;
    // When the watchdog wakes next: set() need not wake it for a later deadline.
    clock::time_point next_wake_ = clock::time_point::max();
    bool stopping_ = false;
    std::thread watchdog_;  // last: starts once every member above exists
};

// Holds a deadline for one connection for the life of the object.
class scoped_deadline {
public:
    scoped_deadline(connection_deadlines& deadlines, uint64_t id,
                    connection_deadlines::clock::duration timeout)
        : deadlines_(deadlines), id_(id), timeout_(timeout) {
        restart();
    }
    ~scoped_deadline() { pause(); }
    scoped_deadline(const scoped_deadline&) = delete;
    scoped_deadline& operator=(const scoped_deadline&) = delete;

    void restart() { deadlines_.set(id_, connection_deadlines::clock::now() + timeout_); }
    void pause() { deadlines_.clear(id_); }

private:
    connection_deadlines& deadlines_;
    const uint64_t id_;
    const connection_deadlines::clock::duration timeout_;
};

#endif  // VISTREL_SERVER_CONNECTION_DEADLINES_H_
