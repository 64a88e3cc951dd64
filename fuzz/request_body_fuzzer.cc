// Differential: every input is a request body, read by the service's parse
// step and by nlohmann::json::parse, the reference. Either both refuse it
// with the same message, or both give identical values (kinds of numbers
// included) whose dump() is byte for byte the same. The simdjson path alone
// is held to the same, so that a body it accepts and nlohmann refuses shows
// up even though the fallback would hide it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/request_body.h"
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
