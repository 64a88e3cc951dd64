// Differential: every input is a request body, read by the service's parse
// step and by nlohmann::json::parse, the reference. Either both refuse it
// with the same message, or both give identical values (kinds of numbers
// included) whose dump() is byte for byte the same. The simdjson path alone
// is held to the same, so that a body it accepts and nlohmann refuses shows
// up even though the fallback would hide it. A body read as a batch of
// embeddings must give the floats and tags nlohmann's value converts to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/embedding_batch.h"
#include "api/request_body.h"
#include "http/request_reader.h"
#include "identical_json.h"

namespace {

using json_t = nlohmann::json;

[[noreturn]] void differ(const char* what, const std::string& ours, const std::string& reference) {
    std::fprintf(stderr, "%s\n  ours:      %s\n  reference: %s\n", what, ours.c_str(),
                 reference.c_str());
    abort();
}

void expect_identical(const char* what, const json_t& ours, const json_t& reference) {
    const std::string ours_text = ours.dump(), reference_text = reference.dump();
    if (!identical_json(ours, reference) || ours_text != reference_text) {
        differ(what, ours_text, reference_text);
    }
}

void expect_same_batch(const embedding_batch_t& batch, const json_t& reference) {
    const size_t members = batch.metas ? 2 : 1;
    if (!reference.is_object() || reference.size() != members) {
        differ("a batch of other members", json_t(batch.embeddings).dump(), reference.dump());
    }
    const auto embeddings = reference.at("embeddings").get<std::vector<embedding_t>>();
    bool same = embeddings.size() == batch.embeddings.size();
    for (size_t i = 0; same && i < embeddings.size(); ++i) {
        // memcmp of an empty vector's null data() is undefined.
        same =
            embeddings[i].size() == batch.embeddings[i].size() &&
            (embeddings[i].empty() || std::memcmp(embeddings[i].data(), batch.embeddings[i].data(),
                                                  embeddings[i].size() * sizeof(float)) == 0);
    }
    if (!same) differ("other floats", json_t(batch.embeddings).dump(), reference.dump());
    if (batch.metas && *batch.metas != reference.at("metas").get<std::vector<std::string>>()) {
        differ("other tags", json_t(*batch.metas).dump(), reference.dump());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    std::optional<json_t> reference;
    std::string reference_error;
    try {
        reference = json_t::parse(body);
    } catch (const json_t::exception& e) {
        reference_error = e.what();
    }

    if (const std::optional<json_t> fast = parse_with_simdjson(body)) {
        if (!reference)
            differ("simdjson accepts what nlohmann refuses", fast->dump(), reference_error);
        expect_identical("simdjson path", *fast, *reference);
    }

    std::string padded_body;
    padded_body.reserve(body.size() + body_spare_bytes);
    padded_body = body;
    if (const std::optional<embedding_batch_t> batch = read_embedding_batch(padded_body)) {
        if (!reference) differ("a batch nlohmann refuses", body, reference_error);
        expect_same_batch(*batch, *reference);
    }

    try {
        const json_t ours = parse_request_body(body);
        if (!reference) differ("accepted what nlohmann refuses", ours.dump(), reference_error);
        expect_identical("parse_request_body", ours, *reference);
    } catch (const json_t::exception& e) {
        if (reference) differ("refused what nlohmann accepts", e.what(), reference->dump());
        if (reference_error != e.what()) differ("another message", e.what(), reference_error);
    }
    return 0;
}
