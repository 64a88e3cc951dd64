#include "http/request_budget.h"

bool request_budget::take(size_t amount, clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool fits =
        freed_.wait_until(lock, deadline, [&] { return taken_ + amount <= capacity_; });
    if (fits) taken_ += amount;
    return fits;
}

void request_budget::take_beyond_capacity(size_t amount) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ += amount;
}

bool request_budget::give_back(size_t amount) {
    bool emptied;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ -= amount;
        emptied = taken_ == 0;
    }
    freed_.notify_all();
    return emptied;
}
