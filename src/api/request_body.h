// Turning a request body into the JSON value the handlers receive.
#ifndef VISTREL_API_REQUEST_BODY_H_
#define VISTREL_API_REQUEST_BODY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Bodies nested deeper are refused before they are parsed.
constexpr size_t max_json_nesting = 1000;

// simdjson's DOM parser sizes its buffers by the body, about 15 bytes for
// each body byte. A batch save of a full default store is about 140 KB;
// bigger bodies are left to nlohmann's footprint alone.
constexpr size_t largest_simdjson_body = size_t{1} << 20;

nlohmann::json parse_request_body(const std::string& body);
/*!
    ensures
        - returns the value nlohmann::json::parse(body) returns: same type at
          every node (unsigned, signed and float numbers kept apart), same
          members (the last of duplicate keys wins), same strings, so dump()
          is byte-identical
        - bodies up to 1 MiB that simdjson accepts and that cannot read
          differently in the two libraries are parsed by simdjson and
          converted; every other body, including every body nlohmann refuses,
          is parsed by nlohmann
    throws
        - nlohmann::json::exception (parse_error, out_of_range): exactly when
          nlohmann::json::parse(body) throws, with its message
        - std::bad_alloc
!*/

std::optional<nlohmann::json> parse_with_simdjson(const std::string& body);
/*!
    ensures
        - returns nothing when body is above 1 MiB, when simdjson refuses it,
          or when nlohmann could read it differently (an integer -0, which
          simdjson cannot tell from 0); otherwise returns the value
          nlohmann::json::parse(body) returns, as parse_request_body describes
        - never returns a value for a body nlohmann::json::parse refuses
    throws
        - std::bad_alloc
!*/

template <typename Visit>
void for_each_byte_outside_strings(std::string_view json_text, Visit visit);
/*!
    requires
        - visit(char) returns bool
    ensures
        - calls visit(c) for each byte c of json_text that is not inside a
          string, in order, the quotation mark that opens each string
          included (not the one that closes it), until visit returns false
!*/

template <typename Visit>
void for_each_byte_outside_strings(std::string_view json_text, Visit visit) {
    bool in_string = false;
    for (size_t i = 0; i < json_text.size(); ++i) {
        const char c = json_text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else {
            in_string = c == '"';
            if (!visit(c)) return;
        }
    }
}

size_t parse_memory_bound(std::string_view body);
/*!
    ensures
        - returns an upper bound of the memory that parse_request_body(body)
          holds at its peak, the returned value included (glibc's allocation
          sizes on x86-64), so that a body can be charged for what it will
          cost before it is parsed: each array element, object member,
          container and string is counted, and so are simdjson's buffers
        - a bound above 64 KiB is within a few times what the parse holds
          (bodies whose every value is counted at its dearest may reach that
          size; above it each value is counted as what it is)
        - a body nested deeper than max_json_nesting, which is never parsed,
          counts as its own size
        - reads body at most twice and allocates at most max_json_nesting bits
!*/

#endif  // VISTREL_API_REQUEST_BODY_H_
