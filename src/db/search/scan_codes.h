// Compact codes of an index's vectors, from which a search finds the few
// entries that can be the nearest and computes the exact distance of those
// alone: the answer is nearest_in()'s, bit for bit, from a quarter of the
// bytes.
//
// The codes see the vectors less a centre m (d doubles, taken when the
// codes are built: the mean of up to 2^16 vectors evenly spread, each value
// above 2^64 in magnitude made zero), since what entries share tells no
// entry from another: face descriptors share an offset several times what
// tells two people apart, which would otherwise take most of each code's 8
// bits. The true squared distance is unchanged
// by the shift: D = |x - q|^2 = |x' - q'|^2 with x' = x - m, q' = q - m.
// Each x'_j and q'_j is computed in double, one correctly rounded
// subtraction off the real value (relative error at most 2^-53), which the
// residuals' and norms' margins below cover.
//
// The code of entry i (x' of d values): an offset o and a scale s (both
// floats, o <= min x'_j), and d bytes c_j in [0, 255]; x^_j = o + s c_j
// (real arithmetic). Kept with it, in doubles: N = |x'|^2, a >= s |c| and
// b >= |x' - x^| (the residual measured at build time, rounded up, with the
// double rounding of measuring it, centring included, bounded and added).
//
// A query is cut to bytes too: t_j in [-127, 127] with q^_j = s_q t_j,
// s_q a float, and r = q' - q^ (measured, |r| rounded up). Then, exactly,
//   x'.q' = o Sum(q') + s s_q (c.t) + s (c.r) + (x' - x^).q'
// and by Cauchy-Schwarz |s (c.r)| <= a |r|, |(x' - x^).q'| <= b |q'|. The
// integer c.t is exact (32-bit sums of byte products). With
//   est = N - 2 o Sum(q') - 2 s s_q (c.t),
// the true squared distance D = N - 2 x'.q' + |q'|^2 lies in
//   [est + |q'|^2 - w, est + |q'|^2 + w],  w = 2 a |r| + 2 b |q'| + e,
// where e bounds the double rounding of computing est, |q'|^2, Sum(q') and
// the bounds themselves: fewer than 2^7 relative roundings of 2^-53 each,
// on terms no larger than N, 2 |o| Sum|q'|, 2 a s_q |t|, |q'|^2 and w, so
// e = 2^-40 (N + 2 |o| Sum|q'| + 2 a s_q |t| + |q'|^2 + w) covers it.
//
// The float distance f that nearest_in() computes differs from D by float
// rounding: each of the d terms (a - b)^2 passes through at most d + 2
// roundings (the difference, the square or the fused multiply-add, and the
// additions of a sum of non-negative terms of any order), so
//   D (1 - rho) - eta <= f <= D (1 + rho) + eta,  rho = 1.01 (d + 3) 2^-24,
// with eta = 4 d 2^-126 for the absolute error of results below the normal
// range (even with flush-to-zero). The upper side holds whenever its bound
// is below FLT_MAX (no partial sum then overflows); a larger bound is no
// constraint, since an answer's distance is below FLT_MAX.
//
// An entry that passes that test must also pass D >= (|x'| - |q'|)^2 (from
// N and |q'|^2 with the same 2^-40 margins), which holds off entries far
// from the mean when the query is near it, or the other way round, whose
// codes' bound is wide.
//
// Completeness: let f* be the least f and U the least upper bound of any
// entry. Every entry with f = f* has f* <= U and a lower bound <= f*, so
// keeping each entry whose lower bound is <= U keeps every entry at the
// least distance; comparing exact f among those, lower label on ties, gives
// nearest_in()'s answer. A query or vector that is not finite is answered
// by the exhaustive scan.
#ifndef VISTREL_DB_SCAN_CODES_H_
#define VISTREL_DB_SCAN_CODES_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/search/nearest_scan.h"

// How the byte products of a block of codes are summed: both give the same
// integers; the vector one needs AVX-512 VNNI.
enum class code_kernel_t { portable, vnni };

struct code_block_bounds_t;
struct code_query_terms_t;
class code_query_t;

// An entry a scan could not rule out, with the lower bound it had.
struct code_candidate_t {
    size_t position;
    double lower;
};

// What scans of some of the codes' blocks found for one query: the least
// upper bound they saw (for the k nearest, the k-th least, kept in uppers),
// and every entry whose lower bound was at most what that allowed when it
// was scanned, and at most keep_limit.
struct code_progress_t {
    double least_upper = INFINITY;
    std::vector<code_candidate_t> candidates;
    size_t k = 0;  // 0: the nearest alone; else the k least upper bounds, a max-heap in uppers
    std::vector<double> uppers;
    double keep_limit = INFINITY;
};

code_progress_t progress_for_k(size_t k, double max_distance, size_t d);
/*!
    requires
        - k >= 1
    ensures
        - returns the progress of a scan for the k nearest of d-float
          vectors whose float distance is at most max_distance: it keeps no
          entry whose distance must be above it
    throws
        - std::bad_alloc
!*/

void merge_progress(code_progress_t& into, const code_progress_t& part);
/*!
    ensures
        - into holds what both held: the lesser least upper bound, and
          every candidate of either
    throws
        - std::bad_alloc
!*/

// The most threads a pass over the codes is split between (and no more than
// the machine has cores). A pass for one query is bound by memory, which a
// few threads read at nearly the machine's rate; a pass shared by many
// queries is bound more by the multiply-adds, which more threads share.
constexpr size_t most_scan_threads = 8;

class scan_codes_t {
public:
    scan_codes_t();
    ~scan_codes_t();
    scan_codes_t(scan_codes_t&&) noexcept;
    scan_codes_t& operator=(scan_codes_t&&) noexcept;

    void build(const scan_target_t& target);
    /*!
        ensures
            - the codes describe target's vectors (describes(target)); a
              target of 2^16 vectors or more is coded by two threads
        throws
            - std::bad_alloc: the codes are as they were
    !*/

    void rebind(const scan_target_t& target);
    /*!
        requires
            - target holds a copy of the vectors the codes were built from
              (or last rebound to), in the same order, with any labels
        ensures
            - describes(target), unless the codes were unusable
    !*/

    void clear();
    /*!
        ensures
            - the codes describe no target
    !*/

    template <typename Dropped>
    void remove_where(const Dropped& dropped);
    /*!
        requires
            - dropped(position) says, for each position the codes describe
              in ascending order, whether its vector leaves the target (the
              others keeping their order; labels may change)
        ensures
            - the codes describe the remaining vectors, in one pass over the
              codes, without allocating; rebind() them to the target once
              it has lost those vectors, and describes(target) holds again
              (if the codes were usable)
    !*/

    void remove(const std::vector<size_t>& positions, const scan_target_t& target);
    /*!
        requires
            - positions are ascending and distinct, each below the count the
              codes describe, and target is the target the codes described
              without the vectors at those positions
        ensures
            - remove_where() of those positions, then rebind(target)
    !*/

    bool describes(const scan_target_t& target) const;
    /*!
        ensures
            - returns true when the codes were built (or kept in step) for
              exactly this target: the same vectors, labels and count, every
              value finite
    !*/

    void nearest(const scan_target_t& target, const float* const* queries, size_t count,
                 nearest_t* answers) const;
    /*!
        requires
            - describes(target)
            - queries points to count queries of target.d floats each, and
              answers to count results
        ensures
            - answers[k] == nearest_in(target, queries[k]) for every k, the
              same label and the same distance bits: one pass over the codes
              serves every query; a target of 2^16 vectors or more is split
              between up to most_scan_threads threads (as many as the machine
              has cores)
!*/

    void nearest_with(code_kernel_t kernel, const scan_target_t& target,
                      const float* const* queries, size_t count, nearest_t* answers) const;
    /*!
        requires
            - as nearest(); kernel is portable, or vnni with
              code_kernel_available(vnni)
        ensures
            - as nearest(), on one thread, with the given kernel
    !*/

    size_t blocks() const;
    /*!
        ensures
            - returns how many blocks of 16 entries the codes are laid out
              in, the last one perhaps partly filled
    !*/

    size_t scan_threads() const;
    /*!
        ensures
            - returns how many threads nearest() splits a pass between: one
              per 2^15 entries (1 below 2^16), at most most_scan_threads, at
              most the machine's cores
    !*/

    void scan(size_t first_block, size_t last_block, const code_query_t* const* queries,
              code_progress_t* const* progress, size_t count) const;
    /*!
        requires
            - the codes are usable (they describe some target), first_block
              <= last_block <= blocks()
            - queries and progress point to count of each, progress[k] for
              queries[k], each query made for these codes and coded(); no
              other thread uses those progress objects meanwhile
        ensures
            - each progress[k] also holds what blocks [first_block,
              last_block) give for queries[k], pruned by the least upper
              bound it held already: one read of those blocks serves every
              query
        throws
            - std::bad_alloc: some candidates may have been added
    !*/

    void nearest_k(const scan_target_t& target, const float* const* queries, size_t count, size_t k,
                   double max_distance, std::vector<neighbour_t>* answers) const;
    /*!
        requires
            - describes(target), k >= 1
            - queries points to count queries of target.d floats each, and
              answers to count lists
        ensures
            - answers[q] == nearest_k_among(target, queries[q], nullptr,
              target.count, k, max_distance) for every q: one pass over the
              codes serves every query, split between threads as nearest()
              does
        throws
            - std::bad_alloc
    !*/

    void nearest_k_with(code_kernel_t kernel, const scan_target_t& target,
                        const float* const* queries, size_t count, size_t k, double max_distance,
                        std::vector<neighbour_t>* answers) const;
    /*!
        requires
            - as nearest_k(); kernel is portable, or vnni with
              code_kernel_available(vnni)
        ensures
            - as nearest_k(), with the given kernel
    !*/

    std::vector<neighbour_t> answer_k(const scan_target_t& target, const float* query,
                                      const code_progress_t& progress, double max_distance) const;
    /*!
        requires
            - as answer(), for a progress_for_k(k, max_distance, d)
        ensures
            - returns nearest_k_among(target, query, nullptr, target.count,
              k, max_distance)
        throws
            - std::bad_alloc
    !*/

    nearest_t answer(const scan_target_t& target, const float* query,
                     const code_progress_t& progress) const;
    /*!
        requires
            - describes(target); progress holds what scan() gave for a
              code_query_t of query over every block, each once or more
              (merged with merge_progress())
        ensures
            - returns nearest_in(target, query), the same label and distance
              bits
        throws
            - std::bad_alloc
    !*/

    size_t ranked(const code_progress_t& progress) const;
    /*!
        requires
            - as answer()
        ensures
            - returns how many entries answer() computes the float distance
              of for progress: those the codes could not rule out
        throws
            - std::bad_alloc
    !*/

    size_t bytes() const;
    /*!
        ensures
            - returns the memory the codes hold
    !*/

private:
    friend class code_query_t;

    void scan_with(code_kernel_t kernel, size_t first_block, size_t last_block,
                   const code_query_t* const* queries, code_progress_t* const* progress,
                   size_t count) const;

    // Every block scanned for the coded queries, split between the scan
    // threads, each query's progress starting as start; returns each query's
    // progress merged over the threads.
    std::vector<code_progress_t> scan_all(code_kernel_t kernel,
                                          const std::vector<code_query_t>& coded,
                                          const code_progress_t& start) const;
    std::vector<size_t> positions_to_rank(const code_progress_t& progress) const;
    bool code_range(const scan_target_t& target, size_t first, size_t last);
    void move_code(size_t from, size_t to);
    void keep_first(size_t count);

    const float* vectors_ = nullptr;
    const int64_t* labels_ = nullptr;
    size_t count_ = 0;
    size_t d_ = 0;
    size_t groups_ = 0;  // d rounded up to whole groups of four bytes, over four
    bool usable_ = false;
    // m: the centre of the vectors they were built for (see the top of the file).
    std::vector<double> centre_;
    // Blocks of 16 entries: for each group of four dimensions, the four
    // bytes of each of the 16 entries in turn (64 bytes), so that one vector
    // instruction sums a group's products for the whole block.
    std::vector<uint8_t> codes_;
    std::vector<code_block_bounds_t> bounds_;
};

template <typename Dropped>
void scan_codes_t::remove_where(const Dropped& dropped) {
    size_t kept = 0;
    for (size_t position = 0; position < count_; ++position) {
        if (dropped(position)) continue;
        if (kept != position) move_code(position, kept);
        ++kept;
    }
    keep_first(kept);
}

// A query cut to bytes for a scan's codes, with what it brings to every
// entry's bounds.
class code_query_t {
public:
    code_query_t(const scan_codes_t& codes, const float* query);
    /*!
        requires
            - query points to as many floats as the codes' vectors hold
        throws
            - std::bad_alloc
    !*/
    ~code_query_t();
    code_query_t(code_query_t&&) noexcept;
    code_query_t& operator=(code_query_t&&) noexcept;

    bool coded() const;
    /*!
        ensures
            - returns false when a value of the query is not finite: the
              codes bound nothing for it, and the exhaustive scan answers it
    !*/

private:
    friend class scan_codes_t;
    std::unique_ptr<code_query_terms_t> terms_;
};

bool code_kernel_available(code_kernel_t kernel);
/*!
    ensures
        - returns true for portable, and for vnni when this CPU runs
          AVX-512 with VNNI
!*/

#endif  // VISTREL_DB_SCAN_CODES_H_
