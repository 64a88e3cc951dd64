// What the HTTP front door enforces on every connection, and where it comes
// from: the environment of the service.
#ifndef VISTREL_HTTP_SERVER_SETTINGS_H_
#define VISTREL_HTTP_SERVER_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct server_settings_t {
    // How long a connection may take to deliver its request, and again to take
    // its reply, before it is shut down.
    std::chrono::milliseconds request_timeout{5000};
    // Requests carrying an Origin header (only browsers send one) are served
    // only from these origins, compared byte for byte.
    std::vector<std::string> allowed_origins;
    // When not empty, a request is served only when it carries this token as
    // "Authorization: Bearer <token>".
    std::string token;
    // The IPv4 address to listen on, in dotted decimal; empty: every address.
    std::string listen_address;
};

// A token shorter than this is refused: it could be guessed.
constexpr size_t min_token_bytes = 16;
// The first line of a token file is read up to this length.
constexpr size_t max_token_bytes = 4096;

server_settings_t settings_from_environment();
/*!
    ensures
        - returns the defaults of server_settings_t, overridden by
          VISTREL_REQUEST_TIMEOUT (seconds, a positive decimal number),
          VISTREL_ALLOWED_ORIGINS (origins separated by commas or white
          space), VISTREL_TOKEN_FILE (the token is the first line of that
          file, without its line end) and VISTREL_LISTEN (an IPv4 address)
          where they are set and not empty
    throws
        - std::invalid_argument: VISTREL_REQUEST_TIMEOUT is not a positive
          number of seconds of at most a day; VISTREL_LISTEN is not an IPv4
          address in dotted decimal; the file VISTREL_TOKEN_FILE names cannot
          be read, is not a regular file, grants any access to users other
          than its owner (by its mode or, where it has one, by its POSIX ACL,
          which may also grant this process's user), or its first line is shorter than
min_token_bytes, longer than max_token_bytes or holds a byte that is not visible ASCII. No message
holds any byte of the file.
!*/

#endif  // VISTREL_HTTP_SERVER_SETTINGS_H_
