// The HTTP server: dlib's server_http plus the table of endpoints it serves.
#ifndef VISTREL_SERVER_SERVER_H_
#define VISTREL_SERVER_SERVER_H_

#include <chrono>
#include <cstdint>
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

#include "server/connection_deadlines.h"
#include "server/request_body.h"
#include "server/request_budget.h"
#include "server/server_settings.h"

using json_t = nlohmann::json;

// An endpoint handler takes its own copy of the request and returns the reply.
using handler_t = json_t (*)(json_t);

// Path -> (handler, description for the help listing). Paths match exactly,
// byte for byte, query string included.
using api_map_t = std::map<std::string, std::pair<handler_t, std::string>>;

// Serves api_map over HTTP: each connection carries one request, runs on a
// thread of its own, and gets the handler's reply as compact JSON.
//
// Each connection is held to what the server can afford: its request line
// and headers to max_head_bytes, its body to the library's maximum content
// length and read only as it arrives, a request whose body and parsed value
// take more than large_request_bytes to a share of a budget common to all
// connections (and refused when it would take more than the whole budget),
// and its request and its reply each to the settings' timeout. Requests that carry an Origin header
// not in the settings are refused: only browsers send one.
//
// api_map and the settings are set before start_async() and only read
// afterwards, so the connection threads share them without a lock. The
// destructor stops the server and waits for every connection thread before
// api_map goes away.
class web_server : public dlib::server_http {
public:
    ~web_server() override;

    void configure(server_settings_t settings);
    /*!
        requires
            - the server has not been started
        ensures
            - connections are served under settings
    !*/

    const std::string on_request(const dlib::incoming_things& incoming,
                                 dlib::outgoing_things& outgoing) override;

    api_map_t api_map;

private:
    void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                    const std::string& local_ip, unsigned short foreign_port,
                    unsigned short local_port, dlib::uint64 connection_id) override;

    std::string answer(std::streambuf& connection, dlib::incoming_things& incoming,
                       dlib::outgoing_things& outgoing, scoped_deadline& deadline,
                       budget_share& memory);
    std::string refusal_of_origin(const dlib::incoming_things& incoming) const;

    server_settings_t settings_;
    // Requests whose body and parsed value take at most this are not
    // counted: a thousand of them fit.
    static constexpr size_t large_request_bytes = size_t{128} * 1024;
    request_budget large_request_bytes_held_{size_t{256} * 1024 * 1024};
    // Parsing and answering a large body takes several times its size.
    request_budget large_requests_handled_{2};
    // How late a deadline may be enforced when it was set after the watchdog
    // last looked: a small part of any sensible timeout.
    static constexpr std::chrono::milliseconds deadline_check_interval{100};
    connection_deadlines deadlines_{[this](uint64_t id) { shutdown_connection(id); },
                                    deadline_check_interval};
};

json_t echo(json_t request);
/*!
    ensures
        - returns request with the member "echoed" set to true
    throws
        - nlohmann::json::type_error: request is neither an object nor null
!*/

void check_nesting(const std::string& json_text);
/*!
    ensures
        - returns when arrays and objects in json_text (outside strings) are
          nested at most max_json_nesting deep
    throws
        - std::invalid_argument: they are nested deeper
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
