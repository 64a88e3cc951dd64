// parse_request_body against nlohmann::json::parse, the reference: every body
// must give an identical value (kinds of numbers included) or the same
// exception, whichever parser reads it; and the bodies clients really send
// must take the simdjson path.
#include "api/request_body.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/identical_json.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature and GCC through predefined macros, so both
// are asked. The test is nested because a compiler without __has_feature could not parse its call
// in the same condition.
#define VISTREL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Defining the macro again with the same text is legal, so a compiler that answers both questions
// still builds.
#define VISTREL_TEST_SANITIZED 1
#endif

// What the heap holds through operator new, in glibc's chunk sizes (the
// usable size and the size word before it), and the most it has held since
// heap_peak was last reset: a parse's peak, which its temporary buffers reach
// and its result alone does not.
std::atomic<size_t> heap_held{0};
std::atomic<size_t> heap_peak{0};

#if !defined(VISTREL_TEST_SANITIZED)
namespace {

// The size is asked of the allocator, both when a chunk is taken and when it is freed, so the two
// amounts cancel out. The size asked of new would not do, since a plain delete does not know it.
size_t chunk_bytes(void* p) { return malloc_usable_size(p) + sizeof(size_t); }

// Gives operator new its contract on top of malloc: null becomes bad_alloc, and any other pointer
// is returned unchanged after its chunk is added to the totals.
void* counted(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    // The += of an atomic yields the new total in the same step, so the value compared with the
    // peak is one the heap really reached, even with other threads allocating.
    const size_t held = heap_held += chunk_bytes(p);
    size_t peak = heap_peak.load();
    // Raises the peak without ever lowering it. With held at 500 and a peak of 300, another thread
    // may store 600 first; the exchange then fails, loads 600 into peak, and the loop ends with
    // 600 kept.
    while (held > peak && !heap_peak.compare_exchange_weak(peak, held)) {
    }
    return p;
}

// Deleting null is legal and was not counted, so it leaves the total alone.
void uncounted(void* p) {
    if (p == nullptr) return;
    // Comes before the free, because the usable size of a chunk may not be asked once it is
    // released.
    heap_held -= chunk_bytes(p);
    std::free(p);
}

}  // namespace

// The other forms of new and delete of libstdc++ come down to these.
void* operator new(size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
// Over-aligned types come here; their memory is counted like the rest.
void* operator new(size_t size, std::align_val_t align) {
    const size_t alignment = static_cast<size_t>(align);
    // aligned_alloc takes a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes aligned to 64 become (100 + 63) / 64 * 64 = 128.
    return counted(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment));
}
// One function serves the four forms of delete, since free takes memory from malloc and
// aligned_alloc alike, and the sizes and alignments passed are not needed to find the chunk's
// size.
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
#endif

namespace {

using json_t = nlohmann::json;

// simdjson means that parse_with_simdjson gives a value, nlohmann that it gives none.
enum class path_t { simdjson, nlohmann };

// The name becomes part of the test's name, so it must be unique and hold just letters, digits and
// underscores. The body is a std::string so that it can contain NUL bytes.
struct body_case_t {
    const char* name;
    std::string body;
    path_t path;  // which parser reads it
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const body_case_t& c, std::ostream* out) { *out << c.name; }

// A depth of 2 gives "[[]]", so the text is twice as long as it is deep.
std::string nested_arrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// [0.5,0.5,...]: a valid body past the size simdjson is given.
std::string numbers_above_one_mib() {
    // The first number stands before the loop so that each later one can bring its own comma. Both
    // pieces have 4 bytes, so the loop ends at 1048580, the first multiple of 4 above 1048576, and
    // the bracket makes 1048581.
    std::string body = "[0.5";
    while (body.size() <= (size_t{1} << 20)) body += ",0.5";
    return body + "]";
}

// What clients send: float32 values widened to double and printed in full.
std::string embedding_array(std::mt19937& random) {
    // Drawing floats and storing them as doubles gives the long decimals of real embeddings: 0.1f
    // is dumped as 0.10000000149011612, not as 0.1.
    std::normal_distribution<float> component(0.0f, 0.1f);
    std::vector<double> values;
    for (int i = 0; i < 128; ++i) values.push_back(component(random));
    return json_t(values).dump();
}

// The seed is fixed, so a failing body comes back on the next run.
std::string search_body() {
    std::mt19937 random(1);
    return "{\"embedding\":" + embedding_array(random) + "}";
}

std::string batch_body() {
    // One generator runs through all 50 embeddings, so the rows differ from each other.
    std::mt19937 random(2);
    std::string embeddings, metas;
    for (int i = 0; i < 50; ++i) {
        embeddings += (i ? "," : "") + embedding_array(random);
        // The comma before each name but the first is part of the same literal as the opening
        // quote.
        metas += (i ? ",\"person " : "\"person ") + std::to_string(i) + "\"";
    }
    return "{\"embeddings\":[" + embeddings + "],\"metas\":[" + metas + "]}";
}

// Bodies with a NUL pass their length, as a plain literal would end at it: 15 is 7 bytes of
// object, the NUL and 7 of garbage. The cases with zeros mark a boundary: an integer 0 together
// with a "-0" that no fraction or exponent continues, even one inside a string, is expected to go
// to nlohmann, while either of them alone stays with simdjson.
const body_case_t body_cases[] = {
    // Read by simdjson, converted.
    {"search_body", search_body(), path_t::simdjson},
    {"batch_save_body", batch_body(), path_t::simdjson},
    {"scalars_at_top_level", "[true,false,null,\"x\",42,{},[],[[]],{\"a\":{}}]", path_t::simdjson},
    {"bare_string", "\"x\"", path_t::simdjson},
    {"whitespace_around", " \t\r\n{\"a\" : [ 1 , 2 ] }\n ", path_t::simdjson},
    {"duplicate_keys_last_wins", R"({"a":1,"b":0,"a":[2],"a":"last"})", path_t::simdjson},
    {"nested_duplicate_keys", R"({"o":{"k":{"x":1},"k":{"y":2}},"o2":[{"k":1,"k":2}]})",
     path_t::simdjson},
    {"keys_equal_once_unescaped", R"({"\u00e9":1,"é":2,"e\u0301":3})", path_t::simdjson},
    {"keys_in_any_order", R"({"b":1,"a":2,"B":3,"":4,"é":5})", path_t::simdjson},
    {"unsigned_and_signed_integers",
     "[0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,"
     "-9223372036854775808]",
     path_t::simdjson},
    {"doubles", "[1.0,-1.5,0.1,1E2,1e2,1E+2,1e-2,0e0,123456789012345678901234567890.0]",
     path_t::simdjson},
    {"negative_zero_doubles", "[-0.0,-0e0,-0E-0,-1e-400]", path_t::simdjson},
    {"zero_beside_negative_fractions", "[0,-0.5,1e-05,\"-0\"]", path_t::nlohmann},
    {"minus_zero_text_without_integer_zero", R"({"a":"-0","b":[1,-0.5]})", path_t::simdjson},
    {"integer_zero_without_minus_zero", R"({"a":0,"b":[-0.5,1E-05]})", path_t::simdjson},
    {"subnormals_and_limits",
     "[1e-310,4.9e-324,2.4703282292062328e-324,2.2250738585072011e-308,"
     "1.7976931348623157e308,1e-400]",
     path_t::simdjson},
    {"doubles_needing_many_digits",
     "[0.1000000000000000055511151231257827021181583404541015625,"
     "9007199254740993.0000000000000000000000000001,"
     "2.225073858507201136057409796709131975934819546351645648e-308]",
     path_t::simdjson},
    {"escapes", R"("\"\\\/\b\f\n\r\t")", path_t::simdjson},
    {"unicode_escapes", R"(["\u00e9\u4E2D", "\ud83d\ude00", "\uDBFF\uDFFF"])", path_t::simdjson},
    {"escaped_nul_and_controls", R"(["a\u0000b", "\u001f", {"\u0000":1}])", path_t::simdjson},
    {"raw_non_ascii", "[\"café\",\"中文\",\"😀\",\"\xf4\x8f\xbf\xbf\"]", path_t::simdjson},
    {"nesting_within_simdjsons_limit", nested_arrays(1000), path_t::simdjson},

    // Accepted by nlohmann only, or read differently: nlohmann parses them.
    {"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", path_t::nlohmann},
    {"negative_zero_integer", "-0", path_t::nlohmann},
    {"negative_zero_integer_in_members", R"({"a":-0,"b":[-0,0]})", path_t::nlohmann},
    {"integers_beyond_64_bits",
     "[18446744073709551616,-9223372036854775809,123456789012345678901234567890]",
     path_t::nlohmann},
    {"nul_after_the_value", std::string("{\"a\":1}\0garbage", 15), path_t::nlohmann},
    {"nesting_beyond_simdjsons_limit", nested_arrays(1100), path_t::nlohmann},
    {"above_one_mib", numbers_above_one_mib(), path_t::nlohmann},

    // Refused by both: nlohmann's message.
    {"empty", "", path_t::nlohmann},
    {"whitespace_only", " \n\t", path_t::nlohmann},
    {"two_values", "{} {}", path_t::nlohmann},
    {"trailing_garbage", "{\"a\":1}x", path_t::nlohmann},
    {"trailing_comma_in_array", "[1,]", path_t::nlohmann},
    {"trailing_comma_in_object", R"({"a":1,})", path_t::nlohmann},
    {"missing_colon", R"({"a" 1})", path_t::nlohmann},
    {"unclosed", "[{\"a\":[1,2]", path_t::nlohmann},
    {"unclosed_string", "\"abc", path_t::nlohmann},
    {"leading_zero", "01", path_t::nlohmann},
    {"bare_fraction_point", "1.", path_t::nlohmann},
    {"plus_sign", "+1", path_t::nlohmann},
    {"nan", "NaN", path_t::nlohmann},
    {"truncated_literal", "tru", path_t::nlohmann},
    {"overflowing_double", "[1e400]", path_t::nlohmann},
    {"overflowing_negative_double", "-1.8e308", path_t::nlohmann},
    {"lone_high_surrogate", R"("\ud800")", path_t::nlohmann},
    {"lone_low_surrogate", R"("\udc00")", path_t::nlohmann},
    {"high_surrogate_then_letter", R"("\ud800\u0041")", path_t::nlohmann},
    {"short_unicode_escape", R"("\u12")", path_t::nlohmann},
    {"unknown_escape", R"("\x")", path_t::nlohmann},
    {"raw_tab_in_string", "\"a\tb\"", path_t::nlohmann},
    {"raw_control_in_key", "{\"\x01\":1}", path_t::nlohmann},
    {"raw_nul_in_string", std::string("\"a\0b\"", 5), path_t::nlohmann},
    {"invalid_utf8_byte", "\"\xff\"", path_t::nlohmann},
    {"overlong_utf8", "\"\xc0\xaf\"", path_t::nlohmann},
    {"utf8_encoded_surrogate", "\"\xed\xa0\x80\"", path_t::nlohmann},
    {"truncated_utf8", "\"\xe2\x82\"", path_t::nlohmann},
    {"utf8_beyond_unicode", "\"\xf4\x90\x80\x80\"", path_t::nlohmann},
    {"byte_order_mark_alone", "\xEF\xBB\xBF", path_t::nlohmann},
    {"partial_byte_order_mark", "\xEF\xBB{}", path_t::nlohmann},
    {"vertical_tab_as_whitespace", "\v1", path_t::nlohmann},
};

class RequestBodyTest : public ::testing::TestWithParam<body_case_t> {};

// The reference runs first and leaves either a value or a message; the parser under test must then
// end the same way. An empty expected_error stands for acceptance, which works because nlohmann's
// messages are not empty.
TEST_P(RequestBodyTest, GivesWhatNlohmannGives) {
    const body_case_t& c = GetParam();
    json_t expected;
    std::string expected_error;
    try {
        expected = json_t::parse(c.body);
    } catch (const json_t::exception& e) {
        expected_error = e.what();
    }
    try {
        const json_t value = parse_request_body(c.body);
        // Returns from the test on failure, so the null left in expected by a refusal is not
        // compared with the value.
        ASSERT_EQ(expected_error, "") << "nlohmann refuses what was accepted";
        // The == of nlohmann::json takes 1 and 1.0 for equal, so it could not tell a changed kind
        // of number.
        EXPECT_TRUE(identical_json(value, expected)) << value.dump() << "\n" << expected.dump();
        EXPECT_EQ(value.dump(), expected.dump());
    } catch (const json_t::exception& e) {
        // Also catches a body that the reference accepted: the message is then compared with an
        // empty string and the test fails.
        EXPECT_EQ(e.what(), expected_error);
    }
}

// Values alone cannot show this: if simdjson declined every body, nlohmann would still give the
// right results and the comparison above would pass.
TEST_P(RequestBodyTest, TakesTheExpectedParser) {
    const body_case_t& c = GetParam();
    EXPECT_EQ(parse_with_simdjson(c.body).has_value(), c.path == path_t::simdjson);
}

// The last argument names each instance after its case instead of its index.
INSTANTIATE_TEST_SUITE_P(Bodies, RequestBodyTest, ::testing::ValuesIn(body_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The kinds nlohmann gives, which the conversion must reproduce: replies
// echo them and the handlers' get<...>() conversions depend on them.
TEST(RequestBodyTest, KeepsNlohmannsNumberKinds) {
    const json_t value = parse_request_body("[0,-1,18446744073709551615,1E2,-0.0,-0]");
    EXPECT_TRUE(value[0].is_number_unsigned());
    // is_number_integer is true for unsigned numbers too, so the second half is what tells the
    // signed kind.
    EXPECT_TRUE(value[1].is_number_integer() && !value[1].is_number_unsigned());
    EXPECT_TRUE(value[2].is_number_unsigned());
    EXPECT_TRUE(value[3].is_number_float());
    // Compared as text because -0.0 == 0.0 holds for doubles, which would hide a lost sign.
    EXPECT_EQ(value[4].dump(), "-0.0");
    EXPECT_TRUE(value[5].is_number_integer() && !value[5].is_number_unsigned());
    // A float keeps its fraction when written, so 1E2 comes back as 100.0, while the integer -0
    // has no sign to keep and comes back as 0.
    EXPECT_EQ(value.dump(), "[0,-1,18446744073709551615,100.0,-0.0,0]");
}

}  // namespace

// The bound is what the service charges a request before parsing it: it must
// hold for every shape, and stay close enough that a batch of embeddings at
// the size limit is not refused.
TEST(ParseMemoryBoundTest, HoldsForEveryShapeAndStaysClose) {
    {
        // Measures whether new is counted here: a vector of 1 MiB must raise heap_held by at least
        // its size. The block frees the probe before the cases start.
        const size_t before = heap_held;
        const auto probe = std::make_unique<std::vector<char>>(size_t{1} << 20);
        if (heap_held - before < probe->size()) {
            GTEST_SKIP() << "operator new is the sanitizer's, not counted here";
        }
    }
    // Joins count copies of item with commas: "[", "0", 3 and "]" give "[0,0,0]". The item is made
    // a string first, since two char pointers cannot be added.
    const auto repeated = [](const char* first, const char* item, size_t count, const char* last) {
        std::string body = first;
        for (size_t i = 0; i < count; ++i) body += (i ? "," : "") + std::string(item);
        return body + last;
    };
    // The keys "0" to "19999" are all different, so each one remains as a member of the result;
    // equal keys would leave a single one.
    std::string members = "{";
    for (int i = 0; i < 20000; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    members += "}";
    std::string embedding = "[";
    // std::to_string writes six decimals, so each number takes 8 bytes and the whole array 128 * 8
    // + 127 + 2 = 1153.
    for (int j = 0; j < 128; ++j) embedding += (j ? "," : "") + std::to_string(0.0123456789 * j);
    embedding += "]";
    // Shapes that come in two sizes lie on both sides of 1 MiB: 400000 empty objects take about
    // 1.2 MB and 3000 embeddings about 3.5 MB, whereas 200 embeddings take about 231 KB.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"objects, simdjson", repeated("{\"a\":[", "{}", 20000, "]}")},
        {"objects, nlohmann", repeated("{\"a\":[", "{}", 400000, "]}")},
        {"arrays", repeated("[", "[]", 20000, "]")},
        {"numbers", repeated("[", "0", 30000, "]")},
        {"strings", repeated("[", "\"\"", 20000, "]")},
        {"long strings",
         repeated("[", "\"a long string of sixty-four bytes, past the short string\"", 2000, "]")},
        {"members", members},
        {"search", "{\"embedding\":" + embedding + "}"},
        {"batch, simdjson", repeated("{\"embeddings\":[", embedding.c_str(), 200, "]}")},
        {"batch, nlohmann", repeated("{\"embeddings\":[", embedding.c_str(), 3000, "]}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = heap_held;
        // The peak restarts at the present level; left at that of an earlier, larger case, it
        // would hide this one.
        heap_peak = before;
        // The json_t itself is put on the heap so that it is counted with what it owns.
        const auto value = std::make_unique<json_t>(parse_request_body(c.body));
        // Read before the bound is computed, so that nothing allocated for the bound counts as the
        // parse's.
        const size_t peak = heap_peak - before;
        const size_t bound = parse_memory_bound(c.body);
        EXPECT_GE(bound, peak) << "the parse held more at its peak than it was charged";
        // The fixed 64 KiB leaves room for small bodies. The search body has 1167 bytes, which
        // allow 18 * 1167 = 21006, so 64 KiB is the limit unless the peak exceeds about 11 KB.
        EXPECT_LE(bound, std::max<size_t>(4 * peak + 18 * c.body.size(), 64 * 1024));
    }
}

TEST(ParseMemoryBoundTest, BodiesTooDeepToBeParsedCountTheirOwnSize) {
    // 102400 levels make a text of 204800 bytes.
    const std::string deep = nested_arrays(100 * 1024);
    EXPECT_EQ(parse_memory_bound(deep), deep.size());
    // At exactly max_json_nesting the charge for a parse applies again, and must exceed the 204800
    // of the deeper text. The spaces lengthen the body without adding values.
    EXPECT_GT(parse_memory_bound(nested_arrays(max_json_nesting) + std::string(40000, ' ')),
              deep.size());
}
