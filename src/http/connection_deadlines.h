// Deadlines of open connections, and the watchdog thread that shuts each
// connection down when its deadline passes.
#ifndef VISTREL_HTTP_CONNECTION_DEADLINES_H_
#define VISTREL_HTTP_CONNECTION_DEADLINES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "util/mutex.h"

class scoped_deadline;

// The time deadlines are measured in, and the watchdog's wait for a moment of
// it; a test substitutes a clock it moves by hand.
class deadline_clock {
public:
    using clock = std::chrono::steady_clock;

    virtual ~deadline_clock() = default;

    virtual clock::time_point now() = 0;

    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& woken,
                            clock::time_point time) = 0;
    /*!
        requires
            - lock holds the mutex under which woken is notified
        ensures
            - returns, holding lock again, once now() >= time, when woken is
              notified, or spuriously
    !*/
};

deadline_clock& steady_deadline_clock();
/*!
    ensures
        - returns the process-wide clock that reads std::chrono::steady_clock
!*/

// The open connections' deadlines, watched by one thread that calls
// shutdown(id) once for each connection whose deadline passes while it is
// set. Moving a deadline takes no lock here, so a connection that delivers in
// time is never cut because other threads (or shutdown itself) kept the
// watchdog busy. The watchdog wakes at the earliest deadline it has seen, and
// at least every check_interval while connections are open, which bounds how
// late a deadline set after its last look is enforced. Every time is read
// from, and every wait made through, one deadline_clock. shutdown runs on the
// watchdog thread without mutex_. The destructor stops and joins the
// watchdog; every scoped_deadline must be gone by then.
class connection_deadlines {
public:
    using clock = deadline_clock::clock;

    connection_deadlines(std::function<void(uint64_t)> shutdown, clock::duration check_interval,
                         deadline_clock& time = steady_deadline_clock());
    /*!
        requires
            - time outlives this object
    !*/
    ~connection_deadlines();
    connection_deadlines(const connection_deadlines&) = delete;
    connection_deadlines& operator=(const connection_deadlines&) = delete;

private:
    friend class scoped_deadline;

    void open(scoped_deadline* connection) EXCLUDES(mutex_);
    void close(scoped_deadline* connection) EXCLUDES(mutex_);
    void watch() EXCLUDES(mutex_);
    // Each returns holding mutex_ again, possibly spuriously.
    void wait_for_opened_or_stopping() REQUIRES(mutex_);
    void wait_until(clock::time_point time) REQUIRES(mutex_);

    const std::function<void(uint64_t)> shutdown_;
    const clock::duration check_interval_;
    deadline_clock& time_;
    checked_mutex mutex_;
    // Waited on through deadline_clock, which takes the library's types.
    std::condition_variable opened_or_stopping_;
    std::unordered_set<scoped_deadline*> open_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    // The watchdog waits for a connection to open without a time limit; only
    // then does opening one need to wake it.
    bool watchdog_asleep_ GUARDED_BY(mutex_) = false;
    std::thread watchdog_;  // last: starts once every member above exists
};

// One connection's deadline, watched for the life of the object. Only the
// connection's own thread calls restart(), pause() and resume(); the watchdog
// reads the deadline and claims it, at most once per restart or resume, when
// it has passed.
class scoped_deadline {
public:
    scoped_deadline(connection_deadlines& deadlines, uint64_t id,
                    connection_deadlines::clock::duration timeout);
    ~scoped_deadline();
    scoped_deadline(const scoped_deadline&) = delete;
    scoped_deadline& operator=(const scoped_deadline&) = delete;

    void restart();
    /*!
        ensures
            - the connection is shut down timeout from now unless pause() or
              restart() comes first
    !*/

    connection_deadlines::clock::duration pause();
    /*!
        ensures
            - the connection has no deadline until restart() or resume()
            - returns the time that was left until its deadline: zero when it
              had none or the deadline has passed (the connection is then
              being shut down)
    !*/

    void resume(connection_deadlines::clock::duration left);
    /*!
        requires
            - left >= 0
        ensures
            - the connection is shut down left from now unless pause() or
              restart() comes first
    !*/

private:
    friend class connection_deadlines;
    using ticks = connection_deadlines::clock::rep;
    static constexpr ticks none = std::numeric_limits<ticks>::max();

    // True once for a deadline that is at or before now, which is then unset.
    bool claim_if_passed(ticks now);
    ticks deadline() const { return deadline_.load(std::memory_order_relaxed); }

    connection_deadlines& deadlines_;
    const uint64_t id_;
    const connection_deadlines::clock::duration timeout_;
    std::atomic<ticks> deadline_{none};
};

#endif  // VISTREL_HTTP_CONNECTION_DEADLINES_H_
