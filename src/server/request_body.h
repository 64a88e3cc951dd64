// Turning a request body into the JSON value the handlers receive.
#ifndef VISTREL_SERVER_REQUEST_BODY_H_
#define VISTREL_SERVER_REQUEST_BODY_H_

#include <string>

#include <nlohmann/json.hpp>

nlohmann::json parse_request_body(const std::string& body);
/*!
    ensures
        - returns the value nlohmann::json::parse(body) returns
    throws
        - nlohmann::json::parse_error: exactly when nlohmann::json::parse(body)
          throws, with its message
!*/

#endif  // VISTREL_SERVER_REQUEST_BODY_H_
