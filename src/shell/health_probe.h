// Whether the service answers a request: one GET /health over its own
// listening socket, as a client would send it.
#ifndef VISTREL_SHELL_HEALTH_PROBE_H_
#define VISTREL_SHELL_HEALTH_PROBE_H_

#include <chrono>
#include <string>

bool answers_health(const std::string& address, int port, const std::string& token,
                    std::chrono::milliseconds patience);
/*!
    ensures
        - sends GET /health to address:port (127.0.0.1 when address is
          empty), with the token when it is not empty, so that the reply's
          details take the store's lock as requests do
        - returns true when a whole HTTP reply (of any status) arrives within
          patience, false otherwise
!*/

#endif  // VISTREL_SHELL_HEALTH_PROBE_H_
