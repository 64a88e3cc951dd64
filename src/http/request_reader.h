// Reading one HTTP request from a connection with bounded memory: the head
// is capped, the body length is checked as the body will be read, and the
// body is stored only as its bytes arrive.
#ifndef VISTREL_HTTP_REQUEST_READER_H_
#define VISTREL_HTTP_REQUEST_READER_H_

#include <cstddef>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

// Request line and headers together.
constexpr size_t max_head_bytes = size_t{64} * 1024;

// The body, as announced by Content-Length: the HTTP library's default.
constexpr size_t max_body_bytes = size_t{10} * 1024 * 1024;

std::string read_request_head(std::streambuf& connection);
/*!
    ensures
        - reads from connection up to and including the empty line that ends
          the head (a line end being "\r\n" or a bare "\n"), or every byte
          up to the end of input
        - returns those bytes as the HTTP library reads a head: every line
          ending in "\r\n", and each header line written as its name, ": "
          and its value, without the spaces and tabs around either; lines
          without a colon are kept as they are
    throws
        - dlib::http_parse_error (status 431): the head is longer than
          max_head_bytes
!*/

std::string request_target_of(const std::string& head);
/*!
    ensures
        - returns the target of the head's request line: what stands between
          the first space and the next space (or the line's end); empty when
          the line holds no space
!*/

std::vector<std::string> header_values(const std::string& head, const char* name);
/*!
    ensures
        - returns the values of the head's headers called name, in the order
          they come, each without the white space around it; names are
          matched without regard to case or surrounding white space, as the
          HTTP library matches them
!*/

std::optional<std::string> bearer_token_of(const std::string& authorization);
/*!
    ensures
        - returns the token of an Authorization header's value of the form
          "Bearer <token>": the scheme's name in any case, one or more spaces,
          then the token (possibly empty) as it is; nullopt for any other form
!*/

size_t body_length_of(const std::string& head, size_t max_body_bytes);
/*!
    ensures
        - returns the value of the head's Content-Length header (its name is
          matched without regard to case or surrounding white space, as the
          HTTP library matches it), or 0 when there is none
    throws
        - dlib::http_parse_error (status 411): more than one Content-Length
          header, or a value that is not a run of decimal digits
        - dlib::http_parse_error (status 413): a value above max_body_bytes
!*/

// The bytes of one request as the HTTP library's parser and the body reader
// see them: the head already read, then at most body_bytes more from the
// connection. Reads nothing from the connection until the head is used up.
class request_streambuf : public std::streambuf {
public:
    request_streambuf(std::string head, std::streambuf& connection, size_t body_bytes);

    // Bytes of the announced body that the connection has not delivered:
    // more than 0 once the body is read means that the connection ended
    // (or was shut down) before its end.
    size_t body_bytes_missing() const { return body_left_; }

protected:
    int_type underflow() override;
    // Body bytes go from the connection straight into the caller's buffer.
    std::streamsize xsgetn(char_type* s, std::streamsize count) override;

private:
    std::string head_;
    std::streambuf& connection_;
    size_t body_left_;
    std::vector<char> buffer_;
};

// Spare capacity after a body read by read_to_end: parsers that load whole
// blocks (simdjson) may read that far past the last byte and use the body
// in place.
constexpr size_t body_spare_bytes = 64;

std::string read_to_end(std::istream& in, size_t expected_bytes);
/*!
    ensures
        - returns every byte left in `in`, at most expected_bytes of them,
          gathered in chunks as they arrive, so that the memory touched
          follows the bytes received rather than announced
        - the returned string's capacity is at least its size plus
          body_spare_bytes; it is reserved at once (expected_bytes +
          body_spare_bytes, with huge pages asked for a large body) and
          never copied as the body grows
!*/

#endif  // VISTREL_HTTP_REQUEST_READER_H_
