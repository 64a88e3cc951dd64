// The JSON value the handlers take and return, and the table they are
// served from.
#ifndef VISTREL_API_HANDLER_TYPES_H_
#define VISTREL_API_HANDLER_TYPES_H_

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

using json_t = nlohmann::json;

// An endpoint handler takes its own copy of the request and returns the reply.
using handler_t = json_t (*)(json_t);

// Path -> (handler, description for the help listing). Paths match exactly,
// byte for byte, query string included.
using api_map_t = std::map<std::string, std::pair<handler_t, std::string>>;

// A handler that reads its request body itself, for a body whose JSON value
// would cost more to build than the work it asks for. It answers only the
// bodies it reads whole, exactly as the api_map handler of its path would
// answer them; for every other body it returns nothing, having done nothing,
// and the request goes to api_map.
using body_handler_t = std::optional<json_t> (*)(const std::string& body);

using body_handler_map_t = std::map<std::string, body_handler_t>;

#endif  // VISTREL_API_HANDLER_TYPES_H_
