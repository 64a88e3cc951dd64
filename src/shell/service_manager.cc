/*
 * Reads the notify settings once at construction, then sends each message as a separate datagram.
 * The watchdog thread uses the same notify() as other callers, and the mutex guards only the stop
 * flag. Stopping sets that flag, wakes the thread and joins it.
 */
#include "shell/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// The period WATCHDOG_USEC asks of this process, or 0.
std::chrono::microseconds watchdog_period_for_this_process() {
    const std::string period = environment("WATCHDOG_USEC");
    if (period.empty()) return std::chrono::microseconds(0);
    const std::string pid = environment("WATCHDOG_PID");
    // The variables may be inherited from a parent process; a period meant for another pid is
    // ignored.
    if (!pid.empty() && pid != std::to_string(getpid())) return std::chrono::microseconds(0);
    char* end = nullptr;
    const unsigned long long microseconds = std::strtoull(period.c_str(), &end, 10);
    // The whole text must be a number: "30000000" gives 30 s, while "30s" stops at the "s" and
    // gives 0.
    if (end == period.c_str() || *end != '\0') return std::chrono::microseconds(0);
    return std::chrono::microseconds(microseconds);
}

}  // namespace

service_manager::service_manager()
    : socket_path_(environment("NOTIFY_SOCKET")),
      watchdog_period_(socket_path_.empty() ? std::chrono::microseconds(0)
                                            : watchdog_period_for_this_process()) {}

service_manager::~service_manager() { stop_watchdog(); }

void service_manager::notify(const std::string& assignments) {
    if (socket_path_.empty()) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
    // A leading zero byte marks an abstract name on Linux. The length below counts only the bytes
    // used, since trailing zeros would become part of such a name.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)!sendto(fd, assignments.data(), assignments.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), length);
    close(fd);
}

void service_manager::start_watchdog(std::function<bool()> answering) {
    // Assigning to a thread that is still joinable would terminate the process.
    if (watchdog_period_.count() == 0 || watchdog_.joinable()) return;
    watchdog_ = std::thread([this, answering = std::move(answering)] {
        const auto interval = watchdog_period_ / 2;
        mutex_lock lock(mutex_);
        while (!stop_requested_) {
            // Unlocked while answering() runs, so stop_watchdog() can set the flag meanwhile; its
            // join still waits for that call to return.
            lock.unlock();
            if (answering()) notify("WATCHDOG=1");
            lock.lock();
            const auto next = checked_condition::clock::now() + interval;
            // An early wake-up without a stop request waits again for the same time point. With a
            // 30 s period, that is 15 s after the last check ended.
            while (!stop_requested_ && checked_condition::clock::now() < next) {
                stopping_.wait_until(mutex_, next);
            }
        }
    });
}

void service_manager::stop_watchdog() {
    if (!watchdog_.joinable()) return;
    {
        // The lock is released before the join, because the thread needs it to see the flag and
        // finish.
        mutex_lock lock(mutex_);
        stop_requested_ = true;
    }
    stopping_.notify_all();
    watchdog_.join();
}
