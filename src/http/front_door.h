// The HTTP front door: what every connection goes through before, and after,
// the request is dispatched. It knows HTTP and nothing of the bodies it
// carries; a derived class gives it on_request and says what a body costs.
#ifndef VISTREL_HTTP_FRONT_DOOR_H_
#define VISTREL_HTTP_FRONT_DOOR_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "http/connection_deadlines.h"
#include "http/http_library.h"
#include "http/request_budget.h"
#include "http/server_settings.h"
#include "util/mutex.h"

// What the front door has seen, for the service's metrics.
struct front_door_counts_t {
    size_t connections_open = 0;
    size_t large_request_bytes_held = 0;
    size_t large_request_bytes_limit = 0;
    // (HTTP status, requests refused with it), by status; the statuses the
    // front door itself refuses with are always there.
    std::vector<std::pair<int, uint64_t>> refusals;
};

// Serves one request per connection, each on a thread of its own, and sends
// on_request's reply.
//
// Each connection is held to what the server can afford: its request line
// and headers to max_head_bytes, its body to max_body_bytes and read only as
// it arrives, a request whose body and the memory its handling holds take
// more than large_request_bytes to a share of a budget common to all
// connections (and refused when it would take more than the whole budget),
// and its request and its reply each to the settings' timeout.
//
// A connection does not wait for its share of the memory budget under its
// deadline, and every such wait is bounded: the wait for the body's share
// ends when the deadline would have passed, the wait for the rest, once the
// body is read, after the timeout; each ends with the refusal "the service is
// busy with other large requests" (status 503). So a request that waits in
// vain gets that reply, never a connection closed without one; the time it
// waits is not counted against its deadline.
//
// A derived class may answer a request from its head alone, before the
// token is checked (answer_from_head); what it does not answer goes on as
// below.
//
// When the settings hold a token, a request that does not carry it is
// refused with status 401 as soon as its head is read, before its body or any
// budget; nothing else of it is logged or run. Requests that carry an Origin header
// not in the settings are refused: only browsers send one. A request whose
// body ends before its Content-Length is refused and not run.
//
// The connection is served through server_iostream's on_connect, the hook
// its abstract header documents for taking over the streams; server_http's
// own on_connect is not used: the reader, the budgets and the deadlines have
// to sit between the connection and the parser. Every other call is one the
// library's abstract headers document, but for http_parse_error's
// constructor and its http_error_code, which the abstract header names
// without members: write_http_response(out, http_parse_error) is the only
// documented way to send a refusal with its own status.
//
// The settings are set before start_async() and only read afterwards, so the
// connection threads share them without a lock. A derived class must call
// clear_promptly() in its destructor, before its own members go: connection
// threads call its functions until it returns.
class http_front_door : public dlib::server_iostream {
public:
    ~http_front_door() override;

    void configure(server_settings_t settings);
    /*!
        requires
            - the server has not been started
        ensures
            - connections are served under settings, and the server listens
              on settings.listen_address (every address when it is empty)
    !*/

    void stop();
    /*!
        requires
            - start_async() was called
        ensures
            - connections accepted from the call on are closed unanswered
            - returns once every connection served before the call has ended,
              or the settings' request timeout after the call, whichever comes
              first, with the server cleared: it no longer listens and every
              connection thread has ended (a connection still open then is
              shut down, though its handler runs to its end)
    !*/

    front_door_counts_t counts();
    /*!
        ensures
            - returns the counts as they are now
    !*/

    void clear_promptly();
    /*!
        ensures
            - the server is cleared, as clear() clears it: it no longer
              listens, every open connection is shut down and every connection
              thread has ended; connections accepted meanwhile are closed
              unanswered
            - returns as soon as that is done, not at the end of the listening
              thread's wait for its next connection (up to a second)
    !*/

private:
    virtual const std::string on_request(const dlib::incoming_things& incoming,
                                         dlib::outgoing_things& outgoing) = 0;
    /*!
        requires
            - incoming holds a request the front door admitted, with its whole
              body; outgoing is as server_http's on_request receives it
        ensures
            - returns the body of the reply; outgoing may set its status and
              headers
        throws
            - std::exception: its what() is sent as the library's error reply
    !*/

    virtual std::optional<std::string> answer_from_head(const std::string& target, bool authorized,
                                                        dlib::outgoing_things& outgoing) = 0;
    /*!
        requires
            - target is the request line's target, as incoming.path would
              hold it; authorized: the request carries the token, or none is
              set
        ensures
            - returns the body of the reply to a request that needs nothing
              but this, with its status and headers in outgoing; or nothing,
              and outgoing as it was, for every other request
    !*/

    virtual std::string refusal_body(const std::string& message) const = 0;
    /*!
        ensures
            - returns the body of a reply that refuses a request for the
              reason message
    !*/

    virtual size_t memory_to_handle(const std::string& body) const = 0;
    /*!
        ensures
            - returns an upper bound of the memory on_request holds at its
              peak for a request with this body, beyond the body itself
    !*/

    void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                    const std::string& local_ip, unsigned short foreign_port,
                    unsigned short local_port, dlib::uint64 connection_id) override;

    std::string answer(std::streambuf& connection, dlib::incoming_things& incoming,
                       dlib::outgoing_things& outgoing, scoped_deadline& deadline,
                       budget_share& memory);
    std::string refusal_of_origin(const dlib::incoming_things& incoming) const;
    // Empty when no token is set, or when head carries it as its one
    // Authorization header; otherwise why the request is refused, without
    // anything of what it carried.
    std::string refusal_of_credentials(const std::string& head) const;

    void count_refusal(int status);

    // Whether a connection may be served: false once stop() has begun.
    bool admit_connection();
    void connection_ended();

    server_settings_t settings_;
    checked_mutex serving_mutex_;
    checked_condition connections_ended_;
    size_t connections_served_ GUARDED_BY(serving_mutex_) = 0;
    bool stopping_ GUARDED_BY(serving_mutex_) = false;
    // Refusals by status, from 400 to 599.
    static constexpr int first_refusal_status = 400;
    std::array<std::atomic<uint64_t>, 200> refusals_{};
    // Requests whose body and handling take at most this are not counted: a
    // thousand of them fit.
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

#endif  // VISTREL_HTTP_FRONT_DOOR_H_
