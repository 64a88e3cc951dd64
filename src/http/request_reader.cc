/*
 * Takes one HTTP request off a connection, head first. The head is read up to its empty line and
 * rewritten in the form the parser expects; the lookups for target, headers and body length then
 * work on that string. The length bounds request_streambuf, which replays the head and then passes
 * on body bytes from the same connection, while read_to_end gathers a body from a stream in
 * chunks.
 */
#include "http/request_reader.h"

#include <algorithm>
#include <istream>

#include "http/http_library.h"
#include "util/huge_pages.h"

namespace {

constexpr size_t chunk_bytes = size_t{64} * 1024;

// Header names are ASCII; the C library's tolower would consult the locale
// for every byte.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Both ends are passed to std::equal, so strings of different length never match and a mere prefix
// of a name is not taken for it.
bool equal_ignoring_case(const std::string& a, const char* b) {
    return std::equal(
        a.begin(), a.end(), b, b + std::char_traits<char>::length(b),
        [](unsigned char x, unsigned char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ends_with_empty_line(const std::string& head) {
    const auto n = head.size();
    if (n < 2 || head[n - 1] != '\n') return false;
    return head[n - 2] == '\n' || (n >= 3 && head[n - 2] == '\r' && head[n - 3] == '\n');
}

std::string trimmed(const std::string& text, size_t from, size_t to) {
    while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) --to;
    return text.substr(from, to - from);
}

// The HTTP library takes a header's value from the second byte after its
// colon to the carriage return, and waits for "\r\n" line ends; clients may
// write neither.
std::string canonical_head(const std::string& head) {
    std::string canonical;
    canonical.reserve(head.size() + head.size() / 8);
    size_t start = 0;
    for (bool request_line = true; start < head.size(); request_line = false) {
        const size_t newline = head.find('\n', start);
        const size_t next = newline == std::string::npos ? head.size() : newline + 1;
        size_t end = newline == std::string::npos ? head.size() : newline;
        if (end > start && head[end - 1] == '\r') --end;
        // The search may run past this line: a colon found on a later one, or npos, is not below
        // end, so the line counts as having none. The request line is exempt because its target
        // may hold a colon. For example, "Host:a \n" becomes "Host: a\r\n".
        const size_t colon = head.find(':', start);
        if (!request_line && colon < end) {
            canonical += trimmed(head, start, colon) + ": " + trimmed(head, colon + 1, end);
        } else {
            canonical.append(head, start, end - start);
        }
        // A last line cut off by the end of input gets no line end, so a truncated head is not
        // made to look complete.
        if (newline != std::string::npos) canonical += "\r\n";
        start = next;
    }
    return canonical;
}

}  // namespace

std::string read_request_head(std::streambuf& connection) {
    std::string head;
    // Taking single bytes stops the read right at the empty line and leaves the first body byte in
    // the connection for request_streambuf.
    for (int c = connection.sbumpc(); c != std::char_traits<char>::eof(); c = connection.sbumpc()) {
        // Checked before the byte is added: a head of exactly max_head_bytes passes, one byte more
        // throws.
        if (head.size() == max_head_bytes) {
            throw dlib::http_parse_error(
                "Request header fields too large: the request line and headers may have at most " +
                    std::to_string(max_head_bytes) + " bytes",
                431);
        }
        head += static_cast<char>(c);
        if (ends_with_empty_line(head)) break;
    }
    return canonical_head(head);
}

std::string request_target_of(const std::string& head) {
    // npos is the largest size_t, so min() picks whichever line end exists. In "GET /a HTTP/1.1"
    // the spaces are at 3 and 6, which gives substr(4, 2), "/a".
    const auto line_end = std::min(head.find('\r'), head.find('\n'));
    const auto method_end = head.find(' ');
    if (method_end == std::string::npos || method_end >= line_end) return "";
    const auto target_end = std::min(head.find(' ', method_end + 1), line_end);
    return head.substr(method_end + 1, target_end - method_end - 1);
}

std::vector<std::string> header_values(const std::string& head, const char* name) {
    std::vector<std::string> values;
    // The first line is the request line; a header ends at its line feed.
    for (auto start = head.find('\n'); start != std::string::npos && start + 1 < head.size();) {
        const auto end = head.find('\n', start + 1);
        // On a last line without a line feed end is npos; the count is then huge, substr clips it
        // to the rest of the head, and start = npos ends the loop.
        const std::string line = head.substr(start + 1, end - start - 1);
        start = end;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (!equal_ignoring_case(dlib::trim(line.substr(0, colon)), name)) continue;
        values.push_back(dlib::trim(line.substr(colon + 1)));
    }
    return values;
}

std::optional<std::string> bearer_token_of(const std::string& authorization) {
    const auto scheme_end = authorization.find(' ');
    if (scheme_end == std::string::npos ||
        !equal_ignoring_case(authorization.substr(0, scheme_end), "Bearer")) {
        return std::nullopt;
    }
    const auto token_start = authorization.find_first_not_of(' ', scheme_end);
    return token_start == std::string::npos ? "" : authorization.substr(token_start);
}

size_t body_length_of(const std::string& head, size_t max_body_bytes) {
    size_t length = 0;
    bool seen = false;
    for (const std::string& value : header_values(head, "Content-Length")) {
        const bool decimal = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        // A second header is refused even when it repeats the first value, so the body's end is
        // never a choice between two.
        if (seen || !decimal) {
            throw dlib::http_parse_error("Invalid Content-Length of '" + value + "'", 411);
        }
        seen = true;
        // Leading zeros aside, more than 19 digits overflow the conversion.
        const auto significant = value.find_first_not_of('0');
        const std::string significant_digits =
            significant == std::string::npos ? "0" : value.substr(significant);
        // The digit count is tested first, so stoull never sees a number it would throw on: 19
        // nines still fit in 64 bits. "0010" is read as 10.
        if (significant_digits.size() > 19 || std::stoull(significant_digits) > max_body_bytes) {
            throw dlib::http_parse_error(
                "Content-Length of post back is too large.  It must be less than " +
                    std::to_string(max_body_bytes),
                413);
        }
        length = std::stoull(significant_digits);
    }
    return length;
}

request_streambuf::request_streambuf(std::string head, std::streambuf& connection,
                                     size_t body_bytes)
    : head_(std::move(head)), connection_(connection), body_left_(body_bytes) {
    // The get area has to point into head_, since the parameter's bytes were moved there.
    setg(head_.data(), head_.data(), head_.data() + head_.size());
}

request_streambuf::int_type request_streambuf::underflow() {
    if (body_left_ == 0) return traits_type::eof();
    // An empty buffer_ marks the first call after the head was used up: the head's memory is
    // released before the body's buffer is allocated.
    if (buffer_.empty()) {
        head_.clear();
        head_.shrink_to_fit();
        buffer_.resize(std::min(body_left_, chunk_bytes));
    }
    // One byte may wait for the client; the rest only takes what has arrived.
    const std::streamsize available = std::max<std::streamsize>(1, connection_.in_avail());
    // With 300 bytes waiting and 1000 of the body left, 300 are asked for; asking for more could
    // block until the client sends them.
    const std::streamsize want =
        std::min<std::streamsize>({available, static_cast<std::streamsize>(buffer_.size()),
                                   static_cast<std::streamsize>(body_left_)});
    const std::streamsize got = connection_.sgetn(buffer_.data(), want);
    if (got <= 0) return traits_type::eof();
    body_left_ -= static_cast<size_t>(got);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    // The conversion keeps a byte of 0xFF from looking like eof.
    return traits_type::to_int_type(buffer_[0]);
}

// What is left in the get area goes first, to keep the order. With 10 bytes there, count 100 and
// 50 left of the body, the caller gets 60. body_left_ falls as bytes leave the connection, not as
// they are consumed.
std::streamsize request_streambuf::xsgetn(char_type* s, std::streamsize count) {
    std::streamsize got = std::min(count, egptr() - gptr());
    std::copy(gptr(), gptr() + got, s);
    gbump(static_cast<int>(got));
    if (got == count || body_left_ == 0) return got;
    const std::streamsize want =
        std::min<std::streamsize>(count - got, static_cast<std::streamsize>(body_left_));
    const std::streamsize read = connection_.sgetn(s + got, want);
    if (read > 0) body_left_ -= static_cast<size_t>(read);
    return got + std::max<std::streamsize>(read, 0);
}

std::string read_to_end(std::istream& in, size_t expected_bytes) {
    std::string bytes;
    bytes.reserve(expected_bytes + body_spare_bytes);
    // Must follow the reserve, which fixes the address the string keeps while it grows.
    advise_huge_pages(bytes.data(), expected_bytes);
    while (bytes.size() < expected_bytes) {
        const size_t before = bytes.size();
        const size_t want = std::min(chunk_bytes, expected_bytes - before);
        bytes.resize(before + want);
        in.read(&bytes[before], static_cast<std::streamsize>(want));
        // Drops the zero bytes that resize added but the read did not fill; the capacity stays. A
        // body of 100000 bytes takes steps of 65536 and 34464, and a short step means the input
        // has ended.
        bytes.resize(before + static_cast<size_t>(in.gcount()));
        if (bytes.size() < before + want) break;
    }
    return bytes;
}
