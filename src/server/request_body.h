// Turning a request body into the JSON value the handlers receive.
#ifndef VISTREL_SERVER_REQUEST_BODY_H_
#define VISTREL_SERVER_REQUEST_BODY_H_

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

#endif  // VISTREL_SERVER_REQUEST_BODY_H_
