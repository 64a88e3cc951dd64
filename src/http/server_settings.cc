#include "http/server_settings.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

const char* non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::chrono::milliseconds timeout_from(const std::string& text) {
    const std::string problem =
        "VISTREL_REQUEST_TIMEOUT must be a number of seconds above 0 and "
        "at most 86400, not '" +
        text + "'";
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400) {
        throw std::invalid_argument(problem);
    }
    const auto milliseconds = static_cast<long long>(std::ceil(seconds * 1000));
    return std::chrono::milliseconds(milliseconds);
}

std::vector<std::string> origins_from(const std::string& text) {
    std::vector<std::string> origins;
    std::string::size_type start = 0;
    while ((start = text.find_first_not_of(", \t\n", start)) != std::string::npos) {
        const auto end = text.find_first_of(", \t\n", start);
        origins.push_back(text.substr(start, end - start));
        start = end;
    }
    return origins;
}

}  // namespace

server_settings_t settings_from_environment() {
    server_settings_t settings;
    if (const char* timeout = non_empty_variable("VISTREL_REQUEST_TIMEOUT")) {
        settings.request_timeout = timeout_from(timeout);
    }
    if (const char* origins = non_empty_variable("VISTREL_ALLOWED_ORIGINS")) {
        settings.allowed_origins = origins_from(origins);
    }
    return settings;
}
