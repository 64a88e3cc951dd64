#include "db/store.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <numeric>
#include <sstream>
#include <system_error>
#include <thread>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/invlists/InvertedLists.h>

#include "db/nearest_scan.h"
#include "db/shared_scan.h"
#include "util/huge_pages.h"

const int dim = 128;
#ifndef VISTREL_DBLIMIT
#error "VISTREL_DBLIMIT (the build's store limit) must be defined"
#endif
const unsigned int dblimit = VISTREL_DBLIMIT;
const int nlist = 1;

embedding_t db;
std::vector<int64_t> dbids;
std::vector<std::string> dbmeta;

faiss::IndexFlatL2* quantizer = nullptr;
faiss::Index* faiss_db = nullptr;
scan_codes_t index_codes;

checked_shared_mutex db_mutex;
checked_mutex console_mutex;

namespace {

// Each request runs on a new connection thread, and OpenMP would build (and
// then spin) a fresh thread team for every one of them. Over at most 51
// vectors a single thread is faster, so faiss is kept to the calling thread.
void keep_faiss_on_calling_thread() { omp_set_num_threads(1); }

void destroy_index() REQUIRES(db_mutex) {
    delete faiss_db;
    faiss_db = nullptr;
    delete quantizer;
    quantizer = nullptr;
    index_codes.clear();
}

// Grows db as std::vector would, but into memory that asked for huge pages
// before the old entries are copied in: a store of a million entries is
// half a gigabyte, and on a virtual machine the first touch of each 4 KiB
// page costs more than the bytes copied into it.
void make_room_for_one_more() REQUIRES(db_mutex) {
    if (db.size() + dim <= db.capacity()) return;
    embedding_t grown;
    grown.reserve(std::max(2 * db.capacity(), db.size() + dim));
    advise_huge_pages(grown.data(), grown.capacity() * sizeof(float));
    grown.insert(grown.end(), db.begin(), db.end());
    db.swap(grown);
}

// Joins a thread, if it runs, when the scope ends: an exception must not
// leave it running.
struct joined_on_exit_t {
    std::thread& thread;
    joined_on_exit_t(const joined_on_exit_t&) = delete;
    joined_on_exit_t& operator=(const joined_on_exit_t&) = delete;
    ~joined_on_exit_t() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

void eAssert(bool expr, std::string err_msg) {
    if (!expr) throw std::runtime_error(err_msg);
}

size_t dbsize() { return dbids.size(); }

void insert_db(embedding_t vector, std::string meta) {
    eAssert(vector.size() == static_cast<size_t>(dim),
            "Invalid embedding dimensions.  Must be " + std::to_string(dim));
    // One NaN or infinity would make every later index build fail.
    bool all_finite = true;
    for (float value : vector) all_finite = all_finite && std::isfinite(value);
    eAssert(all_finite, "Embedding values must be finite numbers");
    eAssert(dblimit >= dbsize(),
            "DB size limit " + std::to_string(dblimit) + " reached! cannot add more embeddings");
    eAssert(meta.size() <= max_tag_bytes, "The tag holds " + std::to_string(meta.size()) +
                                              " bytes; a tag may hold at most " +
                                              std::to_string(max_tag_bytes) + " bytes");
    make_room_for_one_more();
    dbids.push_back(static_cast<int64_t>(dbsize()));
    dbmeta.push_back(std::move(meta));
    db.insert(db.end(), vector.begin(), vector.end());
}

embedding_t get_item_db(unsigned long index) {
    auto first = db.begin() + static_cast<std::ptrdiff_t>(index * dim);
    return embedding_t(first, first + dim);
}

std::string get_meta_db(unsigned long index) { return dbmeta[index]; }

void clear_db() {
    destroy_index();
    db.clear();
    dbids.clear();
    dbmeta.clear();
}

embedding_t get_rand_embedding() {
    // 2^31 + 256: the smallest float above every rand() value converted to
    // float, so no value reaches 1.
    const float max_val = 2147483904.0f;
    embedding_t values(dim);
    for (float& value : values) value = static_cast<float>(rand()) / max_val;
    return values;
}

db_table_t format_db() {
    std::ostringstream out;
    out << "\nDB Contents; Each row is an embedding\n";
    out.fill('0');
    out.width(6);
    out.precision(5);
    for (size_t i = 0; i < dbsize(); ++i) {
        for (int j = 0; j < dim; ++j) {
            out << static_cast<double>(db[i * dim + j]) << "  ";
        }
        out << '\n';
    }
    // Unformatted: with no rows the field width stays pending, as it does on
    // standard output.
    out.put('\n');
    return {out.str(), dbsize() > 0};
}

void print_db_table(const db_table_t& table) {
    std::cout.write(table.text.data(), static_cast<std::streamsize>(table.text.size()));
    std::cout.fill('0');
    std::cout.precision(5);
    // The width is spent on the first float of the first row, if there is one.
    std::cout.width(table.has_rows ? 0 : 6);
    std::cout.flush();
}

void print_db() { print_db_table(format_db()); }

void init_faiss_db() {
    keep_faiss_on_calling_thread();
    if (dbsize() == 0) insert_db(get_rand_embedding(), "");

    // The codes are computed from the store's vectors, which the index is
    // a copy of, on a thread of their own while the index is built.
    const scan_target_t store_vectors{db.data(), nullptr, dbsize(), static_cast<size_t>(dim)};
    scan_codes_t codes;
    std::exception_ptr coding_failed;
    std::thread coder;
    try {
        coder = std::thread([&codes, &coding_failed, store_vectors] {
            try {
                codes.build(store_vectors);
            } catch (...) {
                coding_failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the codes are built afterwards.
    }
    const joined_on_exit_t join_coder{coder};

    auto new_quantizer = std::make_unique<faiss::IndexFlatL2>(dim);
    auto new_index =
        std::make_unique<faiss::IndexIVFFlat>(new_quantizer.get(), dim, nlist, faiss::METRIC_L2);
    const auto n = static_cast<faiss::Index::idx_t>(dbsize());
    new_index->train(n, db.data());
    if (nlist == 1) {
        // What add() does, in one step rather than one entry at a time: an
        // IVF-flat code is the vector itself, and with one list every vector
        // goes to it, labelled by its position.
        std::vector<faiss::Index::idx_t> labels(dbsize());
        std::iota(labels.begin(), labels.end(), faiss::Index::idx_t{0});
        auto& lists = dynamic_cast<faiss::ArrayInvertedLists&>(*new_index->invlists);
        lists.codes[0].reserve(db.size() * sizeof(float));
        advise_huge_pages(lists.codes[0].data(), db.size() * sizeof(float));
        lists.add_entries(0, dbsize(), labels.data(), reinterpret_cast<const uint8_t*>(db.data()));
        new_index->ntotal = n;
    } else {
        new_index->add(n, db.data());
    }

    if (coder.joinable()) {
        coder.join();
    } else {
        codes.build(store_vectors);
    }
    if (coding_failed) std::rethrow_exception(coding_failed);
    scan_target_t target{};
    if (scan_target_of(*new_index, target) && target.count == store_vectors.count) {
        codes.rebind(target);
    } else {
        codes.clear();
    }

    destroy_index();
    quantizer = new_quantizer.release();
    faiss_db = new_index.release();
    index_codes = std::move(codes);
}

scan_codes_t codes_for(const faiss::Index& index) {
    scan_codes_t codes;
    scan_target_t target{};
    if (scan_target_of(index, target)) codes.build(target);
    return codes;
}

search_result_t search_nearest(const float* query) {
    scan_target_t target{};
    if (scan_target_of(*faiss_db, target)) {
        static shared_scan_t shared_scans;
        const nearest_t nearest = index_codes.describes(target)
                                      ? shared_scans.nearest(index_codes, target, query)
                                      : nearest_in(target, query);
        return {nearest.distance, nearest.label};
    }
    keep_faiss_on_calling_thread();
    search_result_t result{};
    faiss::Index::idx_t label = -1;
    faiss_db->search(1, query, 1, &result.distance, &label);
    result.label = label;
    return result;
}
