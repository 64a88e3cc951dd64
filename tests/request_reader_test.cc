// Reading a request's head and body with bounded memory.
#include "http/request_reader.h"

#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_library.h"

namespace {

// 10485760 bytes, which the cases below write out, along with the value one above it.
constexpr size_t kLimit = 10 * 1024 * 1024;

// The HTTP status a call refuses with, or 0 when it does not throw.
template <typename F>
int refusal_status(F call) {
    // Other kinds of exception are not caught, so they fail the test instead of passing for a
    // status.
    try {
        call();
    } catch (const dlib::http_parse_error& e) {
        return e.http_error_code;
    }
    return 0;
}

struct length_case_t {
    const char* headers;
    size_t length;  // when status is 0
    int status;
};

TEST(BodyLengthOf, TakesOneStrictDecimalValueWithinTheLimit) {
    // A missing header means a length of 0. Digits beyond the limit give 413 however many there
    // are, so a value too large for size_t must not wrap around, while leading zeros do not count
    // towards its size. Anything that is not a plain number gives 411, and so does a repeated
    // header, even with equal values.
    const std::vector<length_case_t> cases = {
        {"", 0, 0},
        {"Content-Length: 12\r\n", 12, 0},
        {"content-LENGTH:12\r\n", 12, 0},
        {"Content-Length :\t 0012 \r\n", 12, 0},
        {"Content-Length: 10485760\r\n", kLimit, 0},
        {"X-Content-Length: 99\r\nContent-Lengths: 98\r\n", 0, 0},
        {"Content-Length: 10485761\r\n", 0, 413},
        {"Content-Length:5000000000\r\n", 0, 413},
        {"Content-Length: 000000000000000000000000000001\r\n", 1, 0},
        {"Content-Length: 99999999999999999999999999\r\n", 0, 413},
        {"Content-Length: \r\n", 0, 411},
        {"Content-Length: -1\r\n", 0, 411},
        {"Content-Length: +1\r\n", 0, 411},
        {"Content-Length: 1 2\r\n", 0, 411},
        {"Content-Length: 0x10\r\n", 0, 411},
        {"Content-Length: 2\r\nContent-Length: 2\r\n", 0, 411},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        // Each case brings its own line ends, so just the request line and the closing empty line
        // are added.
        const std::string head = std::string("POST /echo HTTP/1.1\r\n") + c.headers + "\r\n";
        size_t length = 0;
        EXPECT_EQ(refusal_status([&] { length = body_length_of(head, kLimit); }), c.status);
        // After a refusal length was not assigned, so there is nothing to compare.
        if (c.status == 0) {
            EXPECT_EQ(length, c.length);
        }
    }
}

TEST(HeaderValues, FindsEveryHeaderOfTheNameInOrder) {
    // The request line contains the name and a colon but is not a header, and X-Authorization
    // merely ends in the name. Spaces around a value are dropped while those inside it stay, and
    // an empty value still counts as one.
    const std::string head =
        "POST /Authorization: x HTTP/1.1\r\nAuthorization: Bearer a\r\nX-Authorization: b\r\n"
        "authorization :  Bearer  c \r\nAUTHORIZATION:\r\nno colon\r\n\r\n";
    EXPECT_EQ(header_values(head, "Authorization"),
              (std::vector<std::string>{"Bearer a", "Bearer  c", ""}));
    EXPECT_TRUE(header_values(head, "Content-Length").empty());
}

TEST(BearerTokenOf, TakesTheSchemeInAnyCaseAndTheTokenAsItIs) {
    // The scheme must be followed by a space: "Bearer " carries an empty token, whereas "Bearer"
    // alone and a tab in place of the space give none. Further spaces before the token are
    // skipped, those inside it kept.
    const struct {
        const char* value;
        std::optional<std::string> token;
    } cases[] = {
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"BEARER  aBc", "aBc"},
        {"Bearer a b", "a b"},
        {"Bearer ", ""},
        {"Bearer", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"abc", std::nullopt},
        {"Bearer\tabc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bearer_token_of(c.value), c.token);
    }
}

TEST(ReadRequestHead, StopsAtTheEmptyLineAndRefusesLongHeads) {
    std::stringbuf request("GET / HTTP/1.1\r\nA: b\r\n\r\nbody");
    EXPECT_EQ(read_request_head(request), "GET / HTTP/1.1\r\nA: b\r\n\r\n");
    // Reads on from the same buffer, which shows that the head took nothing beyond its empty line.
    std::istream rest(&request);
    EXPECT_EQ(read_to_end(rest, 4), "body");

    // The connection ends before the empty line; what came is returned, not refused.
    std::stringbuf unfinished("GET / HTTP/1.1\r\nA: b\r\n");
    EXPECT_EQ(read_request_head(unfinished), "GET / HTTP/1.1\r\nA: b\r\n");

    // As the HTTP library reads them: "\r\n" line ends, one space after a
    // header's colon.
    const struct {
        // The first colon of a header line splits it, so the one in "h:80" gets no space. The
        // request line and a line without a colon keep their text.
        const char* sent;
        const char* read;
    } heads[] = {
        {"POST / HTTP/1.1\nA:1\n\nbody", "POST / HTTP/1.1\r\nA: 1\r\n\r\n"},
        {"POST / HTTP/1.1\r\nA:\t 1 \r\nB :2\n\r\nbody", "POST / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n"},
        {"POST / HTTP/1.1\r\nA:\r\nno colon\r\n\r\n", "POST / HTTP/1.1\r\nA: \r\nno colon\r\n\r\n"},
        {"GET /a:b HTTP/1.1\r\nHost: h:80\r\n\r\n", "GET /a:b HTTP/1.1\r\nHost: h:80\r\n\r\n"},
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head.sent);
        std::stringbuf sent(head.sent);
        EXPECT_EQ(read_request_head(sent), head.read);
    }

    // The value alone has max_head_bytes characters, so the head passes the limit before its empty
    // line arrives.
    const std::string filler = "X: " + std::string(max_head_bytes, 'y') + "\r\n\r\n";
    std::stringbuf flood("GET / HTTP/1.1\r\n" + filler);
    EXPECT_EQ(refusal_status([&] { read_request_head(flood); }), 431);
}

TEST(RequestStreambuf, ServesTheHeadThenAtMostTheBody) {
    std::stringbuf connection("{\"a\":1}trailing bytes of the next request");
    // 7 is the length of {"a":1}; the bytes after it belong to the next request and must not be
    // served.
    request_streambuf bytes("HEAD\r\n\r\n", connection, 7);
    std::istream in(&bytes);
    std::string head(8, '\0');
    in.read(&head[0], 8);
    EXPECT_EQ(head, "HEAD\r\n\r\n");
    EXPECT_EQ(read_to_end(in, 7), "{\"a\":1}");
}

TEST(ReadToEnd, KeepsWhatArrivedWhenTheClientSendsLessThanAnnounced) {
    std::stringbuf connection("{\"a\"");
    request_streambuf bytes("", connection, 1000);
    std::istream in(&bytes);
    const std::string body = read_to_end(in, 1000);
    EXPECT_EQ(body, "{\"a\"");
    // 4 of the 1000 announced bytes came, so 996 are missing.
    EXPECT_EQ(bytes.body_bytes_missing(), 996u);
    // The buffer may reach the announced size and the spare room, but not grow past them.
    EXPECT_LE(body.capacity(), 1000u + body_spare_bytes);
}

TEST(ReadToEnd, LeavesRoomAfterTheBodyForParsersThatReadAhead) {
    const std::string sent(200 * 1024, 'x');
    std::stringbuf connection(sent + "not part of the body");
    request_streambuf bytes("", connection, sent.size());
    std::istream in(&bytes);
    const std::string body = read_to_end(in, sent.size());
    EXPECT_EQ(body, sent);
    EXPECT_EQ(bytes.body_bytes_missing(), 0u);
    // simdjson may read some bytes past the end of its input, which must then lie within the
    // string's own allocation.
    EXPECT_GE(body.capacity(), body.size() + body_spare_bytes);
}

}  // namespace
