// The in-memory store, its limits and the index built over it.
#include "db/store/store.h"
#include "db/search/nearest_scan.h"
#include "embedding_from.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <faiss/Index.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::IsEmpty;

// Exercises the store through its globals: insert_db, the tag functions and delete_entries_db
// change db, dbids and dbmeta, and init_faiss_db builds faiss_db over the entries held at that
// moment. An entry saved later stays out of searches until the next rebuild, while a delete
// reaches the store and the index at once. The fixtures clear the store around each test and hold
// db_mutex throughout; the tests of refused changes compare the store before and after. Several
// tests build a faiss index by hand, to compare it with the rebuilt one or to stand in for a
// loaded one.
const std::string kDimensionMessage = "Invalid embedding dimensions.  Must be 128";
// The refusal comes once dblimit + 1 entries, 51, are held, although the text names 50.
const std::string kLimitMessage = "DB size limit 50 reached! cannot add more embeddings";
const std::string kNonFiniteMessage = "Embedding values must be finite numbers";
// Built from max_tag_bytes so that it follows the limit; at 4096 it reads "The tag holds 4097
// bytes; a tag may hold at most 4096 bytes".
const std::string kTagMessage = "The tag holds " + std::to_string(max_tag_bytes + 1) +
                                " bytes; a tag may hold at most " + std::to_string(max_tag_bytes) +
                                " bytes";

// The three vectors are copied, but the index and its quantizer are kept by address only. A
// replaced index shows up as a change; one altered in place does not, and index_bytes() is needed
// to see that. The pointers are not owned and are of no use after clear_db().
struct snapshot_t {
    embedding_t db;
    std::vector<int64_t> dbids;
    std::vector<std::string> dbmeta;
    faiss::Index* index;
    faiss::IndexFlatL2* quantizer;
};

// The values are given in the order of snapshot_t's fields, so reordering the fields means
// reordering this list.
snapshot_t take_snapshot() { return {db, dbids, dbmeta, faiss_db, quantizer}; }

// The names of the parts of the store that differ from the snapshot, for a
// failure to name them.
std::vector<std::string> changed_since(const snapshot_t& before) {
    const snapshot_t now = take_snapshot();
    std::vector<std::string> changed;
    // Floats are compared by value, and a NaN differs from itself: a store holding one would be
    // reported as changed even if nobody touched it.
    if (now.db != before.db) changed.push_back("db");
    if (now.dbids != before.dbids) changed.push_back("dbids");
    if (now.dbmeta != before.dbmeta) changed.push_back("dbmeta");
    if (now.index != before.index) changed.push_back("faiss_db");
    if (now.quantizer != before.quantizer) changed.push_back("quantizer");
    return changed;
}

// Gives an empty string when the insert goes through, and the entry then stays in the store. An
// exception that is not a std::runtime_error passes through and fails the test.
std::string message_of_insert(const embedding_t& values, const std::string& meta) {
    try {
        insert_db(values, meta);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Every test starts from an empty store with no index and holds db_mutex, as
// every user of the store must.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { clear_db(); }
    void TearDown() override { clear_db(); }

    // Entry n is embedding_from(n) tagged "e" followed by n, so a test can work out any entry from
    // its index. Nothing happens if the store already holds that many; asking for more than 51
    // makes insert_db throw.
    void fill_to(size_t entries) {
        while (dbsize() < entries) {
            insert_db(embedding_from(static_cast<float>(dbsize())), "e" + std::to_string(dbsize()));
        }
    }

    // As a member it is locked before SetUp and released after TearDown, so both run under it. A
    // test on this fixture must not lock db_mutex again; one that wants its own lock uses a plain
    // TEST.
    mutex_lock<checked_shared_mutex> lock_{db_mutex};
};

TEST_F(StoreTest, AdmitsTheFiftyFirstEntryAndRefusesTheFiftySecond) {
    fill_to(50);
    // With the longest tag allowed.
    const std::string last(max_tag_bytes, 't');
    insert_db(embedding_from(50.0f), last);
    ASSERT_EQ(dbsize(), 51u);
    // Indices count from 0, so the fifty-first entry has index 50.
    EXPECT_EQ(dbids.back(), 50);
    EXPECT_EQ(dbmeta.back(), last);

    const snapshot_t before = take_snapshot();
    EXPECT_EQ(message_of_insert(embedding_from(51.0f), "one too many"), kLimitMessage);
    EXPECT_THAT(changed_since(before), IsEmpty());
    EXPECT_EQ(dbsize(), 51u);
}

// One insert that must be refused, with the state of the store it meets and the message expected.
struct refused_insert_t {
    const char* name;
    size_t size;
    float odd_value;  // written at position 0 when size > 0
    bool full_store;
    std::string message;
    // Short enough to pass, so a row meets the tag limit only if it sets this itself.
    size_t tag_bytes = 7;
};

// GoogleTest finds this by the argument's type and prints the row's name in a failure, rather than
// the bytes of the struct.
void PrintTo(const refused_insert_t& c, std::ostream* out) { *out << c.name; }

class RefusedInsertTest : public StoreTest,
                          public ::testing::WithParamInterface<refused_insert_t> {};

// The dimension test comes first, then the value test, then the limit, then
// the tag.
TEST_P(RefusedInsertTest, ThrowsItsMessageAndLeavesTheStoreUnchanged) {
    const refused_insert_t& c = GetParam();
    // 51 entries is full. With 3 there is room left, so the refusal must come from the values or
    // the tag.
    fill_to(c.full_store ? 51 : 3);
    const snapshot_t before = take_snapshot();

    embedding_t values(c.size, 0.25f);
    // The Empty rows have no position 0 to write to.
    if (c.size > 0) values[0] = c.odd_value;
    EXPECT_EQ(message_of_insert(values, std::string(c.tag_bytes, 't')), c.message);
    EXPECT_THAT(changed_since(before), IsEmpty());
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Rows with two faults pin the order of the tests. TagOneByteTooLongWithNaN breaks both the value
// and the tag rule and must get the value message; NaNOnFullStore must get that message before the
// limit is looked at. The names become parts of test names, so they keep to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInsertTest,
    ::testing::Values(refused_insert_t{"Size127", 127, 0.5f, false, kDimensionMessage},
                      refused_insert_t{"Size129", 129, 0.5f, false, kDimensionMessage},
                      refused_insert_t{"Empty", 0, 0.5f, false, kDimensionMessage},
                      refused_insert_t{"Size127OnFullStore", 127, 0.5f, true, kDimensionMessage},
                      refused_insert_t{"Size129OnFullStore", 129, 0.5f, true, kDimensionMessage},
                      refused_insert_t{"EmptyOnFullStore", 0, 0.5f, true, kDimensionMessage},
                      refused_insert_t{"Size127WithNaN", 127, kNaN, false, kDimensionMessage},
                      refused_insert_t{"NaN", 128, kNaN, false, kNonFiniteMessage},
                      refused_insert_t{"PlusInfinity", 128, kInf, false, kNonFiniteMessage},
                      refused_insert_t{"MinusInfinity", 128, -kInf, false, kNonFiniteMessage},
                      refused_insert_t{"NaNOnFullStore", 128, kNaN, true, kNonFiniteMessage},
                      refused_insert_t{"FiniteOnFullStore", 128, 0.5f, true, kLimitMessage},
                      refused_insert_t{"TagOneByteTooLong", 128, 0.5f, false, kTagMessage,
                                       max_tag_bytes + 1},
                      refused_insert_t{"TagOneByteTooLongOnFullStore", 128, 0.5f, true,
                                       kLimitMessage, max_tag_bytes + 1},
                      refused_insert_t{"TagOneByteTooLongWithNaN", 128, kNaN, false,
                                       kNonFiniteMessage, max_tag_bytes + 1}),
    [](const ::testing::TestParamInfo<refused_insert_t>& info) { return info.param.name; });

TEST_F(StoreTest, NonFiniteValueIsRefusedAtAnyPosition) {
    fill_to(2);
    const snapshot_t before = take_snapshot();
    // Position 0 is covered by the table above; these are the second value, one in the middle and
    // the last of 128.
    for (int position : {1, 64, 127}) {
        for (float odd : {kNaN, kInf, -kInf}) {
            embedding_t values = embedding_from(9.0f);
            values[position] = odd;
            EXPECT_EQ(message_of_insert(values, "x"), kNonFiniteMessage)
                << "value " << odd << " at " << position;
        }
    }
    EXPECT_THAT(changed_since(before), IsEmpty());
}

// The pointer carries no length, so the query must hold dim values.
search_result_t search_for(const embedding_t& query) { return search_nearest(query.data()); }

// An index needs at least one vector here, so init_faiss_db puts a random entry with an empty tag
// into an empty store and indexes it as entry 0.
TEST_F(StoreTest, RebuildOfAnEmptyStoreInsertsThePlaceholderFirst) {
    init_faiss_db();
    ASSERT_EQ(dbsize(), 1u);
    EXPECT_EQ(dbids, std::vector<int64_t>{0});
    EXPECT_EQ(dbmeta, std::vector<std::string>{""});
    ASSERT_EQ(db.size(), static_cast<size_t>(dim));
    for (float value : db) {
        EXPECT_GE(value, 0.0f);
        EXPECT_LT(value, 1.0f);
    }
    ASSERT_NE(faiss_db, nullptr);
    EXPECT_NE(quantizer, nullptr);
    EXPECT_EQ(faiss_db->ntotal, 1);

    const search_result_t found = search_for(get_item_db(0));
    EXPECT_EQ(found.label, 0);
    EXPECT_EQ(found.distance, 0.0f);
}

TEST_F(StoreTest, IndexIsStaleUntilTheNextRebuild) {
    init_faiss_db();
    const embedding_t added = embedding_from(3.0f);
    insert_db(added, "new");
    EXPECT_EQ(get_item_db(1), added);
    EXPECT_EQ(get_meta_db(1), "new");

    const search_result_t before_rebuild = search_for(added);
    // The index still covers only the placeholder, so that is the nearest even for a vector the
    // store holds. The positive distance shows that the new entry was not compared.
    EXPECT_EQ(before_rebuild.label, 0);
    EXPECT_GT(before_rebuild.distance, 0.0f);

    init_faiss_db();
    // The store was not empty this time, so no second placeholder is added.
    EXPECT_EQ(dbsize(), 2u);
    const search_result_t after_rebuild = search_for(added);
    EXPECT_EQ(after_rebuild.label, 1);
    EXPECT_EQ(after_rebuild.distance, 0.0f);
}

TEST_F(StoreTest, EqualDistancesGoToTheLowerEntryIndex) {
    const embedding_t twin = embedding_from(2.0f);
    embedding_t plus(dim, 0.0f);
    embedding_t minus(dim, 0.0f);
    // The two differ from the origin in one value, by 1 and by -1, so their squared distances are
    // equal exactly, without rounding. "minus" is saved first and must win.
    plus[5] = 1.0f;
    minus[5] = -1.0f;
    insert_db(embedding_from(7.0f), "far");  // 0
    insert_db(twin, "first twin");           // 1
    insert_db(minus, "minus");               // 2
    insert_db(twin, "second twin");          // 3
    insert_db(plus, "plus");                 // 4
    init_faiss_db();

    const search_result_t identical = search_for(twin);
    EXPECT_EQ(identical.label, 1);
    EXPECT_EQ(identical.distance, 0.0f);

    // The origin is at squared distance 1 from both 2 and 4.
    const search_result_t equidistant = search_for(embedding_t(dim, 0.0f));
    EXPECT_EQ(equidistant.label, 2);
    EXPECT_EQ(equidistant.distance, 1.0f);
}

TEST_F(StoreTest, ClearDropsEverythingAndTheNextRebuildDrawsANewPlaceholder) {
    init_faiss_db();
    const embedding_t first_placeholder = get_item_db(0);

    clear_db();
    EXPECT_EQ(dbsize(), 0u);
    EXPECT_TRUE(db.empty());
    EXPECT_TRUE(dbmeta.empty());
    EXPECT_EQ(faiss_db, nullptr);
    EXPECT_EQ(quantizer, nullptr);

    init_faiss_db();
    ASSERT_EQ(dbsize(), 1u);
    EXPECT_EQ(get_meta_db(0), "");
    // The random draws carry on across clear_db(); a generator started afresh would repeat the
    // first placeholder.
    EXPECT_NE(get_item_db(0), first_placeholder);
    EXPECT_EQ(search_for(get_item_db(0)).label, 0);
    // The one entry held is the nearest to any query, so the label alone proves nothing; the
    // positive distance on the next line shows that the old vector is gone.
    EXPECT_EQ(search_for(first_placeholder).label, 0);
    EXPECT_GT(search_for(first_placeholder).distance, 0.0f);
}

TEST_F(StoreTest, EntriesInsertedAfterClearAreIndexedWithoutAPlaceholder) {
    init_faiss_db();
    clear_db();
    const std::vector<embedding_t> entries = {embedding_from(1.0f), embedding_from(2.0f),
                                              embedding_from(3.0f)};
    for (size_t i = 0; i < entries.size(); ++i) insert_db(entries[i], "t" + std::to_string(i));
    init_faiss_db();

    EXPECT_EQ(dbids, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(dbmeta, (std::vector<std::string>{"t0", "t1", "t2"}));
    ASSERT_NE(faiss_db, nullptr);
    EXPECT_EQ(faiss_db->ntotal, 3);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(get_item_db(i), entries[i]);
        const search_result_t found = search_for(entries[i]);
        EXPECT_EQ(found.label, static_cast<int64_t>(i));
        EXPECT_EQ(found.distance, 0.0f);
    }
}

// A non-finite value can no longer come in through insert_db; one written
// straight into db stands for any way a bad value could reach a rebuild.
TEST_F(StoreTest, FailedRebuildKeepsTheIndexInService) {
    insert_db(embedding_from(1.0f), "a");
    insert_db(embedding_from(2.0f), "b");
    init_faiss_db();
    faiss::Index* const index_before = faiss_db;
    faiss::IndexFlatL2* const quantizer_before = quantizer;

    insert_db(embedding_from(3.0f), "c");
    // Value 7 of entry 2, at 2 * 128 + 7 = 263. Entry 2 was saved after the rebuild, so the index
    // in service does not cover it.
    db[2 * dim + 7] = kNaN;
    EXPECT_THROW(init_faiss_db(), std::exception);

    // The old index is still in place, at the same address and over the same two entries. The
    // store keeps its third entry: a failed rebuild does not undo the insert.
    EXPECT_EQ(faiss_db, index_before);
    EXPECT_EQ(quantizer, quantizer_before);
    EXPECT_EQ(faiss_db->ntotal, 2);
    EXPECT_EQ(dbsize(), 3u);
    const search_result_t found = search_for(embedding_from(2.0f));
    EXPECT_EQ(found.label, 1);
    EXPECT_EQ(found.distance, 0.0f);
}

// Redirects std::cout into a buffer and gives back the stream's buffer and
// every format setting afterwards, whatever the code under test left behind.
class CoutCapture {
public:
    // captured_ must be declared before saved_buffer_, because members are initialised in that
    // order and this initialiser already uses its buffer. saved_format_ has no buffer of its own
    // and serves only to hold format settings.
    CoutCapture() : saved_format_(nullptr), saved_buffer_(std::cout.rdbuf(captured_.rdbuf())) {
        saved_format_.copyfmt(std::cout);
    }
    // The stream gets its own buffer back before captured_ is destroyed; otherwise std::cout would
    // go on writing to a buffer that no longer exists.
    ~CoutCapture() {
        std::cout.rdbuf(saved_buffer_);
        std::cout.copyfmt(saved_format_);
    }
    std::string text() const { return captured_.str(); }
    // Drops the text but leaves std::cout's format alone, so what the code under test did to the
    // format can still be seen.
    void clear() { captured_.str(""); }

private:
    std::ostringstream captured_;
    std::ios saved_format_;
    std::streambuf* saved_buffer_;
};

const std::string kDumpHeader = "\nDB Contents; Each row is an embedding\n";

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Entries to save, the exact text print_db must write for them, and how the next number comes out
// afterwards.
struct print_case_t {
    const char* name;
    std::vector<embedding_t> entries;
    std::string dump;
    std::string half_afterwards;  // std::cout << 0.5 right after the dump
};

void PrintTo(const print_case_t& c, std::ostream* out) { *out << c.name; }

class PrintDbTest : public StoreTest, public ::testing::WithParamInterface<print_case_t> {};

TEST_P(PrintDbTest, WritesTheTableAndLeavesTheFormatSet) {
    const print_case_t& c = GetParam();
    for (const embedding_t& entry : c.entries) insert_db(entry, "tag");

    CoutCapture capture;
    print_db();
    EXPECT_EQ(capture.text(), c.dump);

    capture.clear();
    // The first number takes up a field width still pending. The second shows the precision left
    // set: 0.1234567 to 5 digits is 0.12346.
    std::cout << 0.5 << ' ' << 0.1234567;
    EXPECT_EQ(capture.text(), c.half_afterwards + " 0.12346");
}

// The other 127 values print as a plain "0.5", so that only the first one tests the padding.
embedding_t first_then_halves(float first) {
    embedding_t values(dim, 0.5f);
    values[0] = first;
    return values;
}

// A field width holds for one output, so only the first value of the whole table is padded with
// zeros: 0.5 becomes 0000.5 and 0.25 becomes 000.25. In TwoRows the second row's 0.125 comes out
// bare, and 0.84019 is already seven characters wide.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintDbTest,
    ::testing::Values(
        // With no row to take it, the field width of 6 waits for the next float.
        print_case_t{"Empty", {}, kDumpHeader + "\n", "0000.5"},
        print_case_t{"FirstValueHalf",
                     {first_then_halves(0.5f)},
                     kDumpHeader + "0000.5  " + repeated("0.5  ", 127) + "\n\n",
                     "0.5"},
        print_case_t{"FirstValueWiderThanTheField",
                     {first_then_halves(0.84019f)},
                     kDumpHeader + "0.84019  " + repeated("0.5  ", 127) + "\n\n",
                     "0.5"},
        print_case_t{"TwoRows",
                     {first_then_halves(0.25f), first_then_halves(0.125f)},
                     kDumpHeader + "000.25  " + repeated("0.5  ", 127) + "\n" + "0.125  " +
                         repeated("0.5  ", 127) + "\n\n",
                     "0.5"}),
    [](const ::testing::TestParamInfo<print_case_t>& info) { return info.param.name; });

TEST(RandomEmbedding, HoldsDimValuesInTheHalfOpenUnitInterval) {
    std::vector<float> seen;
    // 2000 draws of 128 values make 256000, enough that missing the lowest or the highest
    // hundredth of the range is practically impossible for an even spread.
    for (int draw = 0; draw < 2000; ++draw) {
        const embedding_t values = get_rand_embedding();
        ASSERT_EQ(values.size(), static_cast<size_t>(dim));
        for (float value : values) {
            ASSERT_GE(value, 0.0f);
            ASSERT_LT(value, 1.0f);
        }
        seen.insert(seen.end(), values.begin(), values.end());
    }
    const auto [low, high] = std::minmax_element(seen.begin(), seen.end());
    EXPECT_LT(*low, 0.01f);
    EXPECT_GT(*high, 0.99f);
}

// The rebuild fills the single list in one step; the index, as its file
// shows, is the one faiss's own add() builds.
TEST(StoreRebuildTest, IndexIsTheOneFaissAddBuilds) {
    // The smallest store, the first with more than one vector, and a full one of 51.
    for (size_t count : {size_t{1}, size_t{2}, size_t{dblimit} + 1}) {
        // Taken anew in each round, since this test has no fixture to hold it.
        mutex_lock lock(db_mutex);
        clear_db();
        for (size_t i = 0; i < count; ++i) insert_db(embedding_from(static_cast<float>(i)), "");
        init_faiss_db();
        faiss::VectorIOWriter rebuilt;
        faiss::write_index(faiss_db, &rebuilt);

        // The index keeps a pointer to coarse and does not own it. Declared first, coarse is
        // destroyed last and outlives its user.
        faiss::IndexFlatL2 coarse(dim);
        faiss::IndexIVFFlat by_add(&coarse, dim, nlist, faiss::METRIC_L2);
        const auto n = static_cast<faiss::Index::idx_t>(count);
        by_add.train(n, db.data());
        by_add.add(n, db.data());
        faiss::VectorIOWriter added;
        faiss::write_index(&by_add, &added);
        EXPECT_TRUE(rebuilt.data == added.data) << count << " entries";
        clear_db();
    }
}

// People: tag counts, re-tagging and deletes.

std::map<std::string, size_t> listed_counts() REQUIRES_SHARED(db_mutex) {
    std::map<std::string, size_t> counts;
    for (const meta_count_t& each : list_metas_db(0, SIZE_MAX)) counts[each.meta] = each.entries;
    return counts;
}

std::map<std::string, size_t> counts_of_tags() REQUIRES_SHARED(db_mutex) {
    std::map<std::string, size_t> counts;
    for (const std::string& meta : dbmeta) ++counts[meta];
    return counts;
}

// The index as faiss would write it to a file, which reveals changes made in place that a
// comparison of pointers misses.
std::vector<uint8_t> index_bytes() REQUIRES_SHARED(db_mutex) {
    faiss::VectorIOWriter bytes;
    faiss::write_index(faiss_db, &bytes);
    return bytes.data;
}

// Entry i of the fixture is embedding_from(i) tagged kTags[i]; the index is
// built over the first five, so the sixth waits for a rebuild.
const std::vector<std::string> kTags = {"", "bob", "alan", "bob", "carl", "bob"};

class PeopleTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Stops one short of the end, leaving the sixth tag to be saved after the rebuild.
        for (size_t i = 0; i + 1 < kTags.size(); ++i) {
            insert_db(embedding_from(static_cast<float>(i)), kTags[i]);
        }
        init_faiss_db();
        insert_db(embedding_from(static_cast<float>(kTags.size() - 1)), kTags.back());
    }

    // The counts and each tag's entry list agree with the tags, and every
    // indexed vector is answered under its own entry's index: a search for
    // the vector of fixture entry `seed` answers the index now holding it,
    // with distance 0.
    void expect_coherent() REQUIRES(db_mutex) {
        EXPECT_EQ(listed_counts(), counts_of_tags());
        EXPECT_EQ(distinct_metas_db(), counts_of_tags().size());
        // Positions are collected by walking the entries upwards, so the store's list for a tag
        // must be in ascending order as well as complete.
        std::map<std::string, tagged_positions_t> positions;
        for (size_t i = 0; i < dbmeta.size(); ++i) {
            positions[dbmeta[i]].push_back(static_cast<uint32_t>(i));
        }
        for (const auto& [tag, expected] : positions) {
            const tagged_positions_t* listed = positions_tagged_db(tag);
            ASSERT_NE(listed, nullptr) << tag;
            EXPECT_EQ(*listed, expected) << tag;
        }
        ASSERT_EQ(db.size(), dbsize() * dim);
        ASSERT_EQ(dbmeta.size(), dbsize());
        // Indices stay dense: after a delete, entry i is again labelled i.
        for (size_t i = 0; i < dbsize(); ++i) EXPECT_EQ(dbids[i], static_cast<int64_t>(i));
    }
};

struct delete_case_t {
    const char* name;
    std::vector<int64_t> indices;
    // The place in this list is the new index, and the value is the old one.
    std::vector<size_t> kept;  // fixture entries left, in order
    // Entries the index still covers; fixture entry 5 is never among them.
    size_t searchable;
};

void PrintTo(const delete_case_t& c, std::ostream* out) { *out << c.name; }

class DeleteEntriesTest : public PeopleTest, public ::testing::WithParamInterface<delete_case_t> {};

TEST_P(DeleteEntriesTest, EntriesLeaveStoreAndIndexAndTheRestMoveDown) {
    const delete_case_t& c = GetParam();
    // An index given twice is deleted and counted once: {4, 1, 4, 2} removes three entries.
    const size_t distinct = std::set<int64_t>(c.indices.begin(), c.indices.end()).size();
    EXPECT_EQ(delete_entries_db(c.indices), distinct);
    expect_coherent();
    // Searches still read the codes, kept in step, not every vector.
    scan_target_t target{};
    ASSERT_TRUE(scan_target_of(*faiss_db, target));
    EXPECT_TRUE(index_codes.describes(target));
    ASSERT_EQ(dbsize(), c.kept.size());
    EXPECT_EQ(searchable_db(), c.searchable);
    // For {4, 1, 4, 2} the kept entries are {0, 3, 5}: what was entry 3 is now entry 1, and a
    // search for its vector must answer 1.
    for (size_t now = 0; now < c.kept.size(); ++now) {
        const size_t was = c.kept[now];
        EXPECT_EQ(get_item_db(now), embedding_from(static_cast<float>(was)));
        EXPECT_EQ(get_meta_db(now), kTags[was]);
        const search_result_t found = search_for(embedding_from(static_cast<float>(was)));
        if (was + 1 < kTags.size()) {
            EXPECT_EQ(found.label, static_cast<int64_t>(now)) << "entry " << was;
            EXPECT_EQ(found.distance, 0.0f);
        } else {
            // The entry saved after the rebuild stays waiting for the next one.
            EXPECT_GT(found.distance, 0.0f);
        }
    }
    for (int64_t gone : c.indices) {
        const search_result_t found = search_for(embedding_from(static_cast<float>(gone)));
        // With every entry deleted the index is empty and the label is negative; otherwise some
        // other entry is nearest, at a distance above 0.
        EXPECT_TRUE(found.label < 0 || found.distance > 0.0f) << "deleted entry " << gone;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteEntriesTest,
    ::testing::Values(delete_case_t{"One", {2}, {0, 1, 3, 4, 5}, 4},
                      delete_case_t{"SeveralUnsortedWithDuplicates", {4, 1, 4, 2}, {0, 3, 5}, 2},
                      delete_case_t{"Placeholder", {0}, {1, 2, 3, 4, 5}, 4},
                      delete_case_t{"LastIndexed", {4}, {0, 1, 2, 3, 5}, 4},
                      delete_case_t{"WaitingForRebuild", {5}, {0, 1, 2, 3, 4}, 5},
                      delete_case_t{"None", {}, {0, 1, 2, 3, 4, 5}, 5},
                      delete_case_t{"Every", {5, 4, 3, 2, 1, 0}, {}, 0}),
    [](const ::testing::TestParamInfo<delete_case_t>& info) { return info.param.name; });

TEST_F(PeopleTest, RefusedChangesLeaveStoreCountsAndIndexAsTheyWere) {
    const snapshot_t before = take_snapshot();
    const auto counts = listed_counts();
    const std::vector<uint8_t> index = index_bytes();
    const std::string too_long(max_tag_bytes + 1, 'x');
    const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
        {"Index 6 names no entry; the store holds 6 entries",
         [] {
             // Index 1 is valid and 6 is not. Entry 1 must still be there afterwards, so a delete
             // is refused whole and not carried out up to the bad index.
             delete_entries_db({1, 6});
         }},
        {"Index -1 names no entry; the store holds 6 entries", [] { delete_entries_db({-1}); }},
        {"Index 6 names no entry; the store holds 6 entries", [] { set_meta_db(6, "x"); }},
        {"The tag holds 4097 bytes; a tag may hold at most 4096 bytes",
         [&] { set_meta_db(1, too_long); }},
        {"No entry is tagged \"dave\"", [] { rename_meta_db("dave", "bob"); }},
        {"The tag holds 4097 bytes; a tag may hold at most 4096 bytes",
         [&] { rename_meta_db("bob", too_long); }},
        {"No entry is tagged \"dave\"", [] { indices_tagged_db("dave"); }},
    };
    for (const auto& [message, change] : refusals) {
        try {
            change();
            // Reached only if the change did not throw.
            ADD_FAILURE() << "not refused: " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_THAT(changed_since(before), IsEmpty()) << message;
        EXPECT_EQ(listed_counts(), counts) << message;
        // Comparing addresses would miss an index altered in place, so its bytes are compared too.
        EXPECT_EQ(index_bytes(), index) << message;
    }
}

TEST_F(PeopleTest, RenameAndSetMetaRetagWithoutTouchingVectorsOrIndex) {
    const embedding_t vectors = db;
    const std::vector<uint8_t> index = index_bytes();

    // Renaming a tag to itself is allowed, reports its three entries and changes nothing.
    EXPECT_EQ(rename_meta_db("bob", "bob"), 3u);
    EXPECT_EQ(rename_meta_db("bob", "robert"), 3u);
    EXPECT_EQ(dbmeta, (std::vector<std::string>{"", "robert", "alan", "robert", "carl", "robert"}));
    expect_coherent();
    // Onto a tag in use: the two merge.
    EXPECT_EQ(rename_meta_db("alan", "robert"), 1u);
    EXPECT_EQ(entries_tagged_db("robert"), 4u);
    EXPECT_EQ(entries_tagged_db("alan"), 0u);
    // The placeholder is an ordinary entry with the empty tag.
    EXPECT_EQ(rename_meta_db("", "nobody"), 1u);
    set_meta_db(3, "carl");
    // Entry 4 is already tagged "carl"; setting the same tag again must not count it twice.
    set_meta_db(4, "carl");
    set_meta_db(0, std::string(max_tag_bytes, 'x'));
    EXPECT_EQ(dbmeta, (std::vector<std::string>{std::string(max_tag_bytes, 'x'), "robert", "robert",
                                                "carl", "carl", "robert"}));
    expect_coherent();
    EXPECT_EQ(indices_tagged_db("robert"), (std::vector<int64_t>{1, 2, 5}));
    EXPECT_EQ(db, vectors);
    EXPECT_EQ(index_bytes(), index);
}

TEST_F(PeopleTest, MetasArePagedInByteOrder) {
    // An accented letter in UTF-8, whose first byte, 0xc3, is above every ASCII letter. In byte
    // order it therefore comes after "carl", not between "carl" and a later plain letter.
    set_meta_db(0, "\xc3\xa9mile");
    const std::vector<std::string> order = {"alan", "bob", "carl", "\xc3\xa9mile"};
    EXPECT_EQ(distinct_metas_db(), order.size());
    // Runs to one past the end and beyond, where the page must be empty and not an error.
    for (size_t offset = 0; offset <= order.size() + 1; ++offset) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{3}, SIZE_MAX}) {
            std::vector<std::string> page;
            for (const meta_count_t& each : list_metas_db(offset, count)) page.push_back(each.meta);
            const size_t first = std::min(offset, order.size());
            // The count is cut to the size before it is added. With offset 3 and SIZE_MAX this is
            // min(4, 3 + 4) = 4; adding SIZE_MAX itself would wrap round to 2.
            const size_t last = std::min(order.size(), first + std::min(count, order.size()));
            EXPECT_EQ(page, std::vector<std::string>(order.begin() + first, order.begin() + last))
                << offset << " " << count;
        }
    }
    EXPECT_EQ(list_metas_db(1, 1).front().entries, 3u);
}

TEST_F(StoreTest, DeletesFreeRoomUnderTheLimitAndClearForgetsTheCounts) {
    fill_to(51);
    init_faiss_db();
    EXPECT_EQ(delete_entries_db({7}), 1u);
    insert_db(embedding_from(99.0f), "after");
    EXPECT_EQ(dbsize(), 51u);
    EXPECT_EQ(listed_counts(), counts_of_tags());
    clear_db();
    EXPECT_EQ(distinct_metas_db(), 0u);
    // Written straight into dbmeta, past the functions that keep the counts, so the counts are out
    // of date until recount_metas_db() runs.
    dbmeta = {"a", "b", "a"};
    recount_metas_db();
    EXPECT_EQ(listed_counts(), (std::map<std::string, size_t>{{"a", 2}, {"b", 1}}));
    dbmeta.clear();
    recount_metas_db();
}

// A loaded index may be flat, or an IVF index over several lists; deletes
// relabel both, and a label that named no entry still names none.
TEST_F(StoreTest, DeletesRelabelEveryKindOfIndexALoadAdmits) {
    // Asks the faiss index directly rather than through search_nearest, so the labels seen are the
    // ones stored in the index itself.
    auto searches = [](faiss::Index& index, float seed) {
        const embedding_t query = embedding_from(seed);
        float distance = 0;
        faiss::Index::idx_t label = -1;
        index.search(1, query.data(), 1, &distance, &label);
        return std::make_pair(label, distance);
    };
    for (int kind = 0; kind < 2; ++kind) {
        clear_db();
        fill_to(6);
        faiss::IndexFlatL2* coarse = nullptr;
        if (kind == 0) {
            auto* flat = new faiss::IndexFlatL2(dim);
            // Only the first five of six entries are indexed; the sixth is one waiting for a
            // rebuild.
            flat->add(5, db.data());
            faiss_db = flat;
        } else {
            coarse = new faiss::IndexFlatL2(dim);
            auto* ivf = new faiss::IndexIVFFlat(coarse, dim, 2, faiss::METRIC_L2);
            ivf->train(6, db.data());
            // Both lists are searched, so the answer does not depend on which list training put a
            // vector in.
            ivf->nprobe = 2;
            // The sixth vector gets the label 9, which no entry of six has.
            const std::vector<faiss::Index::idx_t> labels = {0, 1, 2, 3, 4, 9};
            ivf->add_with_ids(6, db.data(), labels.data());
            faiss_db = ivf;
            quantizer = coarse;
        }
        EXPECT_EQ(delete_entries_db({3, 1}), 2u) << kind;
        // The flat index goes from 5 vectors to 3. The other goes from 6 to 4, counting the one
        // labelled 9.
        EXPECT_EQ(searchable_db(), kind == 0 ? 3u : 4u);
        const std::vector<std::pair<float, faiss::Index::idx_t>> expected = {
            {0.0f, 0}, {2.0f, 1}, {4.0f, 2}};
        for (const auto& [seed, label] : expected) {
            EXPECT_EQ(searches(*faiss_db, seed), std::make_pair(label, 0.0f)) << kind << seed;
        }
        // Labels drop by the number of deleted entries below them: with 1 and 3 gone, 9 becomes 7,
        // still beyond the four entries left.
        if (kind == 1) {
            // The vector labelled 9 named no entry of six, and names none of four.
            EXPECT_EQ(searches(*faiss_db, 5.0f), std::make_pair(faiss::Index::idx_t{7}, 0.0f));
        }
    }
}

// Many queries, within tags, on the built index and on a loaded one whose
// labels are not positions; an index the search cannot read is named.
TEST_F(StoreTest, SearchesOfManyQueriesReadTheTagsOfEveryIndexALoadAdmits) {
    const auto labels_of = [](const std::vector<neighbour_t>& found) {
        std::vector<int64_t> labels;
        for (const neighbour_t& each : found) labels.push_back(each.label);
        return labels;
    };
    // Kind 0 is the built index, kind 1 a hand-made one with a single list, and kind 2 one with
    // two lists, which this search refuses.
    for (int kind = 0; kind < 3; ++kind) {
        clear_db();
        fill_to(6);
        // Entries 1 and 4 now share the tag "e1".
        set_meta_db(4, "e1");
        if (kind == 0) {
            init_faiss_db();
        } else {
            auto* coarse = new faiss::IndexFlatL2(dim);
            auto* ivf = new faiss::IndexIVFFlat(coarse, dim, kind, faiss::METRIC_L2);
            // The index frees coarse along with itself, which is why the global quantizer is not
            // set here.
            ivf->own_fields = true;
            ivf->train(6, db.data());
            ivf->nprobe = kind;
            // Rows in reverse, each labelled by its entry.
            std::vector<float> rows;
            std::vector<faiss::Index::idx_t> labels;
            // Row 0 holds entry 5 and row 5 entry 0, so a row's label is 5 minus its position.
            // Entries 1 and 4 sit in each other's places: a search that took positions for labels
            // would get them the wrong way round.
            for (int i = 5; i >= 0; --i) {
                rows.insert(rows.end(), db.begin() + i * dim, db.begin() + (i + 1) * dim);
                labels.push_back(i);
            }
            ivf->add_with_ids(6, rows.data(), labels.data());
            faiss_db = ivf;
        }
        // A save after the build is not searched.
        insert_db(embedding_from(4.0f), "e1");
        const embedding_t query = embedding_from(3.9f);
        const float* queries[] = {query.data(), query.data()};
        // A tag nobody has adds nothing, and one named twice does not list its entries twice.
        const std::vector<std::string> metas = {"e1", "nobody", "e1"};
        many_search_t search;
        // More than the two entries that match, so the answer is shorter than k.
        search.k = 5;
        search.metas = &metas;
        if (kind == 2) {
            EXPECT_THROW(search_nearest_many(queries, 2, search), std::runtime_error);
            continue;
        }
        const std::vector<std::vector<neighbour_t>> found = search_nearest_many(queries, 2, search);
        ASSERT_EQ(found.size(), 2u);
        // Nearest first: 3.9 is closer to entry 4 than to entry 1.
        EXPECT_EQ(labels_of(found[0]), (std::vector<int64_t>{4, 1})) << kind;
        EXPECT_EQ(found[1][0].distance, found[0][0].distance);
        search.metas = nullptr;
        // Distances are squared sums over 128 values: 128 * 0.1 * 0.1 = 1.28 is within 1.5, while
        // 128 * 0.9 * 0.9 = 103.68 is far outside. No tags are given now, so the distance alone
        // keeps entry 3 out.
        search.max_distance = 1.5;  // entry 4 is 0.1 a value away (1.28), entry 3 0.9
        EXPECT_EQ(labels_of(search_nearest_many(queries, 1, search)[0]), (std::vector<int64_t>{4}))
            << kind;
    }
}

}  // namespace
