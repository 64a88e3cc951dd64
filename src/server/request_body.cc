#include "server/request_body.h"

nlohmann::json parse_request_body(const std::string& body) { return nlohmann::json::parse(body); }
