// The JSON value the handlers take and return, and the table they are
// served from.
#ifndef VISTREL_API_HANDLER_TYPES_H_
#define VISTREL_API_HANDLER_TYPES_H_

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

using json_t = nlohmann::json;

// An endpoint handler takes its own copy of the request and returns the reply.
using handler_t = json_t (*)(json_t);

// Path -> (handler, description for the help listing). Paths match exactly,
// byte for byte, query string included.
using api_map_t = std::map<std::string, std::pair<handler_t, std::string>>;

#endif  // VISTREL_API_HANDLER_TYPES_H_
