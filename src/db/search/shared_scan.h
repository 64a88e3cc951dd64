// Searches that share passes over the codes.
//
// The codes are read a chunk of blocks at a time, by at most a few workers
// at once. A search joins the running pass at once, at the chunk it is on,
// and leaves once every chunk has been scanned for it (wrapping around to
// the chunks before the one it joined at), so it waits for at most one
// chunk's scan before its own begins. Each chunk read serves every search
// in the pass, up to most_shared_queries of them; the others wait for a
// place. The workers are the searching threads themselves (a search that
// finds a worker's place free takes it) and, for a store large enough that
// nearest() would split a pass between threads, helper threads kept for
// that, so a lone search on a large store is still split between cores.
#ifndef VISTREL_DB_SHARED_SCAN_H_
#define VISTREL_DB_SHARED_SCAN_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "db/search/nearest_scan.h"
#include "db/search/scan_codes.h"
#include "util/mutex.h"

constexpr size_t most_shared_queries = 32;

class shared_scan_t {
public:
    // Called by a worker after each chunk it scanned, with the chunk's
    // number and the searches it served, before it takes another.
    using chunk_observer_t = std::function<void(size_t chunk, size_t searches)>;

    explicit shared_scan_t(size_t most_workers = most_scan_threads, size_t chunk_blocks = 256,
                           chunk_observer_t observer = {});
    /*!
        requires
            - most_workers >= 1, chunk_blocks >= 1
        ensures
            - at most most_workers threads (and no more than the codes'
              scan_threads()) scan at once, each chunk_blocks blocks of 16
              entries at a time
    !*/
    ~shared_scan_t();
    /*!
        requires
            - no search is in nearest()
    !*/
    shared_scan_t(const shared_scan_t&) = delete;
    shared_scan_t& operator=(const shared_scan_t&) = delete;

    nearest_t nearest(const scan_codes_t& codes, const scan_target_t& target, const float* query);
    /*!
        requires
            - codes.describes(target), and neither changes until this returns
              (the store's callers hold db_mutex shared throughout)
        ensures
            - returns codes.nearest()'s answer for query, computed in a pass
              shared with the searches in it at the same time; searches of
              other codes wait until the pass has no search left
        throws
            - std::bad_alloc: this search is not answered; the others still
              are
    !*/

    size_t searches_in_pass();
    /*!
        ensures
            - returns how many searches the running pass holds
    !*/

private:
    struct search_t;
    struct chunk_t;

    void admit_waiting() REQUIRES(mutex_);
    void staff() REQUIRES(mutex_);
    bool take(chunk_t& chunk) REQUIRES(mutex_);
    void scan_and_merge(chunk_t& chunk) REQUIRES(mutex_);
    void helper_loop();

    const size_t most_workers_;
    const size_t chunk_blocks_;
    const chunk_observer_t observer_;

    checked_mutex mutex_;
    checked_condition helpers_called_;
    // The pass's codes and vectors: null when no search is in a pass.
    const scan_codes_t* codes_ GUARDED_BY(mutex_) = nullptr;
    scan_target_t target_ GUARDED_BY(mutex_){};
    size_t chunks_ GUARDED_BY(mutex_) = 0;
    size_t next_chunk_ GUARDED_BY(mutex_) = 0;
    size_t worker_places_ GUARDED_BY(mutex_) = 1;
    size_t workers_ GUARDED_BY(mutex_) = 0;
    std::vector<search_t*> in_pass_ GUARDED_BY(mutex_);
    std::deque<search_t*> waiting_ GUARDED_BY(mutex_);
    std::vector<std::thread> helpers_ GUARDED_BY(mutex_);
    size_t idle_helpers_ GUARDED_BY(mutex_) = 0;
    size_t helper_calls_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
};

#endif  // VISTREL_DB_SHARED_SCAN_H_
