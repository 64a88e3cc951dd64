// Every input is the bytes a client sends on a connection, read as the front
// door reads them: the head, its Content-Length, then the HTTP library's
// parser and the body reader over at most that many bytes. Besides crashes
// and sanitizer reports, a failed promise aborts: a refusal with another
// status than the contract's, a head read past its limit or not as the
// library reads heads, more taken from the connection than the head and the
// announced body, or, after a well-formed request line, a length the
// library's parser reads otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>

#include "http/http_library.h"
#include "http/request_reader.h"

namespace {

[[noreturn]] void broken(const char* promise, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", promise, detail.c_str());
    abort();
}

size_t consumed(std::stringbuf& connection) {
    return static_cast<size_t>(connection.pubseekoff(0, std::ios_base::cur, std::ios_base::in));
}

// Decimal digits as the number they write.
std::string without_leading_zeros(const std::string& digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::stringbuf connection(input);

    std::string head;
    try {
        head = read_request_head(connection);
    } catch (const dlib::http_parse_error& e) {
        if (e.http_error_code != 431) broken("head refused with a status other than 431", e.what());
        if (consumed(connection) <= max_head_bytes) {
            broken("head within the limit refused", std::to_string(consumed(connection)));
        }
        return 0;
    }
    const size_t head_bytes = consumed(connection);
    if (head_bytes > max_head_bytes) broken("head read past its limit", std::to_string(head_bytes));
    for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
        if (at == 0 || head[at - 1] != '\r') broken("head line not ended by CR LF", head);
    }
    // An unfinished last line (the client stopped sending) loses its
    // carriage return, so only whole lines read back the same.
    if (head.size() <= max_head_bytes && !head.empty() && head.back() == '\n') {
        std::stringbuf again(head);
        if (read_request_head(again) != head) broken("head not read as it was written", head);
    }

    size_t length = 0;
    try {
        length = body_length_of(head, max_body_bytes);
    } catch (const dlib::http_parse_error& e) {
        if (e.http_error_code != 411 && e.http_error_code != 413) {
            broken("length refused with a status other than 411 or 413", e.what());
        }
        return 0;
    }
    if (length > max_body_bytes) broken("length above the limit", std::to_string(length));

    request_streambuf request_bytes(head, connection, length);
    std::istream request(&request_bytes);
    dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 40000, 5100);
    try {
        dlib::parse_http_request(request, incoming, max_body_bytes);
    } catch (const dlib::http_parse_error&) {
        return 0;
    }
    if (incoming.body.empty()) incoming.body = read_to_end(request, length);
    if (consumed(connection) - head_bytes > length) {
        broken("read past the announced body", std::to_string(consumed(connection) - head_bytes));
    }
    if (incoming.body.size() > length) broken("body above its length", incoming.body);

    // A request line without its three parts has the library read on into
    // the headers; only a well-formed one is held to the same length.
    if (incoming.protocol.rfind("HTTP/", 0) != 0) return 0;
    const auto announced = incoming.headers.find("Content-Length");
    if (announced == incoming.headers.end()) {
        if (length != 0) broken("a length the library's parser does not see", head);
    } else if (without_leading_zeros(dlib::trim(announced->second)) != std::to_string(length)) {
        broken("a length the library's parser reads otherwise", head);
    }
    return 0;
}
