#include "server/request_body.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <simdjson.h>

namespace {

using json_t = nlohmann::json;

// simdjson reads the integer -0 as 0, the same as 0; nlohmann keeps it as a
// signed integer where 0 is unsigned. A "-0" that neither ends an exponent's
// sign nor goes on with a fraction, an exponent or digits may be that integer
// (or sit in a string): such bodies go to nlohmann.
bool may_hold_negative_zero_integer(std::string_view body) {
    for (size_t at = body.find("-0"); at != std::string_view::npos; at = body.find("-0", at + 2)) {
        if (at > 0 && (body[at - 1] == 'e' || body[at - 1] == 'E')) continue;
        if (at + 2 == body.size()) return true;
        const char next = body[at + 2];
        if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
    }
    return false;
}

// nlohmann's number kinds: an integer written without a minus sign is
// unsigned, one with a minus sign is signed, anything with a fraction or an
// exponent is a double. simdjson's int64 covers both of the first two.
json_t to_json(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
        case element_type::ARRAY: {
            json_t array = json_t::array();
            auto& values = array.get_ref<json_t::array_t&>();
            const auto items = simdjson::dom::array(element);
            values.reserve(items.size());
            for (simdjson::dom::element item : items) values.push_back(to_json(item));
            return array;
        }
        case element_type::OBJECT: {
            json_t object = json_t::object();
            auto& members = object.get_ref<json_t::object_t&>();
            // Assignment, not insertion: of duplicate keys the last one wins,
            // as in nlohmann's parser.
            for (simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
                members[std::string(member.key)] = to_json(member.value);
            }
            return object;
        }
        case element_type::INT64: {
            const auto value = int64_t(element);
            if (value >= 0) return json_t(static_cast<uint64_t>(value));
            return json_t(value);
        }
        case element_type::UINT64: return json_t(uint64_t(element));
        case element_type::DOUBLE: return json_t(double(element));
        case element_type::STRING: return json_t(std::string(std::string_view(element)));
        case element_type::BOOL: return json_t(bool(element));
        case element_type::NULL_VALUE: break;
    }
    return json_t(nullptr);
}

}  // namespace

// simdjson refuses whatever nlohmann refuses (the differential fuzzer holds
// it to that), but also some bodies nlohmann accepts: a byte-order mark, a
// NUL after the value, integers beyond 64 bits, nesting deeper than its
// limit.
std::optional<nlohmann::json> parse_with_simdjson(const std::string& body) {
    if (may_hold_negative_zero_integer(body)) return std::nullopt;
    // A parser per call: one kept per connection thread would hold on to a
    // buffer sized for the largest body that thread has seen.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    return to_json(root);
}

nlohmann::json parse_request_body(const std::string& body) {
    if (std::optional<nlohmann::json> value = parse_with_simdjson(body)) return std::move(*value);
    return json_t::parse(body);
}
