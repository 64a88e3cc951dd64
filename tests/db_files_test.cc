// Saving the store and its index as a file pair and restoring them.
#include "db/files/db_files.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <dlib/serialize.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/index_io.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store/store.h"
#include "embedding_from.h"
#include "temp_dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VISTREL_TEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VISTREL_TEST_LSAN 1
#endif
#if defined(VISTREL_TEST_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// faiss::read_index leaks the objects it has built so far when it gives up on
// a damaged file. Allocations made while one of these lives are not reported
// as leaks; it is held only around loads of damaged index files, so that the
// load's own handling of every index it reads stays checked elsewhere.
#if defined(VISTREL_TEST_LSAN)
using damaged_index_reads_t = __lsan::ScopedDisabler;
#else
struct damaged_index_reads_t {
    ~damaged_index_reads_t() {}
};
#endif

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

struct entry_t {
    embedding_t values;
    std::string tag;
};

// Replaces the whole store with these entries and builds the index over the
// first `indexed` of them; the rest are in the store only.
void set_store(const std::vector<entry_t>& entries, size_t indexed) {
    mutex_lock lock(db_mutex);
    clear_db();
    for (size_t i = 0; i < indexed; ++i) insert_db(entries[i].values, entries[i].tag);
    init_faiss_db();
    for (size_t i = indexed; i < entries.size(); ++i) insert_db(entries[i].values, entries[i].tag);
}

search_result_t search_locked(const embedding_t& query) {
    mutex_lock lock(db_mutex);
    return search_nearest(query.data());
}

// Everything a load could disturb, down to the identity of the index object.
struct state_t {
    embedding_t db;
    std::vector<int64_t> dbids;
    std::vector<std::string> dbmeta;
    const faiss::Index* index;
    const faiss::IndexFlatL2* quantizer;
    int64_t label;
    double distance;
};

state_t current_state(const embedding_t& query) {
    mutex_lock lock(db_mutex);
    const search_result_t found = search_nearest(query.data());
    return {db, dbids, dbmeta, faiss_db, quantizer, found.label, found.distance};
}

// The names of the parts of the state that differ, for a failure to name them.
std::vector<std::string> changed_since(const state_t& before, const embedding_t& query) {
    const state_t now = current_state(query);
    std::vector<std::string> changed;
    if (now.db != before.db) changed.push_back("db");
    if (now.dbids != before.dbids) changed.push_back("dbids");
    if (now.dbmeta != before.dbmeta) changed.push_back("dbmeta");
    if (now.index != before.index) changed.push_back("faiss_db");
    if (now.quantizer != before.quantizer) changed.push_back("quantizer");
    if (now.label != before.label) changed.push_back("label found");
    if (now.distance != before.distance) changed.push_back("distance found");
    return changed;
}

// The parts of a loaded store that every user relies on fit together.
void expect_consistent_store() {
    mutex_lock lock(db_mutex);
    ASSERT_NE(faiss_db, nullptr);
    EXPECT_EQ(faiss_db->d, dim);
    EXPECT_LE(static_cast<size_t>(faiss_db->ntotal), dbsize());
    EXPECT_EQ(db.size(), dbsize() * dim);
    EXPECT_EQ(dbmeta.size(), dbsize());
    for (size_t i = 0; i < dbids.size(); ++i) EXPECT_EQ(dbids[i], static_cast<int64_t>(i));
    // A search may refuse an index it cannot use, as long as it only throws.
    const embedding_t query(dim, 0.5f);
    try {
        search_nearest(query.data());
    } catch (const std::exception&) {
    }
}

std::string entries_bytes(const embedding_t& values, const std::vector<int64_t>& ids,
                          const std::vector<std::string>& tags) {
    std::ostringstream out;
    dlib::serialize(values, out);
    dlib::serialize(ids, out);
    dlib::serialize(tags, out);
    return out.str();
}

// An entries file of `count` well-formed entries.
std::string entries_of(size_t count) {
    embedding_t values;
    std::vector<int64_t> ids;
    std::vector<std::string> tags;
    for (size_t i = 0; i < count; ++i) {
        const embedding_t e = embedding_from(static_cast<float>(i));
        values.insert(values.end(), e.begin(), e.end());
        ids.push_back(static_cast<int64_t>(i));
        tags.push_back("tag" + std::to_string(i));
    }
    return entries_bytes(values, ids, tags);
}

// An index file like the ones this system writes (inverted file, one list,
// L2) over `count` vectors of dimension `d`.
// The vectors ivf_index_of indexes.
std::vector<float> ivf_values(size_t count, int d) {
    std::vector<float> values;
    for (size_t i = 0; i < count; ++i) {
        for (int j = 0; j < d; ++j) values.push_back(static_cast<float>(i) + j / 1000.0f);
    }
    return values;
}

std::string ivf_index_of(size_t count, int d, const std::string& scratch_path) {
    faiss::IndexFlatL2 coarse(d);
    faiss::IndexIVFFlat index(&coarse, d, 1, faiss::METRIC_L2);
    const std::vector<float> values = ivf_values(count, d);
    index.train(static_cast<faiss::Index::idx_t>(count), values.data());
    index.add(static_cast<faiss::Index::idx_t>(count), values.data());
    faiss::write_index(&index, scratch_path.c_str());
    return read_bytes(scratch_path);
}

// An index file as ivf_index_of writes, of the given vectors and labels.
std::string ivf_index_labelled(const std::vector<float>& values, const std::vector<int64_t>& labels,
                               const std::string& scratch_path) {
    faiss::IndexFlatL2 coarse(dim);
    faiss::IndexIVFFlat index(&coarse, dim, 1, faiss::METRIC_L2);
    const auto count = static_cast<faiss::Index::idx_t>(labels.size());
    index.train(count, values.data());
    index.add_with_ids(count, values.data(), labels.data());
    faiss::write_index(&index, scratch_path.c_str());
    return read_bytes(scratch_path);
}

std::string flat_index_of(int d, const std::string& scratch_path) {
    faiss::IndexFlatL2 index(d);
    const std::vector<float> one(static_cast<size_t>(d), 0.5f);
    index.add(1, one.data());
    faiss::write_index(&index, scratch_path.c_str());
    return read_bytes(scratch_path);
}

const std::vector<entry_t> kFourEntries = {{embedding_from(1.0f), "alice"},
                                           {embedding_from(2.0f), ""},
                                           {embedding_from(3.0f), "b\xc3\xb6rk \"quoted\"\n"},
                                           {embedding_from(4.0f), "saved after the rebuild"}};

class DbFilesTest : public ::testing::Test {
protected:
    void TearDown() override {
        mutex_lock lock(db_mutex);
        clear_db();
    }

    std::string base(const std::string& name = "pair") const { return dir_.path() + "/" + name; }

    TempDir dir_;
};

TEST_F(DbFilesTest, RoundTripRestoresEntriesAndAnIndexThatAnswersAtOnce) {
    set_store(kFourEntries, 3);
    const unsigned long size = write_db_to_file(base());
    EXPECT_EQ(size, fs::file_size(base() + ".db"));

    set_store({{embedding_from(9.0f), "other"}}, 1);
    read_db_from_file(base());

    {
        mutex_lock lock(db_mutex);
        ASSERT_EQ(dbsize(), kFourEntries.size());
        EXPECT_EQ(dbids, (std::vector<int64_t>{0, 1, 2, 3}));
        for (size_t i = 0; i < kFourEntries.size(); ++i) {
            EXPECT_EQ(get_item_db(i), kFourEntries[i].values);
            EXPECT_EQ(get_meta_db(i), kFourEntries[i].tag);
        }
        EXPECT_EQ(quantizer, nullptr);
        ASSERT_NE(faiss_db, nullptr);
        EXPECT_EQ(faiss_db->ntotal, 3);
    }
    for (int64_t i = 0; i < 3; ++i) {
        const search_result_t found = search_locked(kFourEntries[static_cast<size_t>(i)].values);
        EXPECT_EQ(found.label, i);
        EXPECT_EQ(found.distance, 0.0f);
    }
    // Saved after the last rebuild: in the entries file, not in the index.
    EXPECT_EQ(search_locked(kFourEntries[3].values).label, 2);
}

struct decoded_t {
    std::vector<float> db;
    std::vector<int64_t> dbids;
    std::vector<std::string> dbmeta;
    bool nothing_after;
};

decoded_t decode_entries_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    decoded_t decoded;
    dlib::deserialize(decoded.db, in);
    dlib::deserialize(decoded.dbids, in);
    dlib::deserialize(decoded.dbmeta, in);
    decoded.nothing_after = in.peek() == std::char_traits<char>::eof();
    return decoded;
}

TEST_F(DbFilesTest, EntriesFileIsExactlyThreeDlibVectorsAndWritingAgainReplacesIt) {
    embedding_t placeholder;
    {
        mutex_lock lock(db_mutex);
        clear_db();
        init_faiss_db();
        placeholder = db;
    }
    const unsigned long first_size = write_db_to_file(base());
    EXPECT_EQ(first_size, fs::file_size(base() + ".db"));
    const decoded_t first = decode_entries_file(base() + ".db");
    EXPECT_EQ(first.db, placeholder);
    EXPECT_EQ(first.dbids, std::vector<int64_t>{0});
    EXPECT_EQ(first.dbmeta, std::vector<std::string>{""});
    EXPECT_TRUE(first.nothing_after);

    set_store(kFourEntries, 4);
    const unsigned long second_size = write_db_to_file(base());
    EXPECT_EQ(second_size, fs::file_size(base() + ".db"));
    EXPECT_GT(second_size, first_size);
    const decoded_t second = decode_entries_file(base() + ".db");
    EXPECT_EQ(second.db.size(), 4u * dim);
    EXPECT_EQ(second.dbids, (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(second.dbmeta[2], kFourEntries[2].tag);
    EXPECT_TRUE(second.nothing_after);
    EXPECT_EQ(dir_.names(), (std::set<std::string>{"pair.db", "pair.index"}));

    std::unique_ptr<faiss::Index> index(faiss::read_index((base() + ".index").c_str()));
    EXPECT_EQ(index->ntotal, 4);
}

// The entries file is written and read without dlib's streams: every kind of
// float (subnormal, the extremes, -0, values whose mantissa ends in zero
// bytes) and id must come out as dlib writes and reads them.
TEST_F(DbFilesTest, EntriesFileMatchesDlibForEveryKindOfValue) {
    embedding_t values = {0.0f,     -0.0f,          1.0f,        -1.0f,      0.5f,
                          3.0e38f,  -3.4028235e38f, 1e-45f,      -1e-45f,    1.1e-38f,
                          1.2e-38f, 256.0f,         65536.0f,    1.5f,       -2.75f,
                          0.1f,     1e-20f,         16777215.0f, 16777216.0f};
    std::mt19937 bits(7);
    while (values.size() % dim != 0 || values.size() < 8u * dim) {
        const uint32_t word = bits();
        float value;
        std::memcpy(&value, &word, sizeof value);
        if (std::isfinite(value)) values.push_back(value);
    }
    const size_t count = values.size() / dim;
    {
        mutex_lock lock(db_mutex);
        clear_db();
        for (size_t i = 0; i < count; ++i) {
            insert_db(embedding_t(values.begin() + static_cast<std::ptrdiff_t>(i * dim),
                                  values.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim)),
                      std::string(i * 300, 'a' + static_cast<char>(i)));
        }
        init_faiss_db();
        values = db;
    }
    write_db_to_file(base());
    std::vector<int64_t> ids(count);
    std::vector<std::string> tags;
    for (size_t i = 0; i < count; ++i) {
        ids[i] = static_cast<int64_t>(i);
        tags.push_back(std::string(i * 300, 'a' + static_cast<char>(i)));
    }
    EXPECT_EQ(read_bytes(base() + ".db"), entries_bytes(values, ids, tags));

    const decoded_t by_dlib = decode_entries_file(base() + ".db");
    read_db_from_file(base());
    mutex_lock lock(db_mutex);
    ASSERT_EQ(db.size(), by_dlib.db.size());
    EXPECT_EQ(std::memcmp(db.data(), by_dlib.db.data(), db.size() * sizeof(float)), 0);
    EXPECT_EQ(dbmeta, tags);
}

TEST_F(DbFilesTest, WritingWithoutAnIndexCreatesNothing) {
    {
        mutex_lock lock(db_mutex);
        clear_db();
    }
    EXPECT_THROW(write_db_to_file(base()), std::runtime_error);
    EXPECT_TRUE(dir_.names().empty());
}

TEST_F(DbFilesTest, WritingWithoutAnIndexLeavesAnOlderPairByteIdentical) {
    set_store(kFourEntries, 4);
    write_db_to_file(base());
    const std::string old_index = read_bytes(base() + ".index");
    const std::string old_entries = read_bytes(base() + ".db");
    {
        mutex_lock lock(db_mutex);
        clear_db();
        insert_db(embedding_from(7.0f), "not indexed");
    }

    EXPECT_THROW(write_db_to_file(base()), std::runtime_error);
    EXPECT_EQ(read_bytes(base() + ".index"), old_index);
    EXPECT_EQ(read_bytes(base() + ".db"), old_entries);
    EXPECT_EQ(dir_.names(), (std::set<std::string>{"pair.db", "pair.index"}));
}

TEST_F(DbFilesTest, WritingIntoAMissingDirectoryCreatesNothing) {
    set_store(kFourEntries, 4);
    EXPECT_THROW(write_db_to_file(base("missing/pair")), std::system_error);
    EXPECT_TRUE(dir_.names().empty());
}

// The store every refused load must leave exactly as it was: built by a
// rebuild, so that the index and its quantizer are both in place.
class RefusedLoadTest : public DbFilesTest {
protected:
    void SetUp() override {
        set_store({{embedding_from(5.0f), "live a"}, {embedding_from(6.0f), "live b"}}, 2);
        write_db_to_file(base("live"));
        before_ = current_state(query_);
    }

    // After a load that was allowed to succeed; reading a pair trains nothing.
    void restore_live_store() {
        read_db_from_file(base("live"));
        before_ = current_state(query_);
    }

    void expect_refused(const std::string& index_bytes, const std::string& entries_bytes,
                        const std::string& what) {
        write_bytes(base() + ".index", index_bytes);
        write_bytes(base() + ".db", entries_bytes);
        expect_refused_as_is(what);
    }

    void expect_refused_as_is(const std::string& what) {
        bool refused = false;
        try {
            read_db_from_file(base());
        } catch (const std::exception&) {
            refused = true;
        }
        EXPECT_TRUE(refused) << what;
        EXPECT_THAT(changed_since(before_, query_), IsEmpty()) << what;
    }

    const embedding_t query_ = embedding_from(6.0f);
    state_t before_;
};

// Reads of one file fail from an offset on: a disk that gives up half-way.
class failing_reads_of : public file_system_wrapper {
public:
    failing_reads_of(const std::string& path, uint64_t from)
        : file_system_wrapper(posix_file_system()), path_(path), from_(from) {}

    std::error_code open_for_reading(const std::string& path, int& fd) override {
        const std::error_code error = file_system_wrapper::open_for_reading(path, fd);
        if (!error && path == path_) fd_ = fd;
        return error;
    }
    std::error_code read_at(int fd, uint64_t offset, char* data, size_t size,
                            size_t& got) override {
        if (fd == fd_ && offset + size > from_) return std::make_error_code(std::errc::io_error);
        return file_system_wrapper::read_at(fd, offset, data, size, got);
    }

private:
    const std::string path_;
    const uint64_t from_;
    int fd_ = -1;
};

TEST_F(RefusedLoadTest, AReadThatFailsAnywhereInTheIndexFileChangesNothing) {
    // Large enough that its vectors and labels are read by faiss alone, after
    // the checks have read its first block; refused in the end for its size.
    write_bytes(base() + ".index", ivf_index_of(200, dim, base("scratch.index")));
    write_bytes(base() + ".db", entries_of(1));
    const auto size = static_cast<uint64_t>(fs::file_size(base() + ".index"));
    // In the header, the quantizer, the vectors the checks read and those they
    // skip, the labels, the last byte.
    for (const uint64_t from :
         {uint64_t{0}, uint64_t{40}, size / 3, size - 2000, size - 20, size - 1}) {
        failing_reads_of files(base() + ".index", from);
        try {
            read_db_from_file(base(), files);
            ADD_FAILURE() << from << ": loaded";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr("Unable to read " + base() + ".index")) << from;
        }
        EXPECT_THAT(changed_since(before_, query_), IsEmpty()) << from;
    }
}

TEST_F(RefusedLoadTest, MissingFileNamesTheBaseName) {
    const std::string expected = "both .index and .db files should exist for " + base();
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"neither file", [] {}},
        {"only the index file", [&] { write_bytes(base() + ".index", "x"); }},
        {"only the entries file", [&] { write_bytes(base() + ".db", entries_of(1)); }},
        {"index path is a directory",
         [&] {
             fs::create_directory(base() + ".index");
             write_bytes(base() + ".db", entries_of(1));
         }},
    };
    for (const auto& [name, make_files] : cases) {
        fs::remove_all(base() + ".index");
        fs::remove_all(base() + ".db");
        make_files();
        try {
            read_db_from_file(base());
            ADD_FAILURE() << name << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected) << name;
        }
        EXPECT_THAT(changed_since(before_, query_), IsEmpty()) << name;
    }
}

class CorruptPairTest : public RefusedLoadTest {
protected:
    void SetUp() override {
        set_store(kFourEntries, 3);
        write_db_to_file(base("good"));
        good_index_ = read_bytes(base("good") + ".index");
        good_entries_ = read_bytes(base("good") + ".db");
        RefusedLoadTest::SetUp();
    }

    // Loads the good pair with the byte at each offset of one file flipped in
    // turn. Each load either refuses and changes nothing, or gives a store
    // whose parts fit together. Returns how many were refused.
    int load_each_flip(bool flip_index) {
        const std::string& good = flip_index ? good_index_ : good_entries_;
        const char* which = flip_index ? ".index" : ".db";
        int refusals = 0;
        for (size_t at = 0; at < good.size(); ++at) {
            std::string flipped = good;
            flipped[at] = static_cast<char>(flipped[at] ^ 0xFF);
            write_bytes(base() + ".index", flip_index ? flipped : good_index_);
            write_bytes(base() + ".db", flip_index ? good_entries_ : flipped);
            try {
                read_db_from_file(base());
            } catch (const std::exception&) {
                ++refusals;
                EXPECT_THAT(changed_since(before_, query_), IsEmpty())
                    << which << " flipped at " << at;
                continue;
            }
            expect_consistent_store();
            restore_live_store();
        }
        return refusals;
    }

    std::string good_index_;
    std::string good_entries_;
};

// Every cut near either end, where the headers, counts and the last tags
// are, and every fifth one in between.
std::vector<size_t> cuts_of(size_t size) {
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < size; ++cut) {
        if (cut < 160 || cut + 64 >= size || cut % 5 == 0) cuts.push_back(cut);
    }
    return cuts;
}

TEST_F(CorruptPairTest, TruncatedFileIsRefused) {
    for (size_t cut : cuts_of(good_entries_.size())) {
        expect_refused(good_index_, good_entries_.substr(0, cut),
                       ".db cut at " + std::to_string(cut));
    }
    const damaged_index_reads_t damaged_index_reads;
    for (size_t cut : cuts_of(good_index_.size())) {
        expect_refused(good_index_.substr(0, cut), good_entries_,
                       ".index cut at " + std::to_string(cut));
    }
}

// The files carry no checksum, so a flipped byte inside a stored value is a
// valid pair with another value. Whatever the flip, a load either refuses
// and changes nothing, or gives a store whose parts fit together.
TEST_F(CorruptPairTest, FlippedEntriesByteIsRefusedOrLoadsAConsistentStore) {
    // Every length prefix is among the flipped bytes.
    EXPECT_GT(load_each_flip(false), 0);
}

TEST_F(CorruptPairTest, FlippedIndexByteIsRefusedOrLoadsAConsistentStore) {
    ASSERT_EQ(good_index_.substr(0, 4), "IwFl");
    // Every byte, the length fields included: faiss would size buffers from a
    // flipped length before reading what it announces (tens of gigabytes), and
    // a flipped metric or quantizer count would load an index whose first
    // search aborts the process. Each must be refused or load consistently.
    const damaged_index_reads_t damaged_index_reads;
    EXPECT_GT(load_each_flip(true), 0);
}

std::string compact(uint64_t value) {
    std::ostringstream out;
    dlib::serialize(value, out);
    return out.str();
}

TEST_F(CorruptPairTest, EntriesFileThatIsNotThreeWholeVectorsIsRefused) {
    const std::string one_entry_index = ivf_index_of(1, dim, base("scratch.index"));
    const embedding_t values = embedding_from(1.0f);
    std::ostringstream two_objects;
    dlib::serialize(values, two_objects);
    dlib::serialize(std::vector<int64_t>{0}, two_objects);
    std::ostringstream db_only;
    dlib::serialize(values, db_only);

    const std::string huge = compact(uint64_t{1} << 62);
    std::ostringstream values_and_ids;
    dlib::serialize(values, values_and_ids);
    dlib::serialize(std::vector<int64_t>{0}, values_and_ids);

    std::ostringstream wrong_types;  // strings where the floats belong
    dlib::serialize(std::vector<std::string>{"a", "b"}, wrong_types);
    dlib::serialize(std::vector<int64_t>{0}, wrong_types);
    dlib::serialize(std::vector<std::string>{""}, wrong_types);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"garbage", std::string(300, '\x7f')},
        {"only db", db_only.str()},
        {"two objects", two_objects.str()},
        {"other types", wrong_types.str()},
        {"huge float count", huge},
        {"huge float count with data", huge + entries_of(1)},
        {"huge id count", db_only.str() + huge + compact(0)},
        {"huge tag count", values_and_ids.str() + huge},
        {"huge tag length", values_and_ids.str() + compact(1) + huge + "abc"},
        {"float count one past the data", compact(dim + 1) + db_only.str().substr(2)},
    };
    for (const auto& [name, entries] : cases) {
        expect_refused(one_entry_index, entries, name);
    }

    write_bytes(base() + ".index", one_entry_index);
    write_bytes(base() + ".db", two_objects.str());
    try {
        read_db_from_file(base());
        ADD_FAILURE() << "two objects: loaded";
    } catch (const dlib::serialization_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("third"));
    }
}

struct mismatch_t {
    const char* name;
    std::function<std::string(const std::string& scratch)> index;
    embedding_t values;
    std::vector<int64_t> ids;
    std::vector<std::string> tags;
    const char* names_what;  // a word of the message
};

embedding_t floats(size_t count) { return embedding_t(count, 0.5f); }

embedding_t with_value_at(embedding_t values, size_t at, float value) {
    values[at] = value;
    return values;
}

TEST_F(RefusedLoadTest, PairWhosePartsDisagreeIsRefused) {
    const auto ivf = [](size_t count) {
        return [count](const std::string& scratch) { return ivf_index_of(count, dim, scratch); };
    };
    const std::vector<mismatch_t> cases = {
        {"index of dimension 64",
         [](const std::string& s) { return flat_index_of(64, s); },
         floats(dim),
         {0},
         {""},
         "dimension"},
        {"index of dimension 64, inverted file",
         [](const std::string& s) { return ivf_index_of(1, 64, s); },
         floats(dim),
         {0},
         {""},
         "dimension"},
        {"index with more vectors than entries",
         ivf(4),
         floats(3 * dim),
         {0, 1, 2},
         {"a", "b", "c"},
         "vectors"},
        {"db shorter than 128 x ids", ivf(1), floats(dim - 1), {0}, {""}, "floats"},
        {"db longer than 128 x ids", ivf(1), floats(2 * dim), {0}, {""}, "floats"},
        {"db for two entries, one id", ivf(1), floats(2 * dim), {0}, {"a", "b"}, "floats"},
        {"more ids than tags", ivf(2), floats(2 * dim), {0, 1}, {"a"}, "tags"},
        {"more tags than ids", ivf(1), floats(dim), {0}, {"a", "b"}, "tags"},
        {"ids skip one", ivf(2), floats(2 * dim), {0, 2}, {"a", "b"}, "position"},
        {"ids start at one", ivf(2), floats(2 * dim), {1, 2}, {"a", "b"}, "position"},
        {"ids repeat", ivf(2), floats(2 * dim), {0, 0}, {"a", "b"}, "position"},
        {"ids negative", ivf(1), floats(dim), {-1}, {"a"}, "position"},
        // Entry 1's row copied over entry 2's, both labelled 1: every row
        // matches the entry it names, and a search for entry 2 would answer 1.
        {"index names one label twice",
         [](const std::string& s) {
             std::vector<float> rows = ivf_values(2, dim);
             rows.insert(rows.end(), rows.begin() + dim, rows.end());
             return ivf_index_labelled(rows, {0, 1, 1}, s);
         },
         ivf_values(3, dim),
         {0, 1, 2},
         {"placeholder", "alice", "carol"},
         "twice"},
        {"an infinite value",
         ivf(1),
         with_value_at(floats(dim), 5, INFINITY),
         {0},
         {"a"},
         "finite"},
        {"a NaN value", ivf(1), with_value_at(floats(dim), 0, NAN), {0}, {"a"}, "finite"},
        {"a tag that is not UTF-8", ivf(1), floats(dim), {0}, {"caf\xe9"}, "UTF-8"},
        {"a tag with an encoded surrogate", ivf(1), floats(dim), {0}, {"\xed\xa0\x80"}, "UTF-8"},
        {"a tag with an overlong slash", ivf(1), floats(dim), {0}, {"\xc0\xaf"}, "UTF-8"},
        {"a tag cut inside a character",
         ivf(2),
         floats(2 * dim),
         {0, 1},
         {"ok", "\xe2\x82"},
         "position 1"},
        {"index of other vectors", ivf(2), floats(2 * dim), {0, 1}, {"a", "b"}, "belong together"},
        {"index of the entries' vectors but one value",
         ivf(2),
         with_value_at(ivf_values(2, dim), dim + 5, 7.0f),
         {0, 1},
         {"a", "b"},
         "belong together"},
    };
    for (const mismatch_t& c : cases) {
        write_bytes(base() + ".index", c.index(base("scratch.index")));
        write_bytes(base() + ".db", entries_bytes(c.values, c.ids, c.tags));
        try {
            read_db_from_file(base());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.names_what)) << c.name;
        }
        EXPECT_THAT(changed_since(before_, query_), IsEmpty()) << c.name;
    }

    // The same way of building a pair gives one that loads when its parts fit.
    write_bytes(base() + ".index", ivf_index_of(2, dim, base("scratch.index")));
    write_bytes(base() + ".db", entries_bytes(ivf_values(3, dim), {0, 1, 2}, {"a", "b", "c"}));
    read_db_from_file(base());
    mutex_lock lock(db_mutex);
    EXPECT_EQ(dbsize(), 3u);
    EXPECT_EQ(faiss_db->ntotal, 2);
}

// A pair as a build of a larger limit writes it: the placeholder and dblimit
// more entries load whole, one more is refused with the limit.
TEST_F(DbFilesTest, PairAboveTheStoreLimitIsRefused) {
    size_t before = 0;
    {
        reader_lock lock(db_mutex);
        before = dbsize();
    }
    for (const size_t count : {size_t{dblimit} + 2, size_t{dblimit} + 1}) {
        write_bytes(base() + ".index", ivf_index_of(count, dim, base("scratch.index")));
        embedding_t values;
        std::vector<int64_t> ids;
        std::vector<std::string> tags;
        for (size_t i = 0; i < count; ++i) {
            for (int j = 0; j < dim; ++j) values.push_back(static_cast<float>(i) + j / 1000.0f);
            ids.push_back(static_cast<int64_t>(i));
            tags.push_back("t" + std::to_string(i));
        }
        write_bytes(base() + ".db", entries_bytes(values, ids, tags));

        if (count > size_t{dblimit} + 1) {
            try {
                read_db_from_file(base());
                ADD_FAILURE() << count << " entries loaded";
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), HasSubstr("holds " + std::to_string(count) + " entries"));
                EXPECT_THAT(e.what(), HasSubstr("DB size limit " + std::to_string(dblimit)));
            }
            reader_lock lock(db_mutex);
            EXPECT_EQ(dbsize(), before);
            continue;
        }
        read_db_from_file(base());
        const embedding_t last(values.end() - dim, values.end());
        const search_result_t found = search_locked(last);
        EXPECT_EQ(found.label, static_cast<int64_t>(count - 1));
        EXPECT_EQ(found.distance, 0.0f);
        mutex_lock lock(db_mutex);
        EXPECT_EQ(dbsize(), count);
        EXPECT_THROW(insert_db(embedding_from(1.0f), "over"), std::runtime_error);
        EXPECT_EQ(dbsize(), count);
    }
}

}  // namespace
