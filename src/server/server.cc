/*
 * Answers a request by parsing its body, finding the handler for its path and dumping the
 * handler's result. A std::exception thrown on the way becomes a JSON error reply instead of
 * leaving on_request.
 */
#include "server/server.h"

#include <exception>
#include <utility>

#include "server/request_body.h"

web_server::~web_server() {
    // Connection threads call on_request and read api_map: they must be gone
    // before this object's members and vtable are.
    clear();
}

const std::string web_server::on_request(const dlib::incoming_things& incoming,
                                         dlib::outgoing_things&) {
    try {
        // Parsed before the lookup, so a malformed body gets its parse error even on an unknown
        // path.
        json_t request = parse_request_body(incoming.body);
        auto endpoint = api_map.find(incoming.path);
        if (endpoint == api_map.end()) return "invalid endpoint";
        return endpoint->second.first(std::move(request)).dump();
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
}

json_t echo(json_t request) {
    // A null request becomes an object here: null gives {"echoed":true}.
    request["echoed"] = true;
    return request;
}

std::string error_reply(const std::string& message) {
    // Built without dump(), which by default throws on invalid UTF-8: on_request calls this inside
    // its catch block, where a second exception would escape.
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
