// A quantity shared by the connections (bytes of request bodies held in
// memory, or slots for handling large requests), taken before use and given
// back after.
#ifndef VISTREL_HTTP_REQUEST_BUDGET_H_
#define VISTREL_HTTP_REQUEST_BUDGET_H_

#include <chrono>
#include <cstddef>

#include "util/mutex.h"

// Any thread may call every member function.
class request_budget {
public:
    using clock = std::chrono::steady_clock;

    explicit request_budget(size_t capacity) : capacity_(capacity) {}

    size_t capacity() const { return capacity_; }

    size_t taken() EXCLUDES(mutex_);
    /*!
        ensures
            - returns the amount taken now and not given back
    !*/

    bool take(size_t amount, clock::time_point deadline) EXCLUDES(mutex_);
    /*!
        requires
            - amount <= capacity
        ensures
            - waits until amount is free or deadline has passed; returns true
              when amount was taken, false when the deadline came first
    !*/

    void take_beyond_capacity(size_t amount) EXCLUDES(mutex_);
    /*!
        ensures
            - amount is taken at once, even if that exceeds the capacity: for
              memory that is already in use
    !*/

    bool give_back(size_t amount) EXCLUDES(mutex_);
    /*!
        requires
            - amount was taken and not yet given back
        ensures
            - amount is free again; returns true when nothing is taken any more
    !*/

    size_t takes_waiting() EXCLUDES(mutex_);
    /*!
        ensures
            - returns how many take() calls are waiting for amounts to be
              given back; each of them is inside its wait, so that a
              give_back() from now on must wake it
    !*/

private:
    const size_t capacity_;
    checked_mutex mutex_;
    checked_condition freed_;
    size_t taken_ GUARDED_BY(mutex_) = 0;
    size_t waiting_ GUARDED_BY(mutex_) = 0;
};

// What one connection holds of a request_budget; given back on destruction.
class budget_share {
public:
    explicit budget_share(request_budget& budget) : budget_(budget) {}
    ~budget_share() { give_back(); }
    budget_share(const budget_share&) = delete;
    budget_share& operator=(const budget_share&) = delete;

    bool take(size_t amount, request_budget::clock::time_point deadline) {
        if (!budget_.take(amount, deadline)) return false;
        held_ += amount;
        return true;
    }
    void take_beyond_capacity(size_t amount) {
        budget_.take_beyond_capacity(amount);
        held_ += amount;
    }
    size_t held() const { return held_; }
    // Returns true when the budget as a whole is unused afterwards.
    bool give_back() {
        const bool emptied = held_ > 0 && budget_.give_back(held_);
        held_ = 0;
        return emptied;
    }

private:
    request_budget& budget_;
    size_t held_ = 0;
};

#endif  // VISTREL_HTTP_REQUEST_BUDGET_H_
