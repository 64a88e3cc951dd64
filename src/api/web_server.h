// The service's HTTP server: the front door of src/http, with the JSON
// dispatch to the endpoint handlers behind it.
//
// web_server derives from http_front_door rather than being handed to it: the
// dispatcher keeps its names (web_server, on_request, api_map) and the
// dependency points from this folder to src/http only, which includes nothing
// of the handlers, the store or the JSON library.
#ifndef VISTREL_API_WEB_SERVER_H_
#define VISTREL_API_WEB_SERVER_H_

#include <cstddef>
#include <optional>
#include <string>

#include "api/handler_types.h"
#include "api/service_status.h"
#include "http/front_door.h"

// Serves api_map: each request's body is parsed as one JSON value, given to
// the handler of the request's path, and the handler's reply sent as compact
// JSON. api_map is set before start_async() and only read afterwards, so the
// connection threads share it without a lock. The destructor stops the server
// and waits for every connection thread before api_map goes away.
//
// Two paths are answered from the request's head, before any body is read or
// parsed, with any method: "/health" (health_reply, its details only with the
// token) and "/metrics" (metrics_exposition, only with the token when one is
// set; without it the request is refused as every other is). Every request
// to api_map's paths is counted in the metrics.
class web_server : public http_front_door {
public:
    ~web_server() override;

    const std::string on_request(const dlib::incoming_things& incoming,
                                 dlib::outgoing_things& outgoing) override;
    /*!
        ensures
            - returns the dump() of body_handlers[incoming.path]'s reply to
              incoming.body when it gives one; otherwise the dump() of
              api_map[incoming.path]'s reply to the
              body parsed by parse_request_body, "invalid endpoint" when no
              row has that path, or error_reply(what) of whatever the nesting
              check, the parse or the handler throws
            - leaves outgoing as it is
    !*/

    void count_requests();
    /*!
        requires
            - api_map is filled; the server has not been started
        ensures
            - requests are counted per path of api_map, "/health" and
              "/metrics"
    !*/

    api_map_t api_map;
    // Set and read as api_map is.
    body_handler_map_t body_handlers;
    // Set and read as api_map is: the lines that searches and saves write to
    // standard output as they run are left out.
    bool mute_request_lines = false;

private:
    std::optional<std::string> answer_from_head(const std::string& target, bool authorized,
                                                dlib::outgoing_things& outgoing) override;
    std::string dispatch(const dlib::incoming_things& incoming, request_outcome& outcome);

    std::string refusal_body(const std::string& message) const override;
    size_t memory_to_handle(const std::string& body) const override;

    request_metrics requests_;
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

#endif  // VISTREL_API_WEB_SERVER_H_
