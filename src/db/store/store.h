// The process-wide embedding store and the faiss index over it.
//
// The store is three index-aligned vectors: entry i is dbids[i], dbmeta[i]
// and the i-th run of `dim` floats in db. dbids[i] == i for every entry that
// insert_db appended. The index is a snapshot: it holds the entries present
// when it was last built (init_faiss_db) or loaded, labelled by entry index.
// Those are always the store's first entries, and the index reads their
// vectors from db rather than holding a copy (db/search/store_lists.h), unless it
// was loaded from a file whose copy differs in its bytes.
//
// Nothing below synchronises itself: the store's variables are guarded by
// db_mutex, and a caller holds it for the whole of its work on the store and
// the index.
#ifndef VISTREL_DB_STORE_H_
#define VISTREL_DB_STORE_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/search/nearest_scan.h"
#include "db/search/scan_codes.h"
#include "util/mutex.h"

namespace faiss {
struct Index;
struct IndexFlatL2;
}  // namespace faiss

using embedding_t = std::vector<float>;

extern const int dim;               // floats per embedding (128)
extern const unsigned int dblimit;  // inserts are admitted while dbsize() <= dblimit
extern const int nlist;             // inverted lists of the index

// A tag is a name, or a little JSON metadata. Every request that reads one
// pays for its length, so it is bounded.
constexpr size_t max_tag_bytes = 4096;

// Searches, fetches, prints and dumps read the store under it shared; every
// change takes it exclusively.
extern checked_shared_mutex db_mutex;

// Taken before db_mutex by every change to the store or the index (see
// change_lock), and held by a dump for its whole length: a change that waits
// for a dump waits here, not on db_mutex, where a waiting writer would hold
// up every new reader (the lock prefers writers), so searches go on during a
// dump. Invariant: while a dump holds it, the store and the index are a
// snapshot that nothing changes. A change that takes db_mutex alone is still
// safe, but holds searches up behind the dump.
extern checked_mutex changes_mutex ACQUIRED_BEFORE(db_mutex);

// Held shared by a print for its whole length, which reads the entries in
// pieces with db_mutex free between them; taken exclusively, before
// changes_mutex, by every change that removes entries or changes their
// vectors (clear, load, delete: see removal_lock), which so waits for the
// prints in progress. Appends and index rebuilds do not take it. Invariant:
// while a print holds it, the entries present when it began stay as they are.
extern checked_shared_mutex entries_mutex ACQUIRED_BEFORE(changes_mutex);

// A change to the store or the index: changes_mutex, then db_mutex
// exclusively, both held until destruction.
class SCOPED_CAPABILITY change_lock {
public:
    change_lock() ACQUIRE(changes_mutex, db_mutex) {
        changes_mutex.lock();
        db_mutex.lock();
    }
    ~change_lock() RELEASE() {
        db_mutex.unlock();
        changes_mutex.unlock();
    }
    change_lock(const change_lock&) = delete;
    change_lock& operator=(const change_lock&) = delete;
};

// A change that alters or removes entries: entries_mutex, then a
// change_lock's two, all exclusively, held until destruction.
class SCOPED_CAPABILITY removal_lock {
public:
    removal_lock() ACQUIRE(entries_mutex, changes_mutex, db_mutex) {
        entries_mutex.lock();
        changes_mutex.lock();
        db_mutex.lock();
    }
    ~removal_lock() RELEASE() {
        db_mutex.unlock();
        changes_mutex.unlock();
        entries_mutex.unlock();
    }
    removal_lock(const removal_lock&) = delete;
    removal_lock& operator=(const removal_lock&) = delete;
};

// Standard output and its format settings, which print_db changes for every
// later writer: hold console_mutex while writing to std::cout. A caller that
// needs both locks takes db_mutex first.
extern checked_mutex console_mutex ACQUIRED_AFTER(db_mutex);

extern embedding_t db GUARDED_BY(db_mutex);
extern std::vector<int64_t> dbids GUARDED_BY(db_mutex);
extern std::vector<std::string> dbmeta GUARDED_BY(db_mutex);

// Owned through these pointers. An index built by init_faiss_db does not own
// its quantizer, which is then deleted separately; an index read from a file
// owns its own and quantizer stays null. Both null: there is no index.
extern faiss::IndexFlatL2* quantizer GUARDED_BY(db_mutex) PT_GUARDED_BY(db_mutex);
extern faiss::Index* faiss_db GUARDED_BY(db_mutex) PT_GUARDED_BY(db_mutex);

// The compact codes of faiss_db's vectors, from which searches find their
// answer (see db/search/scan_codes.h). Whoever replaces faiss_db installs
// codes_for() it; whoever removes entries from it calls
// index_codes.remove() with the positions they had in the index. Codes
// out of step with the index are never read: a search then scans every
// vector.
extern scan_codes_t index_codes GUARDED_BY(db_mutex);

scan_codes_t codes_for(const faiss::Index& index);
/*!
    ensures
        - returns the codes of index's vectors when a search reads them
          directly (scan_target_of), otherwise empty codes
    throws
        - std::bad_alloc
!*/

void eAssert(bool expr, std::string err_msg);
/*!
    ensures
        - if !expr: throws std::runtime_error(err_msg)
!*/

size_t dbsize() REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns the number of entries (dbids.size())
!*/

size_t store_floats_to_reserve(size_t floats);
/*!
    ensures
        - returns the capacity, in floats, that db grows to from `floats` (the
          values it holds, or the room it has): twice that, but no more than
          the store limit's (dblimit + 1 entries), and at least one entry more
!*/

void check_insert_db(const embedding_t& vector, const std::string& meta, size_t entries);
/*!
    ensures
        - returns when insert_db(vector, meta) would append the entry to a
          store of `entries` entries
    throws
        - what insert_db throws for such a store, in its order
!*/

void insert_db(embedding_t vector, std::string meta) REQUIRES(db_mutex);
/*!
    ensures
        - appends the entry (id dbsize(), meta, vector) to the store; never
          touches the index
    throws
        - std::runtime_error "Invalid embedding dimensions.  Must be 128" if
          vector.size() != dim
        - std::runtime_error "Embedding values must be finite numbers" if a
          value is NaN or infinite
        - std::runtime_error "DB size limit " + std::to_string(dblimit) +
          " reached! cannot add more embeddings" if dbsize() > dblimit
          (dblimit is the build's VISTREL_DBLIMIT, 50 by default)
        - std::runtime_error naming both lengths if meta holds more than
          max_tag_bytes bytes
        In each case in this order, and nothing is appended.
!*/

embedding_t get_item_db(unsigned long index) REQUIRES_SHARED(db_mutex);
/*!
    requires
        - index < dbsize()
    ensures
        - returns a copy of the dim floats of entry index
!*/

std::string get_meta_db(unsigned long index) REQUIRES_SHARED(db_mutex);
/*!
    requires
        - index < dbsize()
    ensures
        - returns a copy of the tag of entry index
!*/

void clear_db() REQUIRES(db_mutex);
/*!
    ensures
        - the index is destroyed (faiss_db == quantizer == nullptr) and the
          store holds no entry
!*/

embedding_t get_rand_embedding();
/*!
    ensures
        - returns dim values in [0, 1) drawn from the C library's rand(), which
          is never seeded, so every run draws the same sequence
!*/

// The store as the table print_db writes: built under db_mutex, written
// under console_mutex alone, so a console that blocks holds up no store user.
struct db_table_t {
    std::string text;
    bool has_rows;
};

// The table's first line (after an empty one).
extern const char* const db_table_header;

void format_db_rows(const float* values, size_t rows, bool first_rows, std::string& out);
/*!
    requires
        - values points to rows runs of dim floats
    ensures
        - appends to out one row per run as format_db writes it: each value
          as printf's "%.5g" and two spaces, then a newline; when first_rows,
          the first value is padded on the left with '0' to 6 characters
!*/

void leave_console_as_printed(bool has_rows) REQUIRES(console_mutex);
/*!
    ensures
        - standard output's fill character, precision and field width are
          as print_db_table leaves them
!*/

db_table_t format_db() REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns db_table_header, format_db_rows over every entry, and an
          empty line: the text print_db writes to standard output
!*/

void print_db_table(const db_table_t& table) REQUIRES(console_mutex);
/*!
    ensures
        - writes table.text to standard output and flushes it
        - leaves standard output's fill character at '0' and its precision at
          5; a field width of 6 applies to the first float of the first row
          or, with no rows, to the next formatted output
!*/

void print_db() REQUIRES(db_mutex, console_mutex);
/*!
    ensures
        - print_db_table(format_db())
!*/

void init_faiss_db() REQUIRES(db_mutex);
/*!
    ensures
        - if the store was empty, a placeholder entry (get_rand_embedding(),
          tag "") has been inserted first
        - faiss_db is a new IVF-flat index (L2, nlist lists) trained on and
          holding every entry, labelled by entry index
    throws
        - faiss::FaissException, std::bad_alloc: the new index could not be
          built; faiss_db and quantizer are as they were before the call (a
          placeholder inserted into an empty store stays)
!*/

struct search_result_t {
    double distance;  // squared L2 distance, as a float scan computes it
    int64_t label;    // entry index as of the last build or load; -1: no match
};

search_result_t search_nearest(const float* query) REQUIRES_SHARED(db_mutex);
/*!
    requires
        - faiss_db != nullptr
        - query points to dim floats
    ensures
        - returns the nearest indexed entry (k = 1); among equal distances the
          lowest label wins
        - when every float distance overflows (FLT_MAX or more) and the query
          is finite, the nearest by float64 distance, with that distance: a
          search of an index holding entries always answers one then
!*/

// What a search for several queries asks.
struct many_search_t {
    size_t k = 1;                                     // at most k answers a query
    double max_distance = INFINITY;                   // none farther
    const std::vector<std::string>* metas = nullptr;  // only these tags; null: any
};

std::vector<std::vector<neighbour_t>> search_nearest_many(const float* const* queries, size_t count,
                                                          const many_search_t& search)
    REQUIRES_SHARED(db_mutex);
/*!
    requires
        - faiss_db != nullptr, search.k >= 1
        - queries points to count queries of dim floats each
    ensures
        - returns for each query the indexed entries nearest_k_among() ranks
          first (at most search.k, none farther than search.max_distance),
          of those tagged one of *search.metas when it is given: the queries
          share one pass over the codes, and a search within tags reads those
          tags' entries alone (when the index is labelled by position, as
          every index the service builds is)
    throws
        - std::runtime_error "The index is of a kind this search cannot read:
          call /reindex first" for an index whose vectors are not read
          directly (scan_target_of)
        - std::bad_alloc
!*/

// People: the store's tags with their entry counts, and the changes that
// rename or remove entries.
//
// Every tag's entry count and list of entries is kept up to date by every
// function here that changes the store (insert_db, clear_db and the ones
// below), so a count, a page of tags or a search within a tag never walks
// the entries. Code that replaces dbmeta in any other way calls
// recount_metas_db() before it releases db_mutex.
//
// Entry 0, the placeholder that init_faiss_db puts into an empty store, is an
// ordinary entry with the empty tag: these functions rename and delete it
// like any other.

// The positions of a tag's entries, ascending.
using tagged_positions_t = std::vector<uint32_t>;

struct meta_count_t {
    std::string meta;
    size_t entries;
};

size_t searchable_db() REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns the number of vectors the index holds (0 when there is no
          index)
!*/

size_t distinct_metas_db() REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns the number of distinct tags among the entries, in O(1)
!*/

size_t entries_tagged_db(const std::string& meta) REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns the number of entries tagged meta, in O(log tags)
!*/

std::vector<meta_count_t> list_metas_db(size_t offset, size_t count) REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns up to count distinct tags with their entry counts, in
          ascending byte order of the tags, beginning with the one at
          position offset of that order (none when offset >=
          distinct_metas_db()); O(log tags + count)
!*/

std::vector<int64_t> indices_tagged_db(const std::string& meta) REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns the indices of the entries tagged meta, in ascending order
    throws
        - std::runtime_error "No entry is tagged \"<meta>\"" if none is
!*/

const tagged_positions_t* positions_tagged_db(const std::string& meta) REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns the positions of the entries tagged meta, in ascending
          order, in O(log tags); nullptr if none is. Valid until db_mutex is
          released.
!*/

// Tag counts built apart from the store, for tags that are to replace
// dbmeta: counting a million tags takes about a second, which need not be
// spent under db_mutex.
class meta_counts_t;
struct meta_counts_deleter {
    void operator()(meta_counts_t* counts) const;
};
using counted_metas_t = std::unique_ptr<meta_counts_t, meta_counts_deleter>;

counted_metas_t count_metas(const std::vector<std::string>& metas);
/*!
    ensures
        - returns the number of entries of each distinct tag of metas
!*/

void adopt_meta_counts_db(counted_metas_t counts) REQUIRES(db_mutex);
/*!
    requires
        - counts came from count_metas(dbmeta)
    ensures
        - the tag counts are counts; never throws
!*/

void recount_metas_db() REQUIRES(db_mutex);
/*!
    ensures
        - adopt_meta_counts_db(count_metas(dbmeta))
    throws
        - std::bad_alloc: the counts are as they were
!*/

void check_set_meta_db(unsigned long index, const std::string& meta) REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns when set_meta_db(index, meta) would make its change
    throws
        - the std::runtime_error set_meta_db throws otherwise
!*/

void set_meta_db(unsigned long index, std::string meta) REQUIRES(db_mutex);
/*!
    ensures
        - entry index holds the tag meta; its vector, its index and the
          search index are unchanged
    throws
        - std::runtime_error "Index <index> names no entry; the store holds
          <dbsize()> entries" if index >= dbsize()
        - std::runtime_error naming both lengths (as insert_db) if meta holds
          more than max_tag_bytes bytes
        - std::bad_alloc
        In each case nothing is changed.
!*/

void check_rename_meta_db(const std::string& from, const std::string& to) REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns when rename_meta_db(from, to) would make its change
    throws
        - the std::runtime_error rename_meta_db throws otherwise
!*/

size_t rename_meta_db(const std::string& from, const std::string& to) REQUIRES(db_mutex);
/*!
    ensures
        - every entry tagged from is tagged to, which merges them with the
          entries already tagged to; vectors, indices and the search index are
          unchanged
        - returns the number of entries that were tagged from (all of them,
          also when from == to, which changes nothing)
    throws
        - std::runtime_error "No entry is tagged \"<from>\"" if no entry is
          tagged from
        - std::runtime_error naming both lengths (as insert_db) if to holds
          more than max_tag_bytes bytes
        In both cases nothing is changed.
        - std::bad_alloc while tags are replaced: some entries were renamed,
          and the tag counts agree with them
!*/

void check_delete_entries_db(const std::vector<int64_t>& indices) REQUIRES_SHARED(db_mutex);
/*!
    ensures
        - returns when delete_entries_db(indices) would make its change
    throws
        - the std::runtime_error delete_entries_db throws otherwise
!*/

size_t delete_entries_db(std::vector<int64_t> indices) REQUIRES(db_mutex);
/*!
    ensures
        - the entries at the distinct indices given (duplicates count once)
          are gone from the store and from the search index, in this one
          step. The entries after each one moved down: an entry at index i
          now has index i - (number of deleted indices below i), and ids
          stay equal to positions, as if the store had been built without
          the deleted entries.
        - the search index keeps every other vector it held, relabelled by
          the same rule (a label that named no entry still names none), and
          gains none: entries saved since the last rebuild stay unsearchable
        - returns the number of entries deleted
        - a store left empty keeps an empty search index: searches answer
          no entry (label -1) until a rebuild, which puts a new placeholder
          first only when the store is still empty then
    throws
        - std::runtime_error "Index <i> names no entry; the store holds
          <dbsize()> entries" for the first i (in the order given) with
          i < 0 or i >= dbsize()
        - std::bad_alloc
        In each case nothing is changed.
!*/

#endif  // VISTREL_DB_STORE_H_
