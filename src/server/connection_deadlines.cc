/*
 * Keeps each deadline twice: by id, to find the one to replace or remove, and by time, to have the
 * earliest first. set() and clear() change both under one mutex. The watchdog sleeps until the
 * earliest deadline, removes the entries that have passed and shuts their connections down.
 */
#include "server/connection_deadlines.h"

connection_deadlines::connection_deadlines(std::function<void(uint64_t)> shutdown)
    : shutdown_(std::move(shutdown)), watchdog_([this] { watch(); }) {}

connection_deadlines::~connection_deadlines() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    earlier_deadline_.notify_one();
    watchdog_.join();
}

void connection_deadlines::set(uint64_t id, clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [entry, inserted] = deadline_of_.emplace(id, deadline);
    if (!inserted) {
        // The set's key holds the old time, so it must be erased before entry->second changes.
        by_time_.erase({entry->second, id});
        entry->second = deadline;
    }
    by_time_.emplace(deadline, id);
    if (deadline < next_wake_) {
        next_wake_ = deadline;
        earlier_deadline_.notify_one();
    }
}

void connection_deadlines::clear(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = deadline_of_.find(id);
    if (entry == deadline_of_.end()) return;
    by_time_.erase({entry->second, id});
    deadline_of_.erase(entry);
}

void connection_deadlines::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const auto now = clock::now();
        while (!by_time_.empty() && by_time_.begin()->first <= now) {
            const uint64_t id = by_time_.begin()->second;
            by_time_.erase(by_time_.begin());
            deadline_of_.erase(id);
            // Runs with mutex_ held: the callback must not call set() or clear() on this object,
            // and other threads' calls wait until it returns.
            shutdown_(id);
        }
        next_wake_ = by_time_.empty() ? clock::time_point::max() : by_time_.begin()->first;
        if (next_wake_ == clock::time_point::max()) {
            earlier_deadline_.wait(lock);
        } else {
            earlier_deadline_.wait_until(lock, next_wake_);
        }
    }
}
