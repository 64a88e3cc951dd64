// What the service tells the service manager that started it (systemd's
// Type=notify): when it is ready, when it stops, a line of status, and, where
// the manager runs a watchdog, that requests are still being answered.
//
// The notify protocol is systemd's documented one: each message is one
// datagram of newline-separated VARIABLE=value assignments sent to the
// AF_UNIX socket that NOTIFY_SOCKET names (a leading "@" naming an abstract
// socket). The watchdog's period is WATCHDOG_USEC, for the process that
// WATCHDOG_PID names when it is set. Without NOTIFY_SOCKET nothing is sent.
#ifndef VISTREL_SHELL_SERVICE_MANAGER_H_
#define VISTREL_SHELL_SERVICE_MANAGER_H_

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "util/mutex.h"

class service_manager {
public:
    service_manager();
    /*!
        ensures
            - reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the
              environment; sends nothing yet
    !*/
    ~service_manager();
    /*!
        ensures
            - the watchdog, if started, has stopped
    !*/
    service_manager(const service_manager&) = delete;
    service_manager& operator=(const service_manager&) = delete;

    void notify(const std::string& assignments);
    /*!
        requires
            - assignments is one or more lines VARIABLE=value
        ensures
            - sends them as one message when a notify socket is named; a
              message that cannot be sent is dropped, as the protocol allows
    !*/

    void start_watchdog(std::function<bool()> answering);
    /*!
        requires
            - answering is safe to call from another thread until
              stop_watchdog() returns
        ensures
            - when the manager asks for a watchdog, a thread calls answering()
              every half period and sends WATCHDOG=1 each time it returns
              true, so that a service that stops answering is restarted
    !*/

    void stop_watchdog();
    /*!
        ensures
            - the watchdog thread, if any, has ended and answering() is no
              longer called
    !*/

    std::chrono::microseconds watchdog_period() const { return watchdog_period_; }
    /*!
        ensures
            - returns the period the manager asks for, or 0 without one
    !*/

private:
    std::string socket_path_;
    std::chrono::microseconds watchdog_period_{0};
    checked_mutex mutex_;
    checked_condition stopping_;
    bool stop_requested_ GUARDED_BY(mutex_) = false;
    std::thread watchdog_;
};

#endif  // VISTREL_SHELL_SERVICE_MANAGER_H_
