// The dispatcher and its error reply, driven in-process with the service's
// own endpoint table.
#include "api/web_server.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "api/request_body.h"
#include "db/store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sizes the result up front, so that the test inputs of several megabytes are built without
// repeated reallocation. Zero times gives an empty string.
std::string repeated(const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// One message and the exact bytes error_reply must give for it. The name becomes part of the
// test's name, so it must be unique in the table and made of letters, digits and underscores. Set
// valid_utf8 to false when the message holds bytes that a JSON parser refuses, since the reply
// carries them unchanged.
struct escape_case_t {
    const char* name;
    std::string message;
    std::string reply;
    bool valid_utf8;
};

// GoogleTest finds this overload by argument-dependent lookup when it describes a parameter.
// Without it the struct would be shown as a dump of its raw bytes.
void PrintTo(const escape_case_t& c, std::ostream* out) { *out << c.name; }

class ErrorReplyTest : public ::testing::TestWithParam<escape_case_t> {};

TEST_P(ErrorReplyTest, EscapesWhatJsonRequiresAndCopiesEveryOtherByte) {
    const escape_case_t& c = GetParam();
    const std::string reply = error_reply(c.message);
    EXPECT_EQ(reply, c.reply);
    // A raw byte such as 0xff makes the whole reply invalid UTF-8, which the parser rejects with
    // an exception, so these cases end with the byte comparison.
    if (!c.valid_utf8) return;
    const json_t parsed = json_t::parse(reply);
    ASSERT_TRUE(parsed.is_object());
    // One key and no more: a message whose quotes were left unescaped could otherwise close the
    // string early and add members of its own.
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed["error"].get<std::string>(), c.message);
}

// The large case repeats a four-byte text kMegabyte / 4 = 262144 times. Three of the four bytes
// need a two-character escape, so each repeat grows to 7 bytes in the expected reply.
const size_t kMegabyte = 1 << 20;

// In the raw literals a sequence such as \n is the two characters backslash and n, as the reply
// must hold them, and the real newline that ends the reply is added by an ordinary literal.
// NulByte passes its length of 3, because a std::string built from the bare literal would stop
// before the zero byte. Delete (0x7f) and the UTF-8 text stand for bytes that JSON lets through
// unescaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReplyTest,
    ::testing::Values(
        escape_case_t{"Plain", "abc", "{\"error\":\"abc\"}\n", true},
        escape_case_t{"Empty", "", "{\"error\":\"\"}\n", true},
        escape_case_t{"Quote", "say \"hi\"",
                      R"({"error":"say \"hi\""})"
                      "\n",
                      true},
        escape_case_t{"Backslash", R"(C:\dir\)",
                      R"({"error":"C:\\dir\\"})"
                      "\n",
                      true},
        escape_case_t{"Newline", "one\ntwo",
                      R"({"error":"one\ntwo"})"
                      "\n",
                      true},
        escape_case_t{"Tab", "a\tb",
                      R"({"error":"a\tb"})"
                      "\n",
                      true},
        escape_case_t{"CarriageReturn", "a\rb",
                      R"({"error":"a\rb"})"
                      "\n",
                      true},
        escape_case_t{"ControlByte01", "a\x01z",
                      R"({"error":"a\u0001z"})"
                      "\n",
                      true},
        escape_case_t{"ControlByte1F", "a\x1fz",
                      R"({"error":"a\u001fz"})"
                      "\n",
                      true},
        escape_case_t{"NulByte", std::string("a\0z", 3),
                      R"({"error":"a\u0000z"})"
                      "\n",
                      true},
        escape_case_t{"Delete", "a\x7fz", "{\"error\":\"a\x7fz\"}\n", true},
        escape_case_t{"Utf8", "caf\xc3\xa9 \xe2\x82\xac",
                      "{\"error\":\"caf\xc3\xa9 \xe2\x82\xac\"}\n", true},
        escape_case_t{"RawFF", "last read: '\xff'", "{\"error\":\"last read: '\xff'\"}\n", false},
        escape_case_t{"OneMegabyte", repeated("x\"\\\n", kMegabyte / 4),
                      "{\"error\":\"" + repeated(R"(x\"\\\n)", kMegabyte / 4) + "\"}\n", true}),
    [](const ::testing::TestParamInfo<escape_case_t>& info) { return info.param.name; });

struct nesting_case_t {
    const char* name;
    std::string json_text;
    bool refused;
};

void PrintTo(const nesting_case_t& c, std::ostream* out) { *out << c.name; }

class CheckNestingTest : public ::testing::TestWithParam<nesting_case_t> {};

// An accepted text need not be valid JSON: the empty text and objects whose innermost value is
// missing are among the accepted cases. The check looks at nesting alone and leaves syntax to the
// parser.
TEST_P(CheckNestingTest, RefusesOnlyMoreThanAThousandOpenLevels) {
    const nesting_case_t& c = GetParam();
    if (!c.refused) {
        EXPECT_NO_THROW(check_nesting(c.json_text));
        return;
    }
    // Caught by hand and not with EXPECT_THROW, because the wording matters too: it ends up in the
    // reply to the client. An exception of another type passes this handler and fails the test.
    try {
        check_nesting(c.json_text);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "JSON nested deeper than 1000 levels is not accepted");
    }
}

// All openings come first and then all closings: nested(2) gives [[]]. With an object opening such
// as {"a": the innermost object has no value, so the result has the right depth but would not
// parse.
std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]") {
    return repeated(open, depth) + repeated(close, depth);
}

// An enclosing bracket adds one level: "[" + nested(999) reaches 1 + 999 = 1000 and passes, while
// nested(1000) inside it reaches 1001 and is refused. In the stray-bracket case, 50 closings come
// before 1001 openings; a counter allowed to go below zero would peak at 951 and let it through.
// The escaped backslash case closes its string before the brackets, so they count, whereas after
// an escaped quote the string is still open and they do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckNestingTest,
    ::testing::Values(
        nesting_case_t{"Empty", "", false}, nesting_case_t{"AThousandArrays", nested(1000), false},
        nesting_case_t{"AThousandAndOneArrays", nested(1001), true},
        // More than a thousand brackets in all, so that the depth is counted:
        // at the limit and one over it.
        nesting_case_t{"AThousandLevelsAmongMoreBrackets", "[" + nested(999) + ",[]]", false},
        nesting_case_t{"AThousandObjectLevelsAmongMoreBrackets",
                       "[{}," + nested(999, "{\"a\":", "}") + "]", false},
        nesting_case_t{"AThousandAndOneObjectLevelsAmongMoreBrackets",
                       "[{}," + nested(1000, "{\"a\":", "}") + "]", true},
        nesting_case_t{"TwoSiblingsAThousandLevelsDeep",
                       "[" + nested(999) + "," + nested(999) + "]", false},
        nesting_case_t{"TwoSiblingsTheSecondAThousandAndOneDeep",
                       "[" + nested(999) + "," + nested(1000) + "]", true},
        nesting_case_t{"AThousandLevelsAfterBracketsInAString",
                       "[\"" + repeated("[", 10) + "\"," + nested(999) + "]", false},
        nesting_case_t{"AThousandAndOneObjects", nested(1001, "{\"a\":", "}"), true},
        nesting_case_t{"ObjectsAndArraysCountAlike", "{\"a\":" + nested(1000) + "}", true},
        nesting_case_t{"UnclosedCountsToo", repeated("[", 1001), true},
        nesting_case_t{"ManySiblingsAreShallow", "[" + repeated("[[]],", 2000) + "[]]", false},
        nesting_case_t{"BracketsInStringsDoNotCount", "[\"" + repeated("[{", 5000) + "\"]", false},
        nesting_case_t{"AnEscapedQuoteDoesNotEndTheString", "[\"\\\"" + repeated("[", 2000) + "\"]",
                       false},
        nesting_case_t{"AnEscapedBackslashDoesEndIt", "[\"\\\\\"" + nested(1000) + "]", true},
        nesting_case_t{"StrayClosingBracketsGiveNothingBack", repeated("]", 50) + nested(1001),
                       true},
        nesting_case_t{"DeepTenMegabytes", nested(5 * 1000 * 1000), true},
        nesting_case_t{"NestedTagsInABatchSave",
                       "{\"embeddings\":[[1]],\"metas\":" + nested(5000) + "}", true}),
    [](const ::testing::TestParamInfo<nesting_case_t>& info) { return info.param.name; });

// A JSON array of `count` copies of `value`.
std::string numbers(size_t count, const std::string& value) {
    std::string out = "[";
    // The comma goes before each copy except the first, so numbers(3, "1") is [1,1,1] and a count
    // of zero gives [].
    for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + value;
    return out + "]";
}

// The JSON library's own wording, compared byte for byte. A library release that rephrases its
// messages breaks the cases that use this text, and the other json.exception cases, without any
// change in the dispatcher.
const std::string kEmptyBodyError =
    "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
    "parsing value - unexpected end of input; expected '[', '{', or a literal";

// Lets the JSON library do the escaping, so the expected text does not depend on error_reply
// itself. dump() throws on invalid UTF-8, so the case with a raw 0xff in its message spells out
// its reply by hand. The closing newline is part of the reply; errors that an endpoint words
// itself are expected without one.
std::string error_line(const std::string& message) {
    return "{\"error\":" + json_t(message).dump() + "}\n";
}

// Every request starts from a store holding the placeholder and an index
// over it, as the service has after start-up.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The store is global to the process, so it is emptied and seeded under its mutex. The
            // inner block releases the lock before the test sends a request.
            mutex_lock lock(db_mutex);
            clear_db();
            init_faiss_db();
        }
        // Both tables are filled, so a request here may be answered by a body handler or by the
        // general path. BatchBodyTest leaves the second table empty on one server to tell the two
        // apart.
        register_endpoints(server_.api_map);
        register_body_handlers(server_.body_handlers);
    }
    // Entries outlive the fixture because the store is global; clearing it keeps one test's saves
    // from shifting the indexes the next one expects.
    void TearDown() override {
        mutex_lock lock(db_mutex);
        clear_db();
    }

    // Calls on_request directly, with no socket involved. Errors also come back with status 200
    // and no extra headers, so a client can tell failure from success by the body alone, and every
    // caller of this helper checks that as well. A failed expectation here is recorded and the
    // reply is still returned.
    std::string request(const std::string& path, const std::string& body) {
        dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 40000, 5100);
        incoming.path = path;
        incoming.body = body;
        dlib::outgoing_things outgoing;
        const std::string reply = server_.on_request(incoming, outgoing);
        EXPECT_EQ(outgoing.http_return, 200);
        EXPECT_TRUE(outgoing.headers.empty());
        return reply;
    }

    // Paths and bodies may name the test's directory as $DIR.
    std::string with_dir(std::string text) const {
        // Each pass searches again from the start and replaces the four characters of $DIR, until
        // none is left. This ends because the directory's path does not itself contain $DIR.
        for (size_t at; (at = text.find("$DIR")) != std::string::npos;) {
            text.replace(at, 4, dir_.path());
        }
        return text;
    }

    // GoogleTest builds a new fixture for each test, so the server's tables and the directory
    // start fresh every time, unlike the global store. The directory goes after TearDown, when the
    // fixture is destroyed.
    web_server server_;
    TempDir dir_;
};

// One request and its whole reply. Path, body and reply all pass through with_dir, so a reply that
// quotes a file name can be written with $DIR too.
struct exchange_t {
    const char* name;
    std::string path;
    std::string body;
    std::string reply;
};

void PrintTo(const exchange_t& c, std::ostream* out) { *out << c.name; }

// DispatchTest is a plain fixture so that TEST_F can use it as well; the parameter is therefore
// mixed in through WithParamInterface.
class DispatchTableTest : public DispatchTest, public ::testing::WithParamInterface<exchange_t> {};

TEST_P(DispatchTableTest, AnswersExactly) {
    const exchange_t& c = GetParam();
    EXPECT_EQ(request(with_dir(c.path), with_dir(c.body)), with_dir(c.reply));
}

// 128 values is the one size the endpoints accept, as the wrong-size replies say.
const std::string kFinite = numbers(128, "0.5");

// An unknown path with an empty body gets the parse error, not "invalid endpoint": the body is
// parsed before the path is looked up. Echo replies list their keys in sorted order, whatever
// order the request had. The placeholder holds index 0, so the first save answers 1, an empty save
// answers 0, and getting index 1 is already past the end. The value 1e39 fits a double but exceeds
// the largest float, about 3.4e38; 127 ones before it make the size right, so the finiteness check
// is what refuses it.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, DispatchTableTest,
    ::testing::Values(
        exchange_t{"EchoObject", "/echo", R"({"a":1})", R"({"a":1,"echoed":true})"},
        exchange_t{"EchoOverwrites", "/echo", R"({"echoed":0,"b":"x"})",
                   R"({"b":"x","echoed":true})"},
        exchange_t{"EchoNull", "/echo", "null", R"({"echoed":true})"},
        exchange_t{"EchoKeepsUtf8", "/echo", " {\"s\":\"caf\xc3\xa9\"}\n",
                   "{\"echoed\":true,\"s\":\"caf\xc3\xa9\"}"},
        exchange_t{"EchoAfterByteOrderMark", "/echo", "\xef\xbb\xbf{}", R"({"echoed":true})"},
        exchange_t{"EchoArray", "/echo", "[1,2]",
                   error_line("[json.exception.type_error.305] cannot use operator[] with a "
                              "string argument with array")},
        exchange_t{"EchoString", "/echo", R"("s")",
                   error_line("[json.exception.type_error.305] cannot use operator[] with a "
                              "string argument with string")},
        exchange_t{"EmptyBody", "/echo", "", error_line(kEmptyBodyError)},
        exchange_t{"TwoValues", "/echo", "{} {}",
                   error_line("[json.exception.parse_error.101] parse error at line 1, column "
                              "4: syntax error while parsing value - unexpected '{'; expected "
                              "end of input")},
        exchange_t{"RawByteInBody", "/echo", "\xff",
                   "{\"error\":\"[json.exception.parse_error.101] parse error at line 1, column "
                   "1: syntax error while parsing value - invalid literal; last read: "
                   "'\xff'\"}\n"},
        exchange_t{"UnknownPath", "/nope", "{}", "invalid endpoint"},
        exchange_t{"UnknownPathEmptyBody", "/nope", "", error_line(kEmptyBodyError)},
        exchange_t{"QueryStringIsPartOfThePath", "/echo?x=1", "{}", "invalid endpoint"},
        exchange_t{"PathCaseMatters", "/ECHO", "{}", "invalid endpoint"},
        exchange_t{"NoTrailingSlashTolerance", "/echo/", "{}", "invalid endpoint"},
        exchange_t{"EmptyPath", "", "{}", "invalid endpoint"},
        exchange_t{"SaveAfterThePlaceholder", "/save_embedding",
                   R"({"embedding":)" + kFinite + R"(,"meta":"ann"})", R"({"index":1})"},
        exchange_t{"SaveNothing", "/save_embedding", "{}", R"({"index":0})"},
        exchange_t{"SaveWrongSize", "/save_embedding", R"({"embedding":)" + numbers(127, "1") + "}",
                   R"({"error":"Invalid embedding dimensions.  Must be 128"})"},
        exchange_t{"SaveValueBeyondFloat", "/save_embedding",
                   R"({"embedding":[)" + repeated("1,", 127) + "1e39]}",
                   R"({"error":"Embedding values must be finite numbers"})"},
        exchange_t{"SaveArrayRequest", "/save_embedding", "[1,2]",
                   R"({"error":"[json.exception.type_error.305] cannot use operator[] with a )"
                   R"(string argument with array"})"},
        exchange_t{"GetPastTheEnd", "/get_embedding", R"({"index":1})",
                   R"({"error":"requested index exceeds db size"})"},
        exchange_t{"GetNegative", "/get_embedding", R"({"index":-1})",
                   R"({"error":"requested index exceeds db size"})"},
        exchange_t{"GetIndexAsString", "/get_embedding", R"({"index":"1"})",
                   error_line("[json.exception.type_error.302] type must be number, but is "
                              "string")},
        exchange_t{"GetWithoutIndex", "/get_embedding", "{}",
                   error_line("[json.exception.type_error.302] type must be number, but is null")},
        exchange_t{"SearchWithoutEmbedding", "/search_embedding", "{}",
                   R"({"error":"[json.exception.type_error.302] type must be array, but is )"
                   R"(null"})"},
        exchange_t{"SearchTooShort", "/search_embedding", R"({"embedding":[1,2,3]})",
                   R"({"error":"Invalid embedding dimensions.  Must be 128"})"},
        exchange_t{"ReindexIgnoresTheRequest", "/reindex", "[1,2]", R"({"message":"ok"})"},
        exchange_t{"ClearIgnoresTheRequest", "/clear_database", "7", R"({"message":"ok"})"},
        exchange_t{"LoadWithoutFilename", "/load_database", "{}",
                   R"({"message":"[json.exception.type_error.302] type must be string, but is )"
                   R"(null"})"},
        exchange_t{"EchoAThousandLevels", "/echo", "{\"a\":" + nested(999) + "}",
                   "{\"a\":" + nested(999) + ",\"echoed\":true}"},
        exchange_t{"EchoMoreLevelsInAString", "/echo", "{\"s\":\"" + repeated("[", 5000) + "\"}",
                   "{\"echoed\":true,\"s\":\"" + repeated("[", 5000) + "\"}"},
        exchange_t{"NestingRefusedBeforeTheHandler", "/save_embedding",
                   "{\"embeddings\":[" + kFinite + "],\"metas\":" + nested(1001) + "}",
                   error_line("JSON nested deeper than 1000 levels is not accepted")},
        exchange_t{"LoadMissingPairQuotesTheName", "/load_database",
                   R"({"filename":"$DIR/no \"such\" pair"})",
                   R"({"error":"both .index and .db files should exist for $DIR/no \"such\" )"
                   R"(pair"})"
                   "\n"}),
    [](const ::testing::TestParamInfo<exchange_t>& info) { return info.param.name; });

// Requests that build on each other, as a client would send them.
TEST_F(DispatchTest, SessionSavesSearchesDumpsAndLoads) {
    // 0.5 and 0.25 are powers of two, exact as floats, so get_embedding can be expected to return
    // the very text that was saved and a matching search to report a distance of exactly 0.0.
    const std::string first = numbers(128, "0.5");
    const std::string second = numbers(128, "0.25");
    const std::string dump = R"({"filename":")" + dir_.path() + R"(/saved"})";

    // Clearing removes the placeholder as well as the index. That is why the dump and the search
    // that follow are refused and the first save gets index 0, where the table's save, made after
    // the placeholder, gets 1.
    EXPECT_EQ(request("/clear_database", "{}"), R"({"message":"ok"})");
    EXPECT_EQ(request("/dump_database", dump),
              error_line("There is no index to save: call /reindex or /load_database first"));
    // A refused dump must not leave a file behind, which a later load could take for half of a
    // saved pair.
    EXPECT_FALSE(fs::exists(dir_.path() + "/saved.index"));
    EXPECT_EQ(request("/search_embedding", R"({"embedding":)" + first + "}"),
              R"({"error":"There is no index to search: call /reindex or /load_database first"})");

    EXPECT_EQ(request("/save_embedding", R"({"embedding":)" + first + R"(,"meta":"ann"})"),
              R"({"index":0})");
    // A batch answers with the index of its last entry: one entry is stored already, so these two
    // take 1 and 2.
    EXPECT_EQ(request("/save_embedding", R"({"embeddings":[)" + second + "," + first +
                                             R"(],"metas":["bob","ann again"]})"),
              R"({"index":2})");
    // Saving did not bring back the index that the clear dropped, so it is built here, before the
    // first search that should succeed.
    EXPECT_EQ(request("/reindex", "{}"), R"({"message":"ok"})");
    // Entries 0 and 2 hold the same vector and are equally near; the lower index is the one
    // expected.
    EXPECT_EQ(request("/search_embedding", R"({"embedding":)" + first + "}"),
              R"({"distance":0.0,"index":0,"meta":"ann"})");
    EXPECT_EQ(request("/get_embedding", R"({"index":1})"),
              R"({"embedding":)" + second + R"(,"meta":"bob"})");

    // Sent in a statement of its own, because the expected text below reads the size of the file
    // this request writes, and C++ does not fix the order in which a call's arguments are
    // evaluated. The reported size is that of the .db file alone.
    const std::string dumped = request("/dump_database", dump);
    EXPECT_EQ(dumped, R"({"filesize":)" + std::to_string(fs::file_size(dir_.path() + "/saved.db")) +
                          R"(,"message":"ok"})");
    // With the store emptied and index 0 shown to be gone, whatever the requests after the load
    // find must have come from the files.
    EXPECT_EQ(request("/clear_database", "null"), R"({"message":"ok"})");
    EXPECT_EQ(request("/get_embedding", R"({"index":0})"),
              R"({"error":"requested index exceeds db size"})");

    EXPECT_EQ(request("/load_database", dump), R"({"message":"ok"})");
    // No /reindex comes between the load and this search, so the load must restore the index along
    // with the entries. The second vector is stored once, so index 1 is the only exact match.
    EXPECT_EQ(request("/search_embedding", R"({"embedding":)" + second + "}"),
              R"({"distance":0.0,"index":1,"meta":"bob"})");
    EXPECT_EQ(request("/get_embedding", R"({"index":2})"),
              R"({"embedding":)" + first + R"(,"meta":"ann again"})");
}

// A batch save read by the body handler must leave everything as the general
// path leaves it: the reply, each line on standard output and standard
// error, and the store, entry by entry. Each case is a run of requests from
// a store holding only the placeholder. The handler takes only bodies above
// largest_simdjson_body: these end in white space to get there.
struct batch_run_t {
    const char* name;
    std::vector<std::pair<std::string, std::string>> requests;  // path, body
};

void PrintTo(const batch_run_t& c, std::ostream* out) { *out << c.name; }

// All that is compared between the two paths. The values and tags are copies, so they outlast the
// clearing of the store at the end of a run.
struct run_outcome_t {
    std::vector<std::string> replies;
    std::string standard_output;
    std::string standard_error;
    embedding_t values;
    std::vector<std::string> tags;
};

run_outcome_t run_on(web_server& server, const batch_run_t& run) {
    {
        // Each run starts by replacing the global store, so the second sees nothing of the first.
        // The block ends before any request is sent.
        mutex_lock lock(db_mutex);
        clear_db();
        // The same placeholder for both runs: rand() as it starts unseeded.
        std::srand(1);
        init_faiss_db();
    }
    run_outcome_t outcome;
    // Capture starts after the placeholder is made, so that only what the requests print is
    // compared. GoogleTest allows one active capture per stream, so both must be collected before
    // the next run begins.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const auto& [path, body] : run.requests) {
        dlib::incoming_things incoming("127.0.0.1", "127.0.0.1", 40000, 5100);
        incoming.path = path;
        incoming.body = body;
        dlib::outgoing_things outgoing;
        outcome.replies.push_back(server.on_request(incoming, outgoing));
    }
    outcome.standard_output = testing::internal::GetCapturedStdout();
    outcome.standard_error = testing::internal::GetCapturedStderr();
    // Held to the end of the function, so that values and tags are copied from the same state and
    // the store is then cleared.
    mutex_lock lock(db_mutex);
    outcome.values = db;
    outcome.tags = dbmeta;
    clear_db();
    return outcome;
}

class BatchBodyTest : public ::testing::TestWithParam<batch_run_t> {};

TEST_P(BatchBodyTest, LeavesWhatTheGeneralPathLeaves) {
    // With its body_handlers left empty, this server sends every request down the general path and
    // supplies the expected outcome.
    web_server general;
    register_endpoints(general.api_map);
    web_server direct;
    register_endpoints(direct.api_map);
    register_body_handlers(direct.body_handlers);

    // The runs share the global store and the process's output streams, so they go one after the
    // other.
    const run_outcome_t expected = run_on(general, GetParam());
    const run_outcome_t got = run_on(direct, GetParam());
    EXPECT_EQ(got.replies, expected.replies);
    EXPECT_EQ(got.standard_output, expected.standard_output);
    EXPECT_EQ(got.standard_error, expected.standard_error);
    EXPECT_EQ(got.values, expected.values);
    EXPECT_EQ(got.tags, expected.tags);
}

// Empty tags leave out the metas key altogether, which is a different request from one with an
// empty list.
std::string batch_of(size_t count, const std::string& tags) {
    std::string rows;
    for (size_t i = 0; i < count; ++i) {
        // Row i repeats the value i + 1/128, for instance 1.0078125 for the second row. The values
        // are exact as floats and differ from row to row, so swapped or duplicated rows show up in
        // the comparison.
        rows += (i ? "," : "") + numbers(128, std::to_string(i) + ".0078125");
    }
    // White space after the closing brace is legal JSON. Adding largest_simdjson_body bytes of it
    // puts the body above that limit however few rows it has.
    return R"({"embeddings":[)" + rows + "]" + (tags.empty() ? "" : R"(,"metas":)" + tags) + "}" +
           std::string(largest_simdjson_body, ' ');
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, BatchBodyTest,
    ::testing::Values(
        batch_run_t{"Tagged", {{"/save_embedding", batch_of(2, R"(["ann","b\u00e9a"])")}}},
        batch_run_t{"Untagged", {{"/save_embedding", batch_of(3, "")}}},
        batch_run_t{"TooFewTags", {{"/save_embedding", batch_of(2, R"(["ann"])")}}},
        batch_run_t{"MoreTagsThanEmbeddings", {{"/save_embedding", batch_of(1, R"(["a","b"])")}}},
        batch_run_t{"WrongSizeKeepsTheEntriesBefore",
                    {{"/save_embedding", R"({"embeddings":[)" + numbers(128, "1") + "," +
                                             numbers(3, "1") + R"(],"metas":["kept","refused"]})" +
                                             std::string(largest_simdjson_body, '\n')}}},
        batch_run_t{"PastTheLimit", {{"/save_embedding", batch_of(60, "")}}},
        batch_run_t{"TagTooLong",
                    {{"/save_embedding",
                      batch_of(1, "[\"" + std::string(max_tag_bytes + 1, 't') + "\"]")}}},
        // Printing an empty store leaves a field width pending on standard
        // output, which the next tags announced take up.
        batch_run_t{"TagsAfterPrintingAnEmptyStore",
                    {{"/clear_database", "{}"},
                     {"/print_database", "{}"},
                     {"/save_embedding", batch_of(2, R"(["x","y"])")}}}),
    [](const ::testing::TestParamInfo<batch_run_t>& info) { return info.param.name; });

}  // namespace
