// The endpoint handler that answers many searches at once: the k nearest
// entries of each query, within a distance and within tags.
#ifndef VISTREL_API_SEARCH_HANDLERS_H_
#define VISTREL_API_SEARCH_HANDLERS_H_

#include <cstddef>

#include "api/handler_types.h"

// The most queries one request may hold, and the most answers one query may
// ask for.
constexpr size_t most_search_queries = 1000;
constexpr size_t most_search_k = 100;

// The most bytes a reply's results may take: the tags at their escaped
// length, and result_bytes for the rest of each result, which no distance,
// index and punctuation pass ({"distance":-1.2345678901234567e+308,
// "index":-9223372036854775808,"meta":""}, 77 bytes).
constexpr size_t most_search_reply_bytes = size_t{16} * 1024 * 1024;
constexpr size_t result_bytes = 80;

json_t search_embeddings(json_t input);
/*!
    ensures
        - for {"embeddings": [[dim numbers], ...], "k": n, "max_distance": x,
          "metas": [tags]} ("k" 1 when absent, at most most_search_k; the
          others optional), returns {"results": [list, ...]}, one list per
          query in order: the indexed entries nearest to it, nearest first,
          at most k, none farther than x, only entries tagged one of the
          tags, each {"distance": d, "index": i, "meta": tag}, exactly as
          search_nearest_many() ranks them; an index label that names no
          entry answers index -1 and the tag ""
        - writes one line to standard output per request, not per query
        - on failure returns {"error": message}, naming the member at fault,
          and writes "Error: " and the message to standard error: a request
          that is not an object, more than most_search_queries queries, a
          query of other than dim finite numbers, a bad "k",
          "max_distance" or "metas", no index, or a reply over
          most_search_reply_bytes
!*/

#endif  // VISTREL_API_SEARCH_HANDLERS_H_
