// Searches that share one pass over the codes.
//
// A search that finds no scan running starts one at once with every search
// then waiting; one that arrives while a scan runs waits for it to end and
// goes with the next, which then serves up to most_shared_queries at a time.
// A lone search thus waits for nothing, and concurrent searches read the
// codes once per scan rather than once each.
#ifndef VISTREL_DB_SHARED_SCAN_H_
#define VISTREL_DB_SHARED_SCAN_H_

#include <cstddef>
#include <vector>

#include "db/nearest_scan.h"
#include "db/scan_codes.h"
#include "util/mutex.h"

constexpr size_t most_shared_queries = 32;

class shared_scan_t {
public:
    nearest_t nearest(const scan_codes_t& codes, const scan_target_t& target, const float* query);
    /*!
        requires
            - codes.describes(target), and neither changes until this returns
              (the store's callers hold db_mutex shared throughout)
        ensures
            - returns codes.nearest()'s answer for query, computed in a pass
              shared with the searches waiting with it for the same codes
        throws
            - std::bad_alloc: this search is not answered; the others still
              are
    !*/

private:
    struct waiting_t {
        const scan_codes_t* codes;
        const scan_target_t* target;
        const float* query;
        nearest_t answer;
        bool answered;
    };

    checked_mutex mutex_;
    checked_condition answered_;
    std::vector<waiting_t*> waiting_ GUARDED_BY(mutex_);
    bool scanning_ GUARDED_BY(mutex_) = false;
};

#endif  // VISTREL_DB_SHARED_SCAN_H_
