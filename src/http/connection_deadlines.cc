/*
 * Enforces connection deadlines with one watchdog thread. A scoped_deadline registers itself in
 * open_ under mutex_ for its whole life, while its deadline is an atomic tick count that the
 * connection's thread moves without that lock. watch() scans the set, claims the deadlines that
 * have passed, calls shutdown_ for their ids with the mutex released, then waits until the nearest
 * remaining deadline or the check interval. Claiming and pausing both swap the deadline for none,
 * so only one side obtains any given deadline.
 */
#include "http/connection_deadlines.h"

#include <algorithm>
#include <vector>

namespace {

using clock = connection_deadlines::clock;

clock::rep ticks_of(clock::time_point time) { return time.time_since_epoch().count(); }

class steady_clock_time : public deadline_clock {
public:
    clock::time_point now() override { return clock::now(); }

    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& woken,
                    clock::time_point time) override {
        woken.wait_until(lock, time);
    }
};

}  // namespace

deadline_clock& steady_deadline_clock() {
    static steady_clock_time time;
    return time;
}

connection_deadlines::connection_deadlines(std::function<void(uint64_t)> shutdown,
                                           clock::duration check_interval, deadline_clock& time)
    : shutdown_(std::move(shutdown)),
      check_interval_(check_interval),
      time_(time),
      watchdog_([this] { watch(); }) {}

connection_deadlines::~connection_deadlines() {
    {
        mutex_lock lock(mutex_);
        stopping_ = true;
    }
    opened_or_stopping_.notify_one();
    watchdog_.join();
}

void connection_deadlines::open(scoped_deadline* connection) {
    bool asleep;
    {
        mutex_lock lock(mutex_);
        // Read under the same lock as the insertion, so the watchdog either sees the new entry
        // before it sleeps or is seen here as asleep and gets notified.
        asleep = watchdog_asleep_;
        open_.insert(connection);
    }
    if (asleep) opened_or_stopping_.notify_one();
}

void connection_deadlines::close(scoped_deadline* connection) {
    mutex_lock lock(mutex_);
    open_.erase(connection);
}

void connection_deadlines::watch() {
    std::vector<uint64_t> passed;
    mutex_lock lock(mutex_);
    bool looked_at_no_connection = false;
    while (!stopping_) {
        // With one connection at a time the set empties between any two of
        // them: the watchdog looks once more before it sleeps, so that it is
        // not woken (a system call and a context switch) for every one.
        if (open_.empty() && looked_at_no_connection) {
            watchdog_asleep_ = true;
            wait_for_opened_or_stopping();
            watchdog_asleep_ = false;
            continue;
        }
        looked_at_no_connection = open_.empty();
        const clock::rep now = ticks_of(time_.now());
        // With now 5000, an interval of 1000 and deadlines 4900 and 5400, the first is claimed and
        // the next check falls at 5400. An unset deadline is the largest tick value, so it neither
        // passes nor lowers the minimum.
        clock::rep next_check = now + check_interval_.count();
        for (scoped_deadline* connection : open_) {
            if (connection->claim_if_passed(now)) {
                // Ids are copied because a scoped_deadline may be destroyed as soon as the mutex
                // is released; until then its destructor blocks in close().
                passed.push_back(connection->id_);
            } else {
                next_check = std::min(next_check, connection->deadline());
            }
        }
        if (!passed.empty()) {
            // Connection ids are never reused: shutting down one whose
            // connection has ended since does nothing.
            lock.unlock();
            for (uint64_t id : passed) shutdown_(id);
            passed.clear();
            lock.lock();
        }
        // stopping_ may have been set during the shutdown calls, when its notification found
        // nobody waiting; sleeping regardless would delay the destructor's join.
        if (!stopping_) wait_until(clock::time_point(clock::duration(next_check)));
    }
}

void connection_deadlines::wait_for_opened_or_stopping() {
    // Adopts the mutex the caller already holds; release() then detaches without unlocking,
    // leaving the unlock to the caller.
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    opened_or_stopping_.wait(lock);
    lock.release();
}

void connection_deadlines::wait_until(clock::time_point time) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    time_.wait_until(lock, opened_or_stopping_, time);
    lock.release();
}

scoped_deadline::scoped_deadline(connection_deadlines& deadlines, uint64_t id,
                                 connection_deadlines::clock::duration timeout)
    : deadlines_(deadlines), id_(id), timeout_(timeout) {
    deadlines_.open(this);
    // Started after joining the watched set, so time spent waiting for its
    // lock is not counted against the connection.
    restart();
}

scoped_deadline::~scoped_deadline() { deadlines_.close(this); }

void scoped_deadline::restart() {
    deadline_.store(ticks_of(deadlines_.time_.now()) + timeout_.count(), std::memory_order_relaxed);
}

clock::duration scoped_deadline::pause() {
    // If the watchdog claimed the deadline first, this yields none and the result is zero.
    const ticks deadline = deadline_.exchange(none, std::memory_order_relaxed);
    if (deadline == none) return clock::duration::zero();
    return std::max(clock::duration::zero(),
                    clock::duration(deadline - ticks_of(deadlines_.time_.now())));
}

void scoped_deadline::resume(clock::duration left) {
    deadline_.store(ticks_of(deadlines_.time_.now()) + left.count(), std::memory_order_relaxed);
}

bool scoped_deadline::claim_if_passed(ticks now) {
    ticks deadline = deadline_.load(std::memory_order_relaxed);
    return deadline <= now &&
           deadline_.compare_exchange_strong(deadline, none, std::memory_order_relaxed);
}
