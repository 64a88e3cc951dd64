#include "api/embedding_batch.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include <simdjson.h>

#include "http/request_reader.h"

namespace {

namespace ondemand = simdjson::ondemand;

static_assert(body_spare_bytes >= simdjson::SIMDJSON_PADDING,
              "a body read by the front door must be usable by simdjson in place");

// The double nearest to a JSON number's text, as nlohmann's strtod reads
// it. This version's On-Demand parser misreads doubles of 19 digits or more
// (1.234567890123456789 reads as 0, 0.12345678901234567890123 as 4.8e-05),
// which clients print for values below 0.1; it only validates them here.
bool read_double(std::string_view token, double& out) {
    const char* const end = token.data() + token.size();
    const std::from_chars_result read = std::from_chars(token.data(), end, out);
    if (read.ec != std::errc()) return false;
    // The token runs to the next structural character: white space may follow.
    for (const char* rest = read.ptr; rest != end; ++rest) {
        if (*rest != ' ' && *rest != '\t' && *rest != '\n' && *rest != '\r') return false;
    }
    return true;
}

// The float nlohmann's path makes: an integer or a double first, then a cast.
// Integers beyond 64 bits are doubles there and an error here.
bool read_value(ondemand::value value, float& out) {
    const std::string_view token = value.raw_json_token();
    ondemand::number number;
    if (value.get_number().get(number) != simdjson::SUCCESS) return false;
    switch (number.get_number_type()) {
        case ondemand::number_type::signed_integer:
            out = static_cast<float>(number.get_int64());
            return true;
        case ondemand::number_type::unsigned_integer:
            out = static_cast<float>(number.get_uint64());
            return true;
        case ondemand::number_type::floating_point_number: {
            double exact = 0;
            if (!read_double(token, exact)) return false;
            out = static_cast<float>(exact);
            return true;
        }
    }
    return false;
}

// Each row is read into one buffer and then copied out at its own size: a
// row costs what its values take, never more than the charge for its text
// (parse_memory_bound), however few values it holds.
bool read_embeddings(ondemand::value value, std::vector<embedding_t>& embeddings) {
    ondemand::array rows;
    if (value.get_array().get(rows) != simdjson::SUCCESS) return false;
    embedding_t values;
    values.reserve(static_cast<size_t>(dim));
    for (auto row_or_error : rows) {
        ondemand::array row;
        if (row_or_error.get_array().get(row) != simdjson::SUCCESS) return false;
        values.clear();
        for (auto value_or_error : row) {
            float number = 0;
            if (value_or_error.error() != simdjson::SUCCESS ||
                !read_value(value_or_error.value_unsafe(), number)) {
                return false;
            }
            values.push_back(number);
        }
        embeddings.emplace_back(values.begin(), values.end());
    }
    return true;
}

bool read_metas(ondemand::value value, std::vector<std::string>& metas) {
    ondemand::array tags;
    if (value.get_array().get(tags) != simdjson::SUCCESS) return false;
    for (auto tag_or_error : tags) {
        std::string_view tag;
        if (tag_or_error.get_string().get(tag) != simdjson::SUCCESS) return false;
        metas.emplace_back(tag);
    }
    return true;
}

bool read_batch(ondemand::parser& parser, simdjson::padded_string_view json,
                embedding_batch_t& batch) {
    ondemand::document document;
    if (parser.iterate(json).get(document) != simdjson::SUCCESS) return false;
    // This version of On-Demand reads the first value and ignores what
    // follows it. Skipping that value leaves the document at the next value
    // or at the end of the input: there must be nothing else.
    std::string_view whole_value;
    if (document.raw_json().get(whole_value) != simdjson::SUCCESS ||
        whole_value.data() + whole_value.size() != json.data() + json.size()) {
        return false;
    }
    document.rewind();
    ondemand::object root;
    if (document.get_object().get(root) != simdjson::SUCCESS) return false;
    bool seen_embeddings = false;
    for (auto member_or_error : root) {
        ondemand::field member;
        std::string_view name;
        if (std::move(member_or_error).get(member) != simdjson::SUCCESS ||
            member.unescaped_key().get(name) != simdjson::SUCCESS) {
            return false;
        }
        if (name == "embeddings" && !seen_embeddings) {
            seen_embeddings = true;
            if (!read_embeddings(member.value(), batch.embeddings)) return false;
        } else if (name == "metas" && !batch.metas) {
            if (!read_metas(member.value(), batch.metas.emplace())) return false;
        } else {
            return false;
        }
    }
    return seen_embeddings;
}

}  // namespace

std::optional<embedding_batch_t> read_embedding_batch(const std::string& body) {
    std::optional<simdjson::padded_string> copy;
    simdjson::padded_string_view json(body, body.capacity());
    if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
        copy.emplace(body);
        json = *copy;
    }
    // A parser per batch: its buffers, several times the body, are charged
    // with the request and must go with it.
    ondemand::parser parser;
    embedding_batch_t batch;
    if (!read_batch(parser, json, batch)) return std::nullopt;
    return batch;
}
