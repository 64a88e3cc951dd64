/*
 * Answers concurrent searches in batches, one scan at a time. Each caller queues a record kept on
 * its own stack, then either sleeps while a scan runs or leads the next one, taking matching
 * records out of waiting_. The leader scans without the mutex, then stores the answers and wakes
 * everyone under it.
 */
#include "db/shared_scan.h"

#include <algorithm>

nearest_t shared_scan_t::nearest(const scan_codes_t& codes, const scan_target_t& target,
                                 const float* query) {
    waiting_t self{&codes, &target, query, {}, false};
    mutex_lock<checked_mutex> lock(mutex_);
    waiting_.push_back(&self);
    while (!self.answered) {
        if (scanning_) {
            answered_.wait(mutex_);
            continue;
        }
        // This search leads the next scan, with those waiting on the same
        // codes and vectors, up to the batch's bound.
        std::vector<waiting_t*> batch;
        std::vector<const float*> queries;
        try {
            // With room reserved here, the push_backs below cannot throw once searches have been
            // picked for the batch.
            batch.reserve(most_shared_queries);
            queries.reserve(most_shared_queries);
        } catch (...) {
            // self lives in this stack frame, so its pointer must leave the queue before the
            // exception ends the call.
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
            throw;
        }
        batch.push_back(&self);
        for (waiting_t* other : waiting_) {
            // With 40 matching searches queued, 32 go now and 8 stay in waiting_ for a later
            // leader.
            if (batch.size() == most_shared_queries) break;
            if (other != &self && other->codes == &codes &&
                other->target->vectors == target.vectors && other->target->count == target.count) {
                batch.push_back(other);
            }
        }
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                      [&](waiting_t* w) {
                                          return std::find(batch.begin(), batch.end(), w) !=
                                                 batch.end();
                                      }),
                       waiting_.end());
        for (waiting_t* each : batch) queries.push_back(each->query);
        scanning_ = true;
        // New searches can queue during the scan; scanning_ keeps them from starting a second one.
        lock.unlock();

        std::vector<nearest_t> answers;
        try {
            answers.resize(batch.size());
            codes.nearest(target, queries.data(), queries.size(), answers.data());
        } catch (...) {
            lock.lock();
            // The others wait again; the next leader answers them.
            waiting_.insert(waiting_.end(), batch.begin() + 1, batch.end());
            scanning_ = false;
            answered_.notify_all();
            throw;
        }

        lock.lock();
        // The other records are still alive here: their threads cannot return before seeing
        // answered, which they read under this mutex.
        for (size_t k = 0; k < batch.size(); ++k) {
            batch[k]->answer = answers[k];
            batch[k]->answered = true;
        }
        scanning_ = false;
        answered_.notify_all();
    }
    return self.answer;
}
