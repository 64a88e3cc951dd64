#include "api/request_body.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "util/mutex.h"

namespace {

using json_t = nlohmann::json;

// Lends simdjson parsers to parses, each to one parse at a time; any thread
// may take and give back. A parser per parse would allocate its buffers
// anew for every request, on up to 1000 connection threads whose malloc
// arenas then keep growing; the few parsers kept here are reused instead.
// At most kept_parsers wait idle, each sized for a body of at most
// largest_kept_capacity; a parser beyond either bound is freed on return.
class parser_pool {
public:
    std::unique_ptr<simdjson::dom::parser> take() EXCLUDES(mutex_) {
        {
            mutex_lock lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<simdjson::dom::parser> parser = std::move(idle_.back());
                idle_.pop_back();
                return parser;
            }
        }
        return std::make_unique<simdjson::dom::parser>();
    }

    void give_back(std::unique_ptr<simdjson::dom::parser> parser) EXCLUDES(mutex_) {
        if (parser->capacity() > largest_kept_capacity) return;
        mutex_lock lock(mutex_);
        if (idle_.size() < kept_parsers) idle_.push_back(std::move(parser));
    }

private:
    static constexpr size_t kept_parsers = 4;
    static constexpr size_t largest_kept_capacity = size_t{256} * 1024;

    checked_mutex mutex_;
    std::vector<std::unique_ptr<simdjson::dom::parser>> idle_ GUARDED_BY(mutex_);
};

// A parser from the pool for the lifetime of this object.
class lent_parser {
public:
    explicit lent_parser(parser_pool& pool) : pool_(pool), parser_(pool.take()) {}
    ~lent_parser() { pool_.give_back(std::move(parser_)); }
    lent_parser(const lent_parser&) = delete;
    lent_parser& operator=(const lent_parser&) = delete;

    simdjson::dom::parser& operator*() { return *parser_; }

private:
    parser_pool& pool_;
    std::unique_ptr<simdjson::dom::parser> parser_;
};

// nlohmann keeps the integer -0 as a signed integer where 0 is unsigned. A
// "-0" that neither ends an exponent's sign nor goes on with a fraction, an
// exponent or digits may be that integer (or sit in a string).
bool may_hold_negative_zero_integer(std::string_view body) {
    for (size_t at = body.find("-0"); at != std::string_view::npos; at = body.find("-0", at + 2)) {
        if (at > 0 && (body[at - 1] == 'e' || body[at - 1] == 'E')) continue;
        if (at + 2 == body.size()) return true;
        const char next = body[at + 2];
        if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
    }
    return false;
}

// Turns simdjson's document into nlohmann's value. nlohmann's number kinds:
// an integer written without a minus sign is unsigned, one with a minus sign
// is signed, anything with a fraction or an exponent is a double. simdjson's
// int64 covers both of the first two, and reads -0 as 0: a converter that
// met an integer 0 says so, and the body is then searched for a "-0".
// One converter per document, on the thread that parsed it.
class converter {
public:
    void convert(simdjson::dom::element element, json_t& out) {
        using simdjson::dom::element_type;
        switch (element.type()) {
            case element_type::ARRAY: convert_array(simdjson::dom::array(element), out); break;
            case element_type::OBJECT: {
                out = json_t::object();
                auto& members = out.get_ref<json_t::object_t&>();
                // Assignment, not insertion: of duplicate keys the last one
                // wins, as in nlohmann's parser.
                for (simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
                    convert(member.value, members[std::string(member.key)]);
                }
                break;
            }
            default: out = scalar(element);
        }
    }

    bool met_integer_zero() const { return met_integer_zero_; }

private:
    // Built in place: an embedding is an array of many numbers, and
    // converting each into a temporary that is then moved in measured a
    // tenth slower.
    void convert_array(simdjson::dom::array items, json_t& out) {
        out = json_t::array();
        auto& values = out.get_ref<json_t::array_t&>();
        values.reserve(items.size());
        for (simdjson::dom::element item : items) {
            switch (item.type()) {
                case simdjson::dom::element_type::DOUBLE: values.emplace_back(double(item)); break;
                case simdjson::dom::element_type::ARRAY:
                case simdjson::dom::element_type::OBJECT:
                    convert(item, values.emplace_back());
                    break;
                default: values.push_back(scalar(item));
            }
        }
    }

    json_t scalar(simdjson::dom::element element) {
        using simdjson::dom::element_type;
        switch (element.type()) {
            case element_type::INT64: {
                const auto value = int64_t(element);
                if (value > 0) return json_t(static_cast<uint64_t>(value));
                if (value == 0) {
                    met_integer_zero_ = true;
                    return json_t(uint64_t{0});
                }
                return json_t(value);
            }
            case element_type::UINT64: return json_t(uint64_t(element));
            case element_type::DOUBLE: return json_t(double(element));
            case element_type::STRING: return json_t(std::string(std::string_view(element)));
            case element_type::BOOL: return json_t(bool(element));
            default: return json_t(nullptr);
        }
    }

    bool met_integer_zero_ = false;
};

}  // namespace

namespace {

// Measured with glibc: an element in an array costs its 16-byte slot, with
// room for the array's growth; an object member a map node with its key; a
// container or string the object on the heap its slot points to.
constexpr size_t element_bytes = 32;
constexpr size_t member_bytes = 96;
constexpr size_t array_bytes = 32;
constexpr size_t object_bytes = 64;
constexpr size_t string_bytes = 48;
// simdjson's buffers take about 14 bytes for each byte of the body.
constexpr size_t simdjson_bytes_per_body_byte = 16;

// Every string's characters fit in the body's size.
size_t buffers_bound(std::string_view body) {
    return body.size() +
           (body.size() <= largest_simdjson_body ? simdjson_bytes_per_body_byte * body.size() : 0);
}

// Charges every comma and bracket as the dearest value it could begin, and
// every quotation mark, escaped or not, as a string: one pass without
// branches, over bodies that are mostly numbers.
size_t quick_bound(std::string_view body) {
    size_t commas = 0;
    size_t openings = 0;
    size_t quotes = 0;
    for (const char c : body) {
        commas += c == ',';
        openings += (c == '[') | (c == '{');
        quotes += c == '"';
    }
    return buffers_bound(body) + commas * member_bytes + openings * (object_bytes + member_bytes) +
           quotes * string_bytes;
}

size_t exact_bound(std::string_view body) {
    size_t bound = buffers_bound(body);
    std::vector<bool> in_array;  // per open container: array or object
    bool too_deep = false;
    for_each_byte_outside_strings(body, [&](char c) {
        switch (c) {
            case '"': bound += string_bytes; break;
            // The first element or member is counted with its container, so
            // an empty one counts one more than it holds.
            case '[':
            case '{':
                too_deep = in_array.size() == max_json_nesting;
                bound += c == '[' ? array_bytes + element_bytes : object_bytes + member_bytes;
                in_array.push_back(c == '[');
                break;
            case ']':
            case '}':
                if (!in_array.empty()) in_array.pop_back();
                break;
            case ',':
                bound += !in_array.empty() && in_array.back() ? element_bytes : member_bytes;
                break;
            default: break;
        }
        return !too_deep;
    });
    return too_deep ? body.size() : bound;
}

}  // namespace

size_t parse_memory_bound(std::string_view body) {
    // Below this, the quick bound is close enough for any caller.
    constexpr size_t quick_bound_is_enough = size_t{64} * 1024;
    const size_t quick = quick_bound(body);
    return quick <= quick_bound_is_enough ? quick : exact_bound(body);
}

// simdjson refuses whatever nlohmann refuses (the differential fuzzer holds
// it to that), but also some bodies nlohmann accepts: a byte-order mark, a
// NUL after the value, integers beyond 64 bits, nesting deeper than its
// limit.
std::optional<nlohmann::json> parse_with_simdjson(const std::string& body) {
    if (body.size() > largest_simdjson_body) return std::nullopt;
    static parser_pool pool;
    lent_parser parser(pool);
    simdjson::dom::element root;
    if ((*parser).parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    json_t value;
    converter to_nlohmann;
    to_nlohmann.convert(root, value);
    if (to_nlohmann.met_integer_zero() && may_hold_negative_zero_integer(body)) {
        return std::nullopt;
    }
    return value;
}

nlohmann::json parse_request_body(const std::string& body) {
    if (std::optional<nlohmann::json> value = parse_with_simdjson(body)) return std::move(*value);
    return json_t::parse(body);
}
