/*
 * Routes requests to the JSON handlers and counts each one it answers. /health and an authorized
 * /metrics are answered in answer_from_head; other requests reach on_request, which times dispatch
 * and records the outcome that dispatch sets. dispatch offers the raw body to a body handler
 * first, then checks nesting, parses and calls the endpoint from api_map. Standard exceptions
 * thrown on the way become an error_reply, so such failures are counted too. The maps must be
 * filled before the server starts, since connection threads read them unlocked.
 */
#include "api/web_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/request_body.h"
#include "api/request_lines.h"

namespace {

const char* const health_path = "/health";
const char* const metrics_path = "/metrics";

// The handlers that write a line per request to standard output.
bool writes_request_lines(const std::string& path) {
    // A handler that starts printing per request must be added here for mute_request_lines to
    // cover it.
    return path == "/search_embedding" || path == "/save_embedding";
}

// An object with a member "error" counts as a failure whatever its value, so a successful reply
// must not use that name.
request_outcome outcome_of(const json_t& reply) {
    return reply.is_object() && reply.contains("error") ? request_outcome::error
                                                        : request_outcome::ok;
}

}  // namespace

web_server::~web_server() {
    // Connection threads call on_request and read api_map: they must be gone
    // before this object's members and vtable are.
    clear_promptly();
}

std::string web_server::refusal_body(const std::string& message) const {
    return error_reply(message);
}

size_t web_server::memory_to_handle(const std::string& body) const {
    return parse_memory_bound(body);
}

// Until this runs, requests are all counted under "other". Paths come from api_map alone, so a
// path that is only in body_handlers is counted there too.
void web_server::count_requests() {
    std::vector<std::string> paths{health_path, metrics_path};
    for (const auto& row : api_map) paths.push_back(row.first);
    requests_.track(paths);
}

std::optional<std::string> web_server::answer_from_head(const std::string& target, bool authorized,
                                                        dlib::outgoing_things& outgoing) {
    const bool health = target == health_path;
    // nullopt leaves outgoing untouched and hands the request on to the usual handling.
    if (!health && !(target == metrics_path && authorized)) return std::nullopt;
    const auto began = std::chrono::steady_clock::now();
    status_reply_t reply;
    if (health) {
        reply = health_reply(authorized);
    } else {
        reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
        // The text is made before this request is observed, so a scrape shows itself only in the
        // next one.
        reply.body = metrics_exposition(requests_, counts());
    }
    outgoing.http_return = reply.status;
    outgoing.http_return_status = reply.reason;
    outgoing.headers["Content-Type"] = reply.content_type;
    outgoing.headers["Cache-Control"] = "no-store";
    // Counted as ok even when the health is 503: the request itself was answered.
    requests_.observe(target, request_outcome::ok, std::chrono::steady_clock::now() - began);
    // A member of a local is not moved implicitly; without std::move the whole text would be
    // copied.
    return std::move(reply.body);
}

const std::string web_server::on_request(const dlib::incoming_things& incoming,
                                         dlib::outgoing_things&) {
    const auto began = std::chrono::steady_clock::now();
    request_outcome outcome = request_outcome::ok;
    std::string reply = dispatch(incoming, outcome);
    requests_.observe(incoming.path, outcome, std::chrono::steady_clock::now() - began);
    return reply;
}

std::string web_server::dispatch(const dlib::incoming_things& incoming, request_outcome& outcome) {
    try {
        // Lives for the whole try block. Leaving it by return or by exception unmutes the thread,
        // which may go on to serve other requests.
        std::optional<muted_request_lines> muted;
        if (mute_request_lines && writes_request_lines(incoming.path)) muted.emplace();
        const auto direct = body_handlers.find(incoming.path);
        if (direct != body_handlers.end()) {
            // An empty optional means that the handler leaves this body to the general path below.
            if (std::optional<json_t> reply = direct->second(incoming.body)) {
                outcome = outcome_of(*reply);
                return reply->dump();
            }
        }
        // Must come before the parse, so that a body nested too deep is refused before the parser
        // works through it.
        check_nesting(incoming.body);
        json_t request = parse_request_body(incoming.body);
        // Looked up after parsing, so a malformed body sent to an unknown path reports the parse
        // error, not "invalid endpoint".
        auto endpoint = api_map.find(incoming.path);
        if (endpoint == api_map.end()) {
            outcome = request_outcome::invalid_endpoint;
            return "invalid endpoint";
        }
        const json_t reply = endpoint->second.first(std::move(request));
        outcome = outcome_of(reply);
        // dump() throws on a string that is not valid UTF-8; the catch then changes outcome from
        // ok to error.
        return reply.dump();
    } catch (const std::exception& e) {
        outcome = request_outcome::error;
        return error_reply(e.what());
    }
}

json_t echo(json_t request) {
    request["echoed"] = true;
    return request;
}

void check_nesting(const std::string& json_text) {
    // Nesting deeper than the limit needs more brackets than the limit: most
    // bodies are cleared by this count alone, which vectorises.
    const auto openings = std::count_if(json_text.begin(), json_text.end(),
                                        [](char c) { return c == '[' || c == '{'; });
    // Brackets inside strings are counted too, which can only overcount, so returning here is
    // right. With a limit of 3, [[],[],[]] has 4 openings and goes on to the walk below, which
    // finds a depth of 2.
    if (static_cast<size_t>(openings) <= max_json_nesting) return;
    size_t depth = 0;
    for_each_byte_outside_strings(json_text, [&depth](char c) {
        if (c == '[' || c == '{') {
            if (++depth > max_json_nesting) {
                throw std::invalid_argument("JSON nested deeper than " +
                                            std::to_string(max_json_nesting) +
                                            " levels is not accepted");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count
            // round.
            --depth;
        }
        return true;
    });
}

std::string error_reply(const std::string& message) {
    static const char hex[] = "0123456789abcdef";
    std::string reply = "{\"error\":\"";
    // The 3 is for the closing quotation mark, brace and line feed; escapes may still make the
    // string grow.
    reply.reserve(reply.size() + message.size() + 3);
    // Unsigned, because a signed char would make bytes from 0x80 up negative, and they would pass
    // the c < 0x20 test.
    for (unsigned char c : message) {
        switch (c) {
            case '"': reply += "\\\""; break;
            case '\\': reply += "\\\\"; break;
            case '\b': reply += "\\b"; break;
            case '\f': reply += "\\f"; break;
            case '\n': reply += "\\n"; break;
            case '\r': reply += "\\r"; break;
            case '\t': reply += "\\t"; break;
            default:
                if (c < 0x20) {
                    reply += "\\u00";
                    reply += hex[c >> 4];
                    reply += hex[c & 0xf];
                } else {
                    reply += static_cast<char>(c);
                }
        }
    }
    reply += "\"}\n";
    return reply;
}
