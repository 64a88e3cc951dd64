// The exhaustive nearest-neighbour scan over an index's stored vectors.
//
// Debian's faiss is built for the baseline x86-64, where its distance loop
// handles one float at a time, and each search also pays for the coarse
// quantizer and a result heap. A search here reads the vectors of an index
// with a single list (the only kind init_faiss_db builds) straight from where
// its vectors are, with the widest kernel the CPU runs.
#ifndef VISTREL_DB_NEAREST_SCAN_H_
#define VISTREL_DB_NEAREST_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace faiss {
struct Index;
}

struct nearest_t {
    float distance;  // squared L2 distance
    int64_t label;   // -1: no vector was scanned
};

// Where the vectors of an index are: count runs of d floats, and the label
// of each (null: the label is the position).
struct scan_target_t {
    const float* vectors;
    const int64_t* labels;
    size_t count;
    size_t d;
};

bool scan_target_of(const faiss::Index& index, scan_target_t& target);
/*!
    ensures
        - returns true, with target describing the vectors and labels index
          searches, when index is an L2 IndexIVFFlat with one inverted list
          of faiss's array kind or of the store's own entries (store_lists_t),
          or an L2 IndexFlat; such an index answers a
          search with k = 1 exactly as nearest_in() does, ties aside
        - returns false for every other index, which faiss must search
!*/

using nearest_kernel_t = nearest_t (*)(const scan_target_t& target, const float* query);

nearest_t nearest_in(const scan_target_t& target, const float* query);
/*!
    requires
        - query points to target.d floats
    ensures
        - returns the squared L2 distance from query to the nearest of the
          target's vectors, and its label; among equal distances the lowest
          label wins. As in faiss, a distance of FLT_MAX or more, or NaN, is
          never an answer: {FLT_MAX, -1} when no vector is nearer.
        - runs the AVX2 kernel when the CPU has AVX2 and FMA, the portable
          one otherwise (chosen once per process); a target of 2^16 vectors
          or more is split between up to four threads (as many as the
          machine has cores), the calling thread among them
!*/

nearest_t nearest_among(const scan_target_t& target, const float* query, const size_t* positions,
                        size_t count);
/*!
    requires
        - query points to target.d floats; positions to count positions
          below target.count
    ensures
        - returns nearest_in()'s answer over the vectors at those positions
          alone: each distance computed with the same kernel, so with the
          same bits, and the same rule on ties
!*/

// One of the k nearest: its distance is the float distance nearest_in()
// computes, or, for an entry whose float distance overflows, its float64
// distance (above FLT_MAX / 2).
struct neighbour_t {
    double distance;
    int64_t label;
};

// Ranks entries as a float scan does: by float distance, then by label,
// labels below 0 never; an entry whose float distance is FLT_MAX or more
// after every other, by its float64 distance, then by label.
bool nearer(const neighbour_t& a, const neighbour_t& b);

// A float64 distance at or above it may be of an entry whose float distance
// overflows.
constexpr double least_overflowing_distance = 1.7e38;

std::vector<neighbour_t> nearest_k_among(const scan_target_t& target, const float* query,
                                         const size_t* positions, size_t count, size_t k,
                                         double max_distance);
/*!
    requires
        - query points to target.d floats; positions is null (every
          position of the target, count == target.count) or points to
          count positions below target.count, each once
    ensures
        - returns, in the order nearer() gives, the first k of those
          entries, computed with nearest_in()'s kernel (the same distance
          bits), whose distance is at most max_distance; an entry whose
          float distance overflows is ranked by its float64 distance when
          the query is finite, and never answers a query that is not
    throws
        - std::bad_alloc
!*/

nearest_t nearest_portable(const scan_target_t& target, const float* query);
/*!
    ensures
        - as nearest_in(), on any CPU
!*/

nearest_kernel_t nearest_avx2_kernel();
/*!
    ensures
        - returns the AVX2 and FMA kernel when this CPU runs it, otherwise
          nullptr
!*/

#endif  // VISTREL_DB_NEAREST_SCAN_H_
