#include "server/connection_deadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the connections the watchdog shuts down; shutting down connection
// slow_id takes slow_shutdown.
class shutdown_log {
public:
    explicit shutdown_log(uint64_t slow_id = 0, std::chrono::milliseconds slow_shutdown = 0ms)
        : slow_id_(slow_id), slow_shutdown_(slow_shutdown) {}

    void operator()(uint64_t id) {
        if (id == slow_id_) std::this_thread::sleep_for(slow_shutdown_);
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.push_back(id);
    }

    std::vector<uint64_t> ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    const uint64_t slow_id_;
    const std::chrono::milliseconds slow_shutdown_;
    std::mutex mutex_;
    std::vector<uint64_t> ids_;
};

TEST(ConnectionDeadlines, ShutsDownOnlyTheConnectionsThatOverrun) {
    shutdown_log log;
    {
        connection_deadlines deadlines([&](uint64_t id) { log(id); }, 10ms);
        scoped_deadline overrun(deadlines, 1, 50ms);
        scoped_deadline paused(deadlines, 2, 200ms);
        scoped_deadline restarted(deadlines, 3, 400ms);
        paused.pause();
        { scoped_deadline gone(deadlines, 4, 50ms); }
        std::this_thread::sleep_for(200ms);
        restarted.restart();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(log.ids(), std::vector<uint64_t>{1});
        std::this_thread::sleep_for(400ms);
    }
    // Once, even though its deadline stays passed until the end.
    EXPECT_EQ(log.ids(), (std::vector<uint64_t>{1, 3}));
}

TEST(ConnectionDeadlines, PausingIsNotHeldUpByAnotherConnectionsShutdown) {
    // Connection 1 overruns and takes 600 ms to shut down. Connection 2
    // pauses in time while that runs: it must not be cut at its deadline
    // because the watchdog was busy with connection 1.
    shutdown_log log(1, 600ms);
    {
        connection_deadlines deadlines([&](uint64_t id) { log(id); }, 10ms);
        scoped_deadline overrun(deadlines, 1, 20ms);
        scoped_deadline in_time(deadlines, 2, 300ms);
        std::this_thread::sleep_for(100ms);
        in_time.pause();
        std::this_thread::sleep_for(700ms);
    }
    EXPECT_EQ(log.ids(), std::vector<uint64_t>{1});
}

}  // namespace
