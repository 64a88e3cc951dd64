/*
 * Keeps one running total under a mutex; a take() that does not fit sleeps until a give_back()
 * makes room or its deadline passes.
 */
#include "http/request_budget.h"

bool request_budget::take(size_t amount, clock::time_point deadline) {
    mutex_lock lock(mutex_);
    while (taken_ + amount > capacity_) {
        ++waiting_;
        const bool notified = freed_.wait_until(mutex_, deadline);
        --waiting_;
        if (!notified) {
            if (taken_ + amount > capacity_) return false;
            break;
        }
    }
    taken_ += amount;
    return true;
}

void request_budget::take_beyond_capacity(size_t amount) {
    mutex_lock lock(mutex_);
    taken_ += amount;
}

bool request_budget::give_back(size_t amount) {
    bool emptied;
    {
        mutex_lock lock(mutex_);
        taken_ -= amount;
        emptied = taken_ == 0;
    }
    // Waiters may want different amounts, so all are woken and each checks again whether its own
    // now fits.
    freed_.notify_all();
    return emptied;
}

size_t request_budget::takes_waiting() {
    mutex_lock lock(mutex_);
    return waiting_;
}

size_t request_budget::taken() {
    mutex_lock lock(mutex_);
    return taken_;
}
