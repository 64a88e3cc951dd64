// read_embedding_batch against the general path: a body it reads must give
// the very floats and tags that nlohmann's parse and conversion give, and
// every body it does not fully understand must be left to the general path.
#include "api/embedding_batch.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/request_reader.h"

namespace {

using json_t = nlohmann::json;

// Feeds JSON bodies to read_embedding_batch and compares the outcome with nlohmann's. Bodies in
// the TakenBody table must be read, with floats equal bit for bit and tags equal to the reference;
// bodies in the LeftBody table must give no batch. A further test builds a large body of generated
// numbers and goes through the same comparison, and the last one passes a string without spare
// capacity. The other tests send their bodies through padded first, and first_difference turns a
// mismatch into text that names the place.
struct body_case_t {
    const char* name;
    std::string body;
};

void PrintTo(const body_case_t& c, std::ostream* out) { *out << c.name; }

// A body as the front door hands it over, with room after it for the parser.
std::string padded(const std::string& body) {
    // Reserving comes before the assignment, which reuses the larger buffer; a plain copy of body
    // would promise no capacity beyond its own size.
    std::string bytes;
    bytes.reserve(body.size() + body_spare_bytes);
    bytes = body;
    return bytes;
}

// Where two lists of embeddings first differ bit for bit, or "" where they
// do not: a failure names the embedding and the value.
std::string first_difference(const std::vector<embedding_t>& got,
                             const std::vector<embedding_t>& expected) {
    // The sizes are compared before any element is, here and for each embedding, so the indexing
    // below stays in range in both lists.
    if (got.size() != expected.size()) {
        return std::to_string(got.size()) + " embeddings, expected " +
               std::to_string(expected.size());
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].size() != expected[i].size()) {
            return "embedding " + std::to_string(i) + " has " + std::to_string(got[i].size()) +
                   " values, expected " + std::to_string(expected[i].size());
        }
        for (size_t j = 0; j < got[i].size(); ++j) {
            // Compares bits, not values: == would accept 0.0 for -0.0, and would call two
            // identical NaNs different.
            if (std::memcmp(&got[i][j], &expected[i][j], sizeof(float)) != 0) {
                char values[96];
                // Nine significant digits are enough to tell any two different floats apart. The
                // longest pair, with signs and exponents, takes about 41 characters and fits in
                // values.
                std::snprintf(values, sizeof values, "%.9g, expected %.9g",
                              static_cast<double>(got[i][j]), static_cast<double>(expected[i][j]));
                return "embedding " + std::to_string(i) + " value " + std::to_string(j) + ": " +
                       values;
            }
        }
    }
    return "";
}

class TakenBody : public testing::TestWithParam<body_case_t> {};

// nlohmann parses the same text as the reference, so a row needs no expected values of its own.
// This also means that a row must be a body nlohmann accepts.
TEST_P(TakenBody, GivesWhatTheGeneralPathGives) {
    const std::string& body = GetParam().body;
    const json_t reference = json_t::parse(body);
    const std::optional<embedding_batch_t> batch = read_embedding_batch(padded(body));
    // Stops the test here on failure, as the lines below dereference the batch.
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(first_difference(batch->embeddings,
                               reference["embeddings"].get<std::vector<embedding_t>>()),
              "");
    // Absent tags and an empty list are different results: "untagged" must have no metas,
    // "empty_lists" must have metas with nothing in them. The check is also what makes the lookup
    // below valid, since operator[] on a const json needs the key to exist.
    ASSERT_EQ(batch->metas.has_value(), reference.contains("metas"));
    if (batch->metas) {
        EXPECT_EQ(*batch->metas, reference["metas"].get<std::vector<std::string>>());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EmbeddingBatch, TakenBody,
    testing::Values(
        body_case_t{"tagged", R"({"embeddings":[[0.5,-1.25],[3,4]],"metas":["a","b"]})"},
        body_case_t{"untagged", R"({"embeddings":[[1,2,3]]})"},
        body_case_t{"tags_first", R"({"metas":["x"],"embeddings":[[1]]})"},
        body_case_t{"white_space", " \t\r\n{ \"embeddings\" : [ [ 1 , 2 ] ] } \n"},
        body_case_t{"empty_lists", R"({"embeddings":[[]],"metas":[]})"},
        body_case_t{"no_embeddings", R"({"embeddings":[]})"},
        // The member names nlohmann reads after unescaping them.
        body_case_t{"escaped_name", R"({"embedd\u0069ngs":[[1]],"m\u0065tas":["t"]})"},
        body_case_t{"escaped_tags", R"({"embeddings":[[1]],"metas":["\u00e9\n\"\\\ud83d\ude00"]})"},
        body_case_t{"utf8_tag", "{\"embeddings\":[[1]],\"metas\":[\"\xc3\xa9t\xc3\xa9\"]}"},
        // Integers are converted to float from their 64-bit value, doubles
        // from the nearest double: rounding twice would differ.
        body_case_t{"integers",
                    R"({"embeddings":[[-0,0,-1,16777217,9007199254740993,-9223372036854775808,)"
                    R"(18446744073709551615,9223372036854775809]]})"},
        body_case_t{"doubles",
                    R"({"embeddings":[[-0.0,1e-46,1.000000059604644775,3.4028235e38,)"
                    R"(1e39,2.5E+2,1E-2,0.1,-0.0007229999755509198,0.1234567890123456789e-3,)"
                    R"(0.00000000000000000000001234567890123456789]]})"},
        // As clients print float values below 0.1 widened to double.
        body_case_t{"long_doubles",
                    R"({"embeddings":[[1.234567890123456789,0.12345678901234567890123,)"
                    R"(-0.0007229999755509198,0.012345678901234568,1.00000005960464477550000,)"
                    R"(99761.386033333168597891926765e-3]]})"},
        // The count check is the handler's, after the body is read.
        body_case_t{"fewer_tags", R"({"embeddings":[[1],[2]],"metas":["a"]})"},
        body_case_t{"more_tags", R"({"embeddings":[[1]],"metas":["a","b"]})"}),
    [](const testing::TestParamInfo<body_case_t>& info) { return info.param.name; });

class LeftBody : public testing::TestWithParam<body_case_t> {};

// Being left is not the same as being invalid: a body with an extra member is good JSON, and what
// becomes of it is for the general path to decide. An exception in place of an empty result would
// fail the test as well.
TEST_P(LeftBody, GoesToTheGeneralPath) {
    EXPECT_FALSE(read_embedding_batch(padded(GetParam().body)).has_value());
}

// Several rows sit just past a limit that a TakenBody row reaches. 18446744073709551615 is the
// largest unsigned 64-bit integer and is read, one more is left; 1e39 is too large for a float but
// fits a double and is read, 1e400 fits neither and is left. The trailing rows check that reading
// goes on past the closing brace, where a complete object has already been seen.
INSTANTIATE_TEST_SUITE_P(
    EmbeddingBatch, LeftBody,
    testing::Values(
        body_case_t{"single_save", R"({"embedding":[1],"meta":"a"})"},
        body_case_t{"single_beside_batch", R"({"embeddings":[[1]],"embedding":[2]})"},
        body_case_t{"other_member", R"({"embeddings":[[1]],"extra":1})"},
        body_case_t{"duplicate_embeddings", R"({"embeddings":[[1]],"embeddings":[[2]]})"},
        body_case_t{"duplicate_metas", R"({"embeddings":[[1]],"metas":["a"],"metas":["b"]})"},
        body_case_t{"tags_only", R"({"metas":["a"]})"},
        body_case_t{"null_embeddings", R"({"embeddings":null})"},
        body_case_t{"null_metas", R"({"embeddings":[[1]],"metas":null})"},
        body_case_t{"tag_not_a_string", R"({"embeddings":[[1]],"metas":[1]})"},
        body_case_t{"value_is_a_string", R"({"embeddings":[["1"]]})"},
        body_case_t{"value_is_a_boolean", R"({"embeddings":[[true]]})"},
        body_case_t{"value_is_null", R"({"embeddings":[[null]]})"},
        body_case_t{"row_not_an_array", R"({"embeddings":[1]})"},
        body_case_t{"rows_not_an_array", R"({"embeddings":{"a":[1]}})"},
        body_case_t{"integer_beyond_64_bits", R"({"embeddings":[[18446744073709551616]]})"},
        body_case_t{"double_beyond_range", R"({"embeddings":[[1e400]]})"},
        body_case_t{"top_level_array", R"([[1]])"}, body_case_t{"empty", ""},
        body_case_t{"trailing_value", R"({"embeddings":[[1]]} {})"},
        body_case_t{"trailing_word", R"({"embeddings":[[1]]}x)"},
        body_case_t{"trailing_bracket", R"({"embeddings":[[1]]}])"},
        body_case_t{"missing_comma", R"({"embeddings":[[1 2]]})"},
        body_case_t{"missing_member_comma", R"({"embeddings":[[1]] "metas":["a"]})"},
        body_case_t{"unclosed", R"({"embeddings":[[1]])"},
        body_case_t{"leading_zero", R"({"embeddings":[[01]]})"},
        body_case_t{"control_character_in_tag", "{\"embeddings\":[[1]],\"metas\":[\"a\x01\"]}"},
        body_case_t{"invalid_utf8_in_tag", "{\"embeddings\":[[1]],\"metas\":[\"\xff\"]}"},
        body_case_t{"lone_surrogate", R"({"embeddings":[[1]],"metas":["\ud800"]})"},
        body_case_t{"byte_order_mark", "\xef\xbb\xbf{\"embeddings\":[[1]]}"}),
    [](const testing::TestParamInfo<body_case_t>& info) { return info.param.name; });

// Numbers printed every way a client might: fixed and exponent notation, 1 to
// 25 digits, leading zeros, integers; each must read as nlohmann reads it.
TEST(EmbeddingBatch, NumbersOfEveryLengthReadAsTheGeneralPathReadsThem) {
    // A fixed seed, so that a failing number comes up again when the same build is run again.
    std::mt19937_64 random(7);
    std::string rows;
    for (int row = 0; row < 200; ++row) {
        rows += row == 0 ? "[" : ",[";
        for (int i = 0; i < 128; ++i) {
            const int digits = 1 + static_cast<int>(random() % 25);
            // The shift leaves 53 random bits, as many as a double holds, and ldexp scales them to
            // at least 0 and below 1. The power of ten runs from -8 to 5, so magnitudes stay below
            // 100000. The remainder is cast to int before 8 is taken off, as an unsigned
            // subtraction would wrap.
            const double value = std::ldexp(static_cast<double>(random() >> 11), -53) *
                                 std::pow(10.0, static_cast<int>(random() % 14) - 8) *
                                 (random() % 2 ? -1 : 1);
            char text[64];
            switch (random() % 3) {
                // One digit stands before the point, so digits - 1 after it makes digits in total;
                // with digits 1 there is no point at all, as in 5e-03.
                case 0: std::snprintf(text, sizeof text, "%.*e", digits - 1, value); break;
                // Here digits counts the places after the point, so small values come out with a
                // run of leading zeros, or as zeros alone. The longest text, about 32 characters,
                // fits the buffer.
                case 1: std::snprintf(text, sizeof text, "%.*f", digits, value); break;
                default:
                    // The second random number shifts the first by 0 to 63 bits, which spreads the
                    // integers from one digit to the full 64 bits. Unshifted values with the top
                    // bit set print as negative.
                    std::snprintf(text, sizeof text, "%lld",
                                  static_cast<long long>(random() >> (random() % 64)));
            }
            rows += (i == 0 ? "" : ",") + std::string(text);
        }
        rows += "]";
    }
    const std::string body = "{\"embeddings\":[" + rows + "]}";
    const std::optional<embedding_batch_t> batch = read_embedding_batch(padded(body));
    // One number the fast path refused would send the whole body of 25600 numbers to the general
    // path, so this checks that each form above is understood.
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(first_difference(batch->embeddings,
                               json_t::parse(body)["embeddings"].get<std::vector<embedding_t>>()),
              "");
}

TEST(EmbeddingBatch, BodyWithoutSpareCapacityIsReadFromACopy) {
    const std::string body = R"({"embeddings":[[1,2]],"metas":["a"]})";
    std::string tight(body.begin(), body.end());
    // Drops unused capacity, though the standard lets a library ignore the request. The string is
    // passed on without padded, so nothing has reserved the room after the body that the other
    // tests provide.
    tight.shrink_to_fit();
    const std::optional<embedding_batch_t> batch = read_embedding_batch(tight);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->embeddings, (std::vector<embedding_t>{{1, 2}}));
}

}  // namespace
