#include "api/web_server.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "api/request_body.h"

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

const std::string web_server::on_request(const dlib::incoming_things& incoming,
                                         dlib::outgoing_things&) {
    try {
        const auto direct = body_handlers.find(incoming.path);
        if (direct != body_handlers.end()) {
            if (std::optional<json_t> reply = direct->second(incoming.body)) return reply->dump();
        }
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
    for_each_byte_outside_strings(json_text, [&depth](char c) {
        if (c == '[' || c == '{') {
            if (++depth > max_json_nesting) {
                throw std::invalid_argument("JSON nested deeper than " +
                                            std::to_string(max_json_nesting) +
                                            " levels is not accepted");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        return true;
    });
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
