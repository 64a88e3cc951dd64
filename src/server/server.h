// The HTTP server: dlib's server_http plus the table of endpoints it serves.
#ifndef VISTREL_SERVER_SERVER_H_
#define VISTREL_SERVER_SERVER_H_

#include <map>
#include <string>
#include <utility>

// dlib's server templates trip a false -Wmaybe-uninitialized in g++ 12.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <dlib/server.h>
#pragma GCC diagnostic pop
#else
#include <dlib/server.h>
#endif
#include <nlohmann/json.hpp>

using json_t = nlohmann::json;

// An endpoint handler takes its own copy of the request and returns the reply.
using handler_t = json_t (*)(json_t);

// Path -> (handler, description for the help listing). Paths match exactly,
// byte for byte, query string included.
using api_map_t = std::map<std::string, std::pair<handler_t, std::string>>;

// Serves api_map over HTTP: each connection carries one request, runs on a
// thread of its own, and gets the handler's reply as compact JSON.
//
// api_map is filled before start_async() and only read afterwards, so the
// connection threads share it without a lock. The destructor stops the
// server and waits for every connection thread before api_map goes away.
class web_server : public dlib::server_http {
public:
    ~web_server() override;

    const std::string on_request(const dlib::incoming_things& incoming,
                                 dlib::outgoing_things& outgoing) override;

    api_map_t api_map;
};

json_t echo(json_t request);
/*!
    ensures
        - returns request with the member "echoed" set to true
    throws
        - nlohmann::json::type_error: request is neither an object nor null
!*/

std::string error_reply(const std::string& message);
/*!
    ensures
        - returns the compact JSON object {"error": message} followed by a
          newline; quotation marks, reverse solidi and control characters are
          escaped and every other byte is copied as it is, so any byte
          sequence gives valid output (for valid UTF-8 messages, valid JSON)
        - never throws anything but std::bad_alloc
!*/

#endif  // VISTREL_SERVER_SERVER_H_
