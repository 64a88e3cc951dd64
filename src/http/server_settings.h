// What the HTTP front door enforces on every connection, and where it comes
// from: the environment of the service.
#ifndef VISTREL_HTTP_SERVER_SETTINGS_H_
#define VISTREL_HTTP_SERVER_SETTINGS_H_

#include <chrono>
#include <string>
#include <vector>

struct server_settings_t {
    // How long a connection may take to deliver its request, and again to take
    // its reply, before it is shut down.
    std::chrono::milliseconds request_timeout{5000};
    // Requests carrying an Origin header (only browsers send one) are served
    // only from these origins, compared byte for byte.
    std::vector<std::string> allowed_origins;
};

server_settings_t settings_from_environment();
/*!
    ensures
        - returns the defaults of server_settings_t, overridden by
          VISTREL_REQUEST_TIMEOUT (seconds, a positive decimal number) and
          VISTREL_ALLOWED_ORIGINS (origins separated by commas or white space)
          where they are set and not empty
    throws
        - std::invalid_argument: VISTREL_REQUEST_TIMEOUT is not a positive
          number of seconds of at most a day
!*/

#endif  // VISTREL_HTTP_SERVER_SETTINGS_H_
