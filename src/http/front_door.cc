#include "server/server.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "server/request_body.h"
#include "server/request_reader.h"

namespace {

// The HTTP library's own logger: refused requests are reported as it reports
// them.
const dlib::logger http_log("dlib.server_http");

// Refusals quote what the client sent; its control characters must not reach
// a terminal, where they would move the cursor, retitle the window or worse.
std::string with_control_characters_escaped(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            escaped += "\\x";
            escaped += hex[c >> 4];
            escaped += hex[c & 0xf];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

}  // namespace

web_server::~web_server() {
    // Connection threads call on_request and read api_map: they must be gone
    // before this object's members and vtable are.
    clear();
}

void web_server::configure(server_settings_t settings) { settings_ = std::move(settings); }

std::string web_server::refusal_of_origin(const dlib::incoming_things& incoming) const {
    const auto origin = incoming.headers.find("Origin");
    if (origin == incoming.headers.end()) return "";
    const auto& allowed = settings_.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), origin->second) != allowed.end()) return "";
    return "Requests with an Origin header (sent by web browsers) are refused; origin '" +
           origin->second + "' is not listed in VISTREL_ALLOWED_ORIGINS";
}

std::string web_server::answer(std::streambuf& connection, dlib::incoming_things& incoming,
                               dlib::outgoing_things& outgoing, scoped_deadline& deadline,
                               budget_share& memory) {
    const auto busy = [] {
        return dlib::http_parse_error("the service is busy with other large requests", 503);
    };
    std::string head = read_request_head(connection);
    const size_t body_bytes = body_length_of(head, get_max_content_length());
    // Taken before the library's parser runs: it reads form bodies itself,
    // into a buffer of the announced size.
    if (body_bytes > large_request_bytes &&
        !memory.take(body_bytes, request_budget::clock::now() + settings_.request_timeout)) {
        throw busy();
    }
    request_streambuf request_bytes(std::move(head), connection, body_bytes);
    std::istream request(&request_bytes);
    dlib::parse_http_request(request, incoming, get_max_content_length());
    if (incoming.body.empty()) incoming.body = read_to_end(request, body_bytes);
    deadline.pause();

    const std::string refusal = refusal_of_origin(incoming);
    if (!refusal.empty()) {
        outgoing.http_return = 403;
        outgoing.http_return_status = "Forbidden";
        return error_reply(refusal);
    }
    // What JSON takes once parsed depends on its shape, not only on its size:
    // a few bytes of "{}," become an object each.
    const size_t request_bytes_held = incoming.body.size() + parse_memory_bound(incoming.body);
    if (request_bytes_held <= large_request_bytes) return on_request(incoming, outgoing);
    if (request_bytes_held > large_request_bytes_held_.capacity()) {
        throw dlib::http_parse_error(
            "Payload too large: the request would take " + std::to_string(request_bytes_held) +
                " bytes of memory once parsed; the service gives one request at most " +
                std::to_string(large_request_bytes_held_.capacity()),
            413);
    }
    if (request_bytes_held > memory.held() &&
        !memory.take(request_bytes_held - memory.held(),
                     request_budget::clock::now() + settings_.request_timeout)) {
        throw busy();
    }
    budget_share handling(large_requests_handled_);
    handling.take(1, request_budget::clock::time_point::max());
    std::string reply = on_request(incoming, outgoing);
    if (reply.size() > memory.held()) memory.take_beyond_capacity(reply.size() - memory.held());
    return reply;
}

void web_server::on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                            const std::string& local_ip, unsigned short foreign_port,
                            unsigned short local_port, dlib::uint64 connection_id) {
    scoped_deadline deadline(deadlines_, connection_id, settings_.request_timeout);
    budget_share memory(large_request_bytes_held_);
    const auto refuse = [&](const auto& error) {
        http_log << dlib::LERROR << "Error processing request from: " << foreign_ip << " - "
                 << with_control_characters_escaped(error.what());
        deadline.restart();
        dlib::write_http_response(out, error);
        out.flush();
    };
    try {
        dlib::outgoing_things outgoing;
        std::string reply;
        {
            // The request is gone before the reply is sent, which may take long.
            dlib::incoming_things incoming(foreign_ip, local_ip, foreign_port, local_port);
            reply = answer(*in.rdbuf(), incoming, outgoing, deadline, memory);
        }
        deadline.restart();
        dlib::write_http_response(out, outgoing, reply);
        out.flush();
    } catch (const dlib::http_parse_error& e) {
        refuse(e);
    } catch (const std::exception& e) {
        refuse(e);
    }
    if (memory.give_back()) malloc_trim(0);
}

const std::string web_server::on_request(const dlib::incoming_things& incoming,
                                         dlib::outgoing_things&) {
    try {
        check_nesting(incoming.body);
        json_t request = parse_request_body(incoming.body);
        auto endpoint = api_map.find(incoming.path);
        if (endpoint == api_map.end()) return "invalid endpoint";
        return endpoint->second.first(std::move(request)).dump();
    } catch (const std::exception& e) {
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
    if (static_cast<size_t>(openings) <= max_json_nesting) return;
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < json_text.size(); ++i) {
        const char c = json_text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_json_nesting) {
                throw std::invalid_argument("JSON nested deeper than " +
                                            std::to_string(max_json_nesting) +
                                            " levels is not accepted");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

std::string error_reply(const std::string& message) {
    static const char hex[] = "0123456789abcdef";
    std::string reply = "{\"error\":\"";
    reply.reserve(reply.size() + message.size() + 3);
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
