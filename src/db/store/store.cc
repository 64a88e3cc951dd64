#include "db/store/store.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/invlists/InvertedLists.h>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "db/search/nearest_scan.h"
#include "db/search/shared_scan.h"
#include "db/search/store_lists.h"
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
checked_mutex changes_mutex;
checked_shared_mutex entries_mutex;
checked_mutex console_mutex;

// Tag -> the positions of the entries so tagged, ascending, for every tag at
// least one entry holds: a tag's count is its list's length, and a search
// within a tag reads its list instead of every tag. Ordered by tag and
// counting its nodes, so that the k-th tag is found in O(log tags): a page
// of a million distinct tags costs what the first page costs. Positions fit
// 32 bits: the store holds at most dblimit + 1 entries.
class meta_counts_t : public __gnu_pbds::tree<std::string, tagged_positions_t,
                                              std::less<std::string>, __gnu_pbds::rb_tree_tag,
                                              __gnu_pbds::tree_order_statistics_node_update> {};

namespace {

meta_counts_t meta_counts GUARDED_BY(db_mutex);

void check_tag_length(const std::string& meta) {
    eAssert(meta.size() <= max_tag_bytes, "The tag holds " + std::to_string(meta.size()) +
                                              " bytes; a tag may hold at most " +
                                              std::to_string(max_tag_bytes) + " bytes");
}

// requires: the entry at position is tagged meta. Never allocates.
void uncount_meta(const std::string& meta, size_t position) REQUIRES(db_mutex) {
    auto counted = meta_counts.find(meta);
    tagged_positions_t& positions = counted->second;
    positions.erase(std::lower_bound(positions.begin(), positions.end(), position));
    if (positions.empty()) meta_counts.erase(counted);
}

// Every tag's positions once the entries at `deleted` (ascending, distinct)
// are gone and the entries after each have moved down. Never allocates.
void uncount_deleted(const std::vector<int64_t>& deleted) REQUIRES(db_mutex) {
    for (auto tag = meta_counts.begin(); tag != meta_counts.end();) {
        tagged_positions_t& positions = tag->second;
        size_t kept = 0;
        auto gone = deleted.begin();
        for (const uint32_t position : positions) {
            gone = std::lower_bound(gone, deleted.end(), static_cast<int64_t>(position));
            if (gone != deleted.end() && *gone == position) continue;
            positions[kept++] = static_cast<uint32_t>(position - (gone - deleted.begin()));
        }
        positions.resize(kept);
        if (positions.empty()) {
            tag = meta_counts.erase(tag);
        } else {
            ++tag;
        }
    }
}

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

// Where an index whose list is the store's entries finds its vectors (and
// their codes with them); false for any other index.
bool store_target(scan_target_t& target) REQUIRES_SHARED(db_mutex) {
    return faiss_db != nullptr && store_lists_of(*faiss_db) != nullptr &&
           scan_target_of(*faiss_db, target);
}

// Grows db as std::vector would, but into memory that asked for huge pages
// before the old entries are copied in: a store of a million entries is
// half a gigabyte, and on a virtual machine the first touch of each 4 KiB
// page costs more than the bytes copied into it. An index over the store's
// entries reads them where they now are, and so do its codes.
void make_room_for_one_more() REQUIRES(db_mutex) {
    if (db.size() + dim <= db.capacity()) return;
    embedding_t grown;
    grown.reserve(store_floats_to_reserve(db.capacity()));
    advise_huge_pages(grown.data(), grown.capacity() * sizeof(float));
    grown.insert(grown.end(), db.begin(), db.end());
    scan_target_t target{};
    const bool codes_follow = store_target(target) && index_codes.describes(target);
    db.swap(grown);
    if (codes_follow && store_target(target)) index_codes.rebind(target);
}

// Trains the index's one centroid, which decides nothing (every search
// scans the one list), on the store's vectors; but faiss's clustering
// aborts the process when a float distance to a centroid overflows, so
// vectors of finite values whose squared norm reaches FLT_MAX / 4 (no face
// descriptor comes near) are left out of the training, and a store of
// nothing else trains on the origin.
void train_on_safe_vectors(faiss::Index& index) REQUIRES(db_mutex) {
    const auto d = static_cast<size_t>(dim);
    const auto safe = [](const float* vector) {
        double squared = 0;
        for (int j = 0; j < dim; ++j) squared += static_cast<double>(vector[j]) * vector[j];
        // A value that is not finite stays: faiss refuses to train on it,
        // and the rebuild fails as it should.
        return !(squared >= static_cast<double>(FLT_MAX) / 4) || !std::isfinite(squared);
    };
    size_t unsafe = 0;
    for (size_t i = 0; i < dbsize(); ++i) unsafe += safe(&db[i * d]) ? 0 : 1;
    if (unsafe == 0) {
        index.train(static_cast<faiss::Index::idx_t>(dbsize()), db.data());
        return;
    }
    std::vector<float> training;
    for (size_t i = 0; i < dbsize(); ++i) {
        if (safe(&db[i * d])) training.insert(training.end(), &db[i * d], &db[(i + 1) * d]);
    }
    if (training.empty()) training.assign(d, 0.0f);
    index.train(static_cast<faiss::Index::idx_t>(training.size() / d), training.data());
}

}  // namespace

void eAssert(bool expr, std::string err_msg) {
    if (!expr) throw std::runtime_error(err_msg);
}

size_t dbsize() { return dbids.size(); }

size_t store_floats_to_reserve(size_t floats) {
    const size_t entry = static_cast<size_t>(dim);
    const size_t limit = (static_cast<size_t>(dblimit) + 1) * entry;
    return std::max(floats + entry, std::min(2 * floats, limit));
}

void check_insert_db(const embedding_t& vector, const std::string& meta, size_t entries) {
    eAssert(vector.size() == static_cast<size_t>(dim),
            "Invalid embedding dimensions.  Must be " + std::to_string(dim));
    // One NaN or infinity would make every later index build fail.
    bool all_finite = true;
    for (float value : vector) all_finite = all_finite && std::isfinite(value);
    eAssert(all_finite, "Embedding values must be finite numbers");
    eAssert(dblimit >= entries,
            "DB size limit " + std::to_string(dblimit) + " reached! cannot add more embeddings");
    check_tag_length(meta);
}

void insert_db(embedding_t vector, std::string meta) {
    check_insert_db(vector, meta, dbsize());
    const size_t entries = dbsize();
    // Counted first: what can fail after it is undone without allocating.
    meta_counts[meta].push_back(static_cast<uint32_t>(entries));
    try {
        make_room_for_one_more();
        dbids.push_back(static_cast<int64_t>(entries));
        dbmeta.push_back(meta);
        db.insert(db.end(), vector.begin(), vector.end());
    } catch (...) {
        dbids.resize(entries);
        dbmeta.resize(entries);
        db.resize(entries * dim);
        uncount_meta(meta, entries);
        throw;
    }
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
    meta_counts.clear();
}

embedding_t get_rand_embedding() {
    // 2^31 + 256: the smallest float above every rand() value converted to
    // float, so no value reaches 1.
    const float max_val = 2147483904.0f;
    embedding_t values(dim);
    for (float& value : values) value = static_cast<float>(rand()) / max_val;
    return values;
}

const char* const db_table_header = "\nDB Contents; Each row is an embedding\n";

void format_db_rows(const float* values, size_t rows, bool first_rows, std::string& out) {
    // What an ostream with precision 5 and no floatfield writes: printf's
    // %.5g, which to_chars gives without the stream's locale and state.
    char number[32];
    for (size_t i = 0; i < rows; ++i) {
        for (int j = 0; j < dim; ++j) {
            const auto value = static_cast<double>(values[i * dim + j]);
            const char* end =
                std::to_chars(number, number + sizeof number, value, std::chars_format::general, 5)
                    .ptr;
            // The table's first value is padded to a width of 6 with '0' on
            // the left, as the fill character and field width print set.
            if (first_rows && i == 0 && j == 0 && end - number < 6) {
                out.append(static_cast<size_t>(6 - (end - number)), '0');
            }
            out.append(number, static_cast<size_t>(end - number));
            out += "  ";
        }
        out += '\n';
    }
}

db_table_t format_db() {
    std::string text = db_table_header;
    format_db_rows(db.data(), dbsize(), true, text);
    text += '\n';
    return {std::move(text), dbsize() > 0};
}

void leave_console_as_printed(bool has_rows) {
    std::cout.fill('0');
    std::cout.precision(5);
    // The width is spent on the first float of the first row, if there is one.
    std::cout.width(has_rows ? 0 : 6);
}

void print_db_table(const db_table_t& table) {
    std::cout.write(table.text.data(), static_cast<std::streamsize>(table.text.size()));
    leave_console_as_printed(table.has_rows);
    std::cout.flush();
}

void print_db() { print_db_table(format_db()); }

void init_faiss_db() {
    keep_faiss_on_calling_thread();
    if (dbsize() == 0) insert_db(get_rand_embedding(), "");

    auto new_quantizer = std::make_unique<faiss::IndexFlatL2>(dim);
    auto new_index =
        std::make_unique<faiss::IndexIVFFlat>(new_quantizer.get(), dim, nlist, faiss::METRIC_L2);
    const auto n = static_cast<faiss::Index::idx_t>(dbsize());
    train_on_safe_vectors(*new_index);
    static_assert(nlist == 1, "the index's one list is the store's entries");
    // What add() does, without a copy: an IVF-flat code is the vector itself,
    // and with one list every vector goes to it, labelled by its position.
    new_index->ntotal = n;
    share_store_vectors(*new_index, db, dbids);
    scan_codes_t codes = codes_for(*new_index);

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
        if (nearest.label < 0 && target.count > 0) {
            // No float distance is below FLT_MAX: the float64 ranking answers
            // (a query that is not finite has no nearest entry there either).
            const std::vector<neighbour_t> beyond =
                nearest_k_among(target, query, nullptr, target.count, 1, INFINITY);
            if (!beyond.empty()) return {beyond[0].distance, beyond[0].label};
        }
        return {nearest.distance, nearest.label};
    }
    keep_faiss_on_calling_thread();
    float distance = 0;
    faiss::Index::idx_t label = -1;
    faiss_db->search(1, query, 1, &distance, &label);
    return {distance, label};
}

namespace {

// The positions of the index's vectors tagged one of metas, ascending: read
// from the tags' lists when labels are positions, else from every label.
std::vector<size_t> positions_tagged_one_of(const scan_target_t& target,
                                            const std::vector<std::string>& metas)
    REQUIRES_SHARED(db_mutex) {
    std::vector<size_t> positions;
    if (target.labels == nullptr) {
        for (const std::string& meta : metas) {
            const tagged_positions_t* tagged = positions_tagged_db(meta);
            if (tagged == nullptr) continue;
            // The entries saved since the index was built are not in it.
            const auto end = std::lower_bound(tagged->begin(), tagged->end(), target.count);
            positions.insert(positions.end(), tagged->begin(), end);
        }
    } else {
        for (size_t i = 0; i < target.count; ++i) {
            const int64_t label = target.labels[i];
            if (label < 0 || static_cast<uint64_t>(label) >= dbsize()) continue;
            const std::string& tag = dbmeta[static_cast<size_t>(label)];
            if (std::find(metas.begin(), metas.end(), tag) != metas.end()) positions.push_back(i);
        }
    }
    std::sort(positions.begin(), positions.end());
    // A tag named twice names its entries once.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

}  // namespace

std::vector<std::vector<neighbour_t>> search_nearest_many(const float* const* queries, size_t count,
                                                          const many_search_t& search) {
    scan_target_t target{};
    eAssert(scan_target_of(*faiss_db, target),
            "The index is of a kind this search cannot read: call /reindex first");
    std::vector<std::vector<neighbour_t>> answers(count);
    if (search.metas != nullptr) {
        const std::vector<size_t> positions = positions_tagged_one_of(target, *search.metas);
        for (size_t q = 0; q < count; ++q) {
            answers[q] = nearest_k_among(target, queries[q], positions.data(), positions.size(),
                                         search.k, search.max_distance);
        }
    } else if (index_codes.describes(target)) {
        index_codes.nearest_k(target, queries, count, search.k, search.max_distance,
                              answers.data());
    } else {
        for (size_t q = 0; q < count; ++q) {
            answers[q] = nearest_k_among(target, queries[q], nullptr, target.count, search.k,
                                         search.max_distance);
        }
    }
    return answers;
}

namespace {

std::string no_entry_message(int64_t index) REQUIRES_SHARED(db_mutex) {
    return "Index " + std::to_string(index) + " names no entry; the store holds " +
           std::to_string(dbsize()) + " entries";
}

std::string no_tag_message(const std::string& meta) {
    return "No entry is tagged \"" + meta + "\"";
}

// The new label of a vector labelled `label` once the entries at `deleted`
// (ascending, distinct) are gone; nothing when it is one of them. A negative
// label names no entry and stays as it is; one beyond the store moves down
// by every deletion and so still names none.
std::optional<int64_t> label_after(int64_t label, const std::vector<int64_t>& deleted) {
    if (label < 0) return label;
    const auto below = std::lower_bound(deleted.begin(), deleted.end(), label);
    if (below != deleted.end() && *below == label) return std::nullopt;
    return label - (below - deleted.begin());
}

// Keeps, in order, the rows of `codes` (code_size bytes each) whose label is
// not deleted, relabelled; labels[i] is row i's label, or null when a row's
// label is its position. Returns the rows kept. Never allocates.
size_t keep_undeleted_rows(uint8_t* codes, int64_t* labels, size_t rows, size_t code_size,
                           const std::vector<int64_t>& deleted) {
    size_t kept = 0;
    for (size_t row = 0; row < rows; ++row) {
        const std::optional<int64_t> label =
            label_after(labels != nullptr ? labels[row] : static_cast<int64_t>(row), deleted);
        if (!label) continue;
        if (labels != nullptr) labels[kept] = *label;
        if (kept != row) std::memmove(codes + kept * code_size, codes + row * code_size, code_size);
        ++kept;
    }
    return kept;
}

// The kinds of index a load admits (index_check.h) and init_faiss_db builds.
faiss::ArrayInvertedLists* array_lists_of(faiss::Index& index) {
    auto* ivf = dynamic_cast<faiss::IndexIVFFlat*>(&index);
    return ivf != nullptr ? dynamic_cast<faiss::ArrayInvertedLists*>(ivf->invlists) : nullptr;
}

void check_index_allows_deletes() REQUIRES_SHARED(db_mutex) {
    if (faiss_db == nullptr || array_lists_of(*faiss_db) != nullptr ||
        store_lists_of(*faiss_db) != nullptr) {
        return;
    }
    eAssert(dynamic_cast<faiss::IndexFlat*>(faiss_db) != nullptr,
            "The index is of a kind whose entries cannot be deleted: call /reindex first");
}

// requires: check_index_allows_deletes() passed. Never allocates.
void delete_from_index(const std::vector<int64_t>& deleted) REQUIRES(db_mutex) {
    if (faiss_db == nullptr) return;
    // The codes drop the same rows, read by their labels before these move.
    scan_target_t target{};
    const bool coded = scan_target_of(*faiss_db, target) && index_codes.describes(target);
    if (coded) {
        index_codes.remove_where([&target, &deleted](size_t row) {
            const int64_t label =
                target.labels != nullptr ? target.labels[row] : static_cast<int64_t>(row);
            return !label_after(label, deleted).has_value();
        });
    }
    size_t kept = 0;
    if (store_lists_t* shared = store_lists_of(*faiss_db)) {
        // Its vectors are the store's first entries, whose gaps the store
        // closes next.
        const auto count = static_cast<int64_t>(shared->count());
        const auto gone = std::lower_bound(deleted.begin(), deleted.end(), count) - deleted.begin();
        kept = static_cast<size_t>(count - gone);
        shared->keep_first(kept);
    } else if (faiss::ArrayInvertedLists* lists = array_lists_of(*faiss_db)) {
        for (size_t list = 0; list < lists->nlist; ++list) {
            const size_t rows =
                keep_undeleted_rows(lists->codes[list].data(), lists->ids[list].data(),
                                    lists->ids[list].size(), lists->code_size, deleted);
            lists->codes[list].resize(rows * lists->code_size);
            lists->ids[list].resize(rows);
            kept += rows;
        }
        // A direct map (only ever read from a file) would name rows that
        // moved; searches never use it.
        auto& ivf = dynamic_cast<faiss::IndexIVFFlat&>(*faiss_db);
        if (ivf.direct_map.type != faiss::DirectMap::NoMap) ivf.make_direct_map(false);
    } else {
        auto& flat = dynamic_cast<faiss::IndexFlat&>(*faiss_db);
        kept = keep_undeleted_rows(flat.codes.data(), nullptr, static_cast<size_t>(flat.ntotal),
                                   flat.code_size, deleted);
        flat.codes.resize(kept * flat.code_size);
    }
    faiss_db->ntotal = static_cast<faiss::Index::idx_t>(kept);
    if (coded && scan_target_of(*faiss_db, target)) index_codes.rebind(target);
}

// Moves the rows (width items each) after each deleted one down over it, in
// order; returns the end of the rows kept.
template <typename Iterator>
Iterator close_gaps(Iterator first, size_t rows, size_t width,
                    const std::vector<int64_t>& deleted) {
    auto out = first + static_cast<std::ptrdiff_t>(static_cast<size_t>(deleted.front()) * width);
    for (size_t k = 0; k < deleted.size(); ++k) {
        const auto begin = static_cast<size_t>(deleted[k]) + 1;
        const size_t end = k + 1 < deleted.size() ? static_cast<size_t>(deleted[k + 1]) : rows;
        out = std::move(first + static_cast<std::ptrdiff_t>(begin * width),
                        first + static_cast<std::ptrdiff_t>(end * width), out);
    }
    return out;
}

}  // namespace

size_t searchable_db() { return faiss_db != nullptr ? static_cast<size_t>(faiss_db->ntotal) : 0; }

size_t distinct_metas_db() { return meta_counts.size(); }

size_t entries_tagged_db(const std::string& meta) {
    const auto counted = meta_counts.find(meta);
    return counted != meta_counts.end() ? counted->second.size() : 0;
}

std::vector<meta_count_t> list_metas_db(size_t offset, size_t count) {
    std::vector<meta_count_t> page;
    if (offset >= meta_counts.size()) return page;
    page.reserve(std::min(count, meta_counts.size() - offset));
    for (auto it = meta_counts.find_by_order(offset);
         it != meta_counts.end() && page.size() < count; ++it) {
        page.push_back({it->first, it->second.size()});
    }
    return page;
}

std::vector<int64_t> indices_tagged_db(const std::string& meta) {
    const tagged_positions_t* positions = positions_tagged_db(meta);
    eAssert(positions != nullptr, no_tag_message(meta));
    return std::vector<int64_t>(positions->begin(), positions->end());
}

const tagged_positions_t* positions_tagged_db(const std::string& meta) {
    const auto counted = meta_counts.find(meta);
    return counted != meta_counts.end() ? &counted->second : nullptr;
}

void meta_counts_deleter::operator()(meta_counts_t* counts) const { delete counts; }

counted_metas_t count_metas(const std::vector<std::string>& metas) {
    counted_metas_t counts(new meta_counts_t);
    for (size_t i = 0; i < metas.size(); ++i)
        (*counts)[metas[i]].push_back(static_cast<uint32_t>(i));
    return counts;
}

void adopt_meta_counts_db(counted_metas_t counts) { meta_counts.swap(*counts); }

void recount_metas_db() { adopt_meta_counts_db(count_metas(dbmeta)); }

void check_set_meta_db(unsigned long index, const std::string& meta) {
    eAssert(index < dbsize(), no_entry_message(static_cast<int64_t>(index)));
    check_tag_length(meta);
}

void set_meta_db(unsigned long index, std::string meta) {
    check_set_meta_db(index, meta);
    if (dbmeta[index] == meta) return;
    tagged_positions_t& positions = meta_counts[meta];
    try {
        positions.insert(std::lower_bound(positions.begin(), positions.end(), index),
                         static_cast<uint32_t>(index));
    } catch (...) {
        if (positions.empty()) meta_counts.erase(meta);
        throw;
    }
    uncount_meta(dbmeta[index], index);
    dbmeta[index] = std::move(meta);
}

void check_rename_meta_db(const std::string& from, const std::string& to) {
    eAssert(meta_counts.find(from) != meta_counts.end(), no_tag_message(from));
    check_tag_length(to);
}

size_t rename_meta_db(const std::string& from, const std::string& to) {
    check_rename_meta_db(from, to);
    if (from == to) return meta_counts.find(from)->second.size();
    // Both lists exist, and to's has room for from's, before any tag
    // changes, so that they can be settled without allocating however far
    // the renaming gets.
    tagged_positions_t& to_positions = meta_counts[to];
    const auto from_count = meta_counts.find(from);
    try {
        to_positions.reserve(to_positions.size() + from_count->second.size());
    } catch (...) {
        if (to_positions.empty()) meta_counts.erase(to);
        throw;
    }
    tagged_positions_t& from_positions = from_count->second;
    const auto to_count = meta_counts.find(to);
    size_t renamed = 0;
    // The entries renamed are the first `renamed` of from's, in order.
    const auto settle = [&]() REQUIRES(db_mutex) {
        const auto moved = from_positions.begin() + static_cast<std::ptrdiff_t>(renamed);
        const auto middle = to_positions.insert(to_positions.end(), from_positions.begin(), moved);
        std::inplace_merge(to_positions.begin(), middle, to_positions.end());
        from_positions.erase(from_positions.begin(), moved);
        if (from_positions.empty()) meta_counts.erase(from_count);
        if (to_positions.empty()) meta_counts.erase(to_count);
    };
    try {
        for (; renamed < from_positions.size(); ++renamed) dbmeta[from_positions[renamed]] = to;
    } catch (...) {
        settle();
        throw;
    }
    settle();
    return renamed;
}

void check_delete_entries_db(const std::vector<int64_t>& indices) {
    for (int64_t index : indices) {
        eAssert(index >= 0 && static_cast<uint64_t>(index) < dbsize(), no_entry_message(index));
    }
    check_index_allows_deletes();
}

size_t delete_entries_db(std::vector<int64_t> indices) {
    check_delete_entries_db(indices);
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    if (indices.empty()) return 0;
    // From here on nothing allocates, so nothing can fail half-way.
    delete_from_index(indices);
    uncount_deleted(indices);
    const size_t rows = dbsize();
    db.erase(close_gaps(db.begin(), rows, dim, indices), db.end());
    dbmeta.erase(close_gaps(dbmeta.begin(), rows, 1, indices), dbmeta.end());
    // Ids are positions: the first ones are those of the entries kept.
    dbids.resize(rows - indices.size());
    return indices.size();
}
