#include "http/connection_deadlines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock = deadline_clock::clock;

// Bounds every wait for the watchdog, so that a fault fails the test instead
// of hanging it; a passing run never waits this long.
constexpr auto kPatience = 10s;

// Time that moves only when the test moves it. A thread waiting in
// wait_until() is woken when the time it waits for comes.
class manual_clock : public deadline_clock {
public:
    clock::time_point now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }

    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& woken,
                    clock::time_point time) override {
        const waiter self{lock.mutex(), &woken, time};
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (now_ >= time) return;
            waiters_.push_back(self);
        }
        changed_.notify_all();
        // advance() notifies woken holding lock's mutex, which this thread
        // holds from reading now_ until it waits: no move is missed.
        woken.wait(lock);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
        }
        changed_.notify_all();
    }

    // Every waiter must outlive the call.
    void advance(clock::duration by) {
        std::vector<waiter> to_wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            now_ += by;
            std::copy_if(waiters_.begin(), waiters_.end(), std::back_inserter(to_wake),
                         [&](const waiter& w) { return w.time <= now_; });
        }
        for (const waiter& w : to_wake) {
            std::lock_guard<std::mutex> guard(*w.mutex);
            w.woken->notify_all();
        }
    }

    // True once a thread waits for a time later than now(): the watchdog has
    // looked at every deadline it knew of at the current time, and finished
    // the shutdowns that look called for.
    bool settled() {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, kPatience, [&] {
            return std::any_of(waiters_.begin(), waiters_.end(),
                               [&](const waiter& w) { return w.time > now_; });
        });
    }

private:
    struct waiter {
        std::mutex* mutex;
        std::condition_variable* woken;
        clock::time_point time;
        bool operator==(const waiter& other) const {
            return mutex == other.mutex && woken == other.woken && time == other.time;
        }
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    clock::time_point now_;
    std::vector<waiter> waiters_;
};

// Records the connections the watchdog shuts down. Shutting down connection
// held_id does not finish until release().
class shutdown_log {
public:
    explicit shutdown_log(uint64_t held_id = 0) : held_id_(held_id) {}

    void operator()(uint64_t id) {
        std::unique_lock<std::mutex> lock(mutex_);
        ids_.push_back(id);
        changed_.notify_all();
        if (id == held_id_) changed_.wait(lock, [&] { return released_; });
    }

    bool wait_for_shutdown_of(uint64_t id) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, kPatience, [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    std::vector<uint64_t> ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    const uint64_t held_id_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> ids_;
    bool released_ = false;
};

TEST(ConnectionDeadlines, ShutsDownOnlyTheConnectionsThatOverrun) {
    manual_clock time;
    shutdown_log log;
    {
        connection_deadlines deadlines([&](uint64_t id) { log(id); }, 10ms, time);
        scoped_deadline overrun(deadlines, 1, 50ms);
        scoped_deadline paused(deadlines, 2, 200ms);
        scoped_deadline restarted(deadlines, 3, 400ms);
        paused.pause();
        { scoped_deadline gone(deadlines, 4, 50ms); }
        time.advance(200ms);
        restarted.restart();
        time.advance(390ms);
        ASSERT_TRUE(time.settled());
        EXPECT_EQ(log.ids(), std::vector<uint64_t>{1});
        time.advance(20ms);
        ASSERT_TRUE(time.settled());
        EXPECT_EQ(log.ids(), (std::vector<uint64_t>{1, 3}));
        // Once, even though its deadline stays passed until the end.
        time.advance(400ms);
        ASSERT_TRUE(time.settled());
    }
    EXPECT_EQ(log.ids(), (std::vector<uint64_t>{1, 3}));
}

// The time between pause() and resume() is not counted: the connection keeps
// what it had left. One whose deadline passed has nothing left.
TEST(ConnectionDeadlines, ResumeGivesBackTheTimeLeftAtPause) {
    manual_clock time;
    shutdown_log log;
    {
        connection_deadlines deadlines([&](uint64_t id) { log(id); }, 10ms, time);
        scoped_deadline waited(deadlines, 1, 100ms);
        scoped_deadline overran(deadlines, 2, 50ms);
        time.advance(30ms);
        const clock::duration left = waited.pause();
        EXPECT_EQ(left, 70ms);
        time.advance(30ms);
        ASSERT_TRUE(log.wait_for_shutdown_of(2));
        EXPECT_EQ(overran.pause(), clock::duration::zero());
        time.advance(1h);
        waited.resume(left);
        time.advance(60ms);
        ASSERT_TRUE(time.settled());
        EXPECT_EQ(log.ids(), std::vector<uint64_t>{2});
        time.advance(10ms);
        ASSERT_TRUE(log.wait_for_shutdown_of(1));
        EXPECT_EQ(waited.pause(), clock::duration::zero());
    }
    EXPECT_EQ(log.ids(), (std::vector<uint64_t>{2, 1}));
}

// A deadline set after the watchdog's last look is enforced at most
// check_interval late, though nothing wakes the watchdog for it.
TEST(ConnectionDeadlines, EnforcesALaterDeadlineWithinTheCheckInterval) {
    manual_clock time;
    shutdown_log log;
    connection_deadlines deadlines([&](uint64_t id) { log(id); }, 100ms, time);
    scoped_deadline first(deadlines, 1, 1h);
    ASSERT_TRUE(time.settled());
    scoped_deadline second(deadlines, 2, 10ms);
    time.advance(99ms);
    ASSERT_TRUE(time.settled());
    EXPECT_EQ(log.ids(), std::vector<uint64_t>{});
    time.advance(1ms);
    ASSERT_TRUE(log.wait_for_shutdown_of(2));
    EXPECT_EQ(log.ids(), std::vector<uint64_t>{2});
}

TEST(ConnectionDeadlines, PausingIsNotHeldUpByAnotherConnectionsShutdown) {
    // Connection 1 overruns and its shutdown is held until connection 2 has
    // paused and its old deadline has passed: connection 2 must neither wait
    // for that shutdown to pause nor be cut.
    manual_clock time;
    shutdown_log log(1);
    {
        connection_deadlines deadlines([&](uint64_t id) { log(id); }, 10ms, time);
        scoped_deadline overrun(deadlines, 1, 20ms);
        scoped_deadline in_time(deadlines, 2, 300ms);
        time.advance(100ms);
        ASSERT_TRUE(log.wait_for_shutdown_of(1));
        auto paused = std::async(std::launch::async, [&] { in_time.pause(); });
        const bool paused_at_once = paused.wait_for(kPatience) == std::future_status::ready;
        time.advance(700ms);
        log.release();
        paused.wait();
        EXPECT_TRUE(paused_at_once);
        ASSERT_TRUE(time.settled());
    }
    EXPECT_EQ(log.ids(), std::vector<uint64_t>{1});
}

}  // namespace
