// What read_embedding_batch holds, counted by this binary's own operator new:
// at its peak no more than the front door charges a body for its handling
// (parse_memory_bound), whatever the rows hold and whether the batch is
// taken or left to the general path, and nothing once it has returned.
#include <string>

#include <gtest/gtest.h>

#include "api/embedding_batch.h"
#include "api/request_body.h"
#include "counting_allocator.h"
#include "http/request_reader.h"

namespace {

// A body above largest_simdjson_body, the size from which the fast path is
// taken: head, then row repeated, separated by commas, then tail.
std::string body_of(const std::string& head, const std::string& row, const std::string& tail) {
    std::string body = head;
    const size_t target = largest_simdjson_body + largest_simdjson_body / 2;
    body += row;
    while (body.size() < target) {
        body += ',';
        body += row;
    }
    body += tail;
    std::string padded;
    padded.reserve(body.size() + body_spare_bytes);
    padded = body;
    return padded;
}

struct memory_case_t {
    const char* name;
    std::string body;
    bool taken;
};

void PrintTo(const memory_case_t& c, std::ostream* out) { *out << c.name; }

class BatchMemory : public testing::TestWithParam<memory_case_t> {};

TEST_P(BatchMemory, PeakIsWithinTheChargeAndNothingIsKept) {
    if (!counting_allocations) GTEST_SKIP() << "the sanitizer's runtime owns operator new";
    const memory_case_t& c = GetParam();
    const size_t charged = parse_memory_bound(c.body);
    const size_t before = bytes_in_use.load();
    peak_bytes = before;
    {
        const std::optional<embedding_batch_t> batch = read_embedding_batch(c.body);
        EXPECT_EQ(batch.has_value(), c.taken);
    }
    const size_t peak = peak_bytes.load() - before;
    EXPECT_LE(peak, charged) << "charged " << charged << " bytes for a body of " << c.body.size();
    EXPECT_LE(bytes_in_use.load() - before, size_t{64} * 1024) << "held after the batch";
}

std::string values(int count) {
    std::string row = "[";
    for (int i = 0; i < count; ++i) row += i == 0 ? "0.5" : ",0.5";
    return row + "]";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BatchMemory,
    testing::Values(
        memory_case_t{"empty rows", body_of("{\"embeddings\":[", "[]", "]}"), true},
        memory_case_t{"rows of one value", body_of("{\"embeddings\":[", "[0]", "]}"), true},
        memory_case_t{"full rows", body_of("{\"embeddings\":[", values(128), "]}"), true},
        memory_case_t{"empty rows, then a member the fast path leaves",
                      body_of("{\"embeddings\":[", "[]", "],\"other\":1}"), false},
        memory_case_t{"empty tags", body_of("{\"embeddings\":[[]],\"metas\":[", "\"\"", "]}"),
                      true}),
    [](const testing::TestParamInfo<memory_case_t>& info) {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

}  // namespace
