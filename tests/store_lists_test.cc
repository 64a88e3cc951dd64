// The index's one list read from the store's own entries: what it writes to
// a file, and how it follows the store as entries are saved, deleted and
// loaded.
#include "db/search/store_lists.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <gtest/gtest.h>

#include "db/files/db_files.h"
#include "db/search/nearest_scan.h"
#include "db/store/store.h"
#include "embedding_from.h"
#include "temp_dir.h"

namespace {

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string index_bytes(const faiss::Index& index) {
    faiss::VectorIOWriter writer;
    faiss::write_index(&index, &writer);
    return std::string(writer.data.begin(), writer.data.end());
}

// The file faiss writes for faiss_db's quantizer and the first `count` of
// the store's entries held as a copy, in faiss's own array lists.
std::string bytes_of_a_copy(size_t count) REQUIRES_SHARED(db_mutex) {
    const auto& shared = dynamic_cast<const faiss::IndexIVFFlat&>(*faiss_db);
    faiss::IndexFlatL2 coarse(dynamic_cast<const faiss::IndexFlatL2&>(*shared.quantizer));
    faiss::IndexIVFFlat copy(&coarse, dim, 1, faiss::METRIC_L2);
    copy.is_trained = true;
    std::vector<faiss::Index::idx_t> labels(dbids.begin(), dbids.begin() + count);
    copy.invlists->add_entries(0, count, labels.data(),
                               reinterpret_cast<const uint8_t*>(db.data()));
    copy.ntotal = static_cast<faiss::Index::idx_t>(count);
    return index_bytes(copy);
}

// The entry is found, at distance 0, under its own index.
void expect_found(size_t entry) REQUIRES_SHARED(db_mutex) {
    const embedding_t query = get_item_db(entry);
    const search_result_t found = search_nearest(query.data());
    EXPECT_EQ(found.label, static_cast<int64_t>(entry));
    EXPECT_EQ(found.distance, 0.0f);
}

// Searches read the codes, which describe where the index's vectors are now.
void expect_codes_in_step() REQUIRES_SHARED(db_mutex) {
    scan_target_t target{};
    ASSERT_TRUE(scan_target_of(*faiss_db, target));
    EXPECT_EQ(target.vectors, db.data());
    EXPECT_TRUE(index_codes.describes(target));
}

class StoreListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mutex_lock lock(db_mutex);
        clear_db();
    }
    void TearDown() override {
        mutex_lock lock(db_mutex);
        clear_db();
    }

    static void fill_to(size_t entries) REQUIRES(db_mutex) {
        while (dbsize() < entries) {
            insert_db(embedding_from(static_cast<float>(dbsize())), "e" + std::to_string(dbsize()));
        }
    }

    std::string base() const { return dir_.path() + "/pair"; }

    TempDir dir_;
};

TEST_F(StoreListsTest, ABuiltIndexHoldsNoCopyAndIsWrittenAsFaissWritesOne) {
    mutex_lock lock(db_mutex);
    fill_to(40);
    init_faiss_db();
    const store_lists_t* shared = store_lists_of(*faiss_db);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->vectors(), db.data());
    EXPECT_EQ(bytes_of_a_copy(40), index_bytes(*faiss_db));

    // Every entry deleted: an empty list, which faiss writes in its sparse layout.
    std::vector<int64_t> all(dbids);
    delete_entries_db(all);
    EXPECT_EQ(faiss_db->ntotal, 0);
    EXPECT_EQ(bytes_of_a_copy(0), index_bytes(*faiss_db));
}

TEST_F(StoreListsTest, EntriesSavedAfterARebuildMoveTheStoreAndTheIndexFollows) {
    mutex_lock lock(db_mutex);
    db.shrink_to_fit();  // an earlier store's room would leave nothing to grow into
    fill_to(3);
    init_faiss_db();
    const float* before = db.data();
    fill_to(dblimit + 1);
    ASSERT_NE(db.data(), before) << "the store never grew into a new buffer";
    expect_codes_in_step();
    EXPECT_EQ(faiss_db->ntotal, 3);
    for (size_t entry = 0; entry < 3; ++entry) expect_found(entry);
    // Saved after the rebuild: not searchable.
    const embedding_t later = get_item_db(10);
    EXPECT_EQ(search_nearest(later.data()).label, 2);
}

TEST_F(StoreListsTest, DeletesCloseTheSameGapsInTheIndexAsInTheStore) {
    mutex_lock lock(db_mutex);
    fill_to(10);
    init_faiss_db();
    fill_to(13);
    delete_entries_db({2, 5, 11});
    ASSERT_EQ(dbsize(), 10u);
    EXPECT_EQ(faiss_db->ntotal, 8);
    expect_codes_in_step();
    for (size_t entry = 0; entry < 8; ++entry) expect_found(entry);
    EXPECT_EQ(bytes_of_a_copy(8), index_bytes(*faiss_db));
}

TEST_F(StoreListsTest, ALoadedIndexSharesTheEntriesUnlessItsBytesDiffer) {
    {
        mutex_lock lock(db_mutex);
        fill_to(6);
        init_faiss_db();
    }
    write_db_to_file(base());
    read_db_from_file(base());
    {
        reader_lock lock(db_mutex);
        const store_lists_t* shared = store_lists_of(*faiss_db);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->vectors(), db.data());
        expect_codes_in_step();
        for (size_t entry = 0; entry < 6; ++entry) expect_found(entry);
    }

    // The entries file keeps no sign of a zero and the index file does: that
    // index keeps its own copy, and is saved again byte for byte as read.
    {
        mutex_lock lock(db_mutex);
        clear_db();
        embedding_t negative_zero = embedding_from(1.0f);
        negative_zero[7] = -0.0f;
        insert_db(negative_zero, "signed");
        init_faiss_db();
    }
    write_db_to_file(base());
    const std::string written = read_bytes(base() + ".index");
    read_db_from_file(base());
    {
        reader_lock lock(db_mutex);
        EXPECT_EQ(store_lists_of(*faiss_db), nullptr);
        EXPECT_FALSE(std::signbit(db[7]));
        expect_found(0);
    }
    write_db_to_file(base());
    EXPECT_EQ(read_bytes(base() + ".index"), written);
}

}  // namespace
