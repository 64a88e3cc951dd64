#include "db/search/scan_codes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "util/huge_pages.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VISTREL_HAVE_VNNI_KERNEL 1
#endif

// The sums under `omp simd` may run in any order, in vectors or not: where a
// build's instrumentation (the fuzzers' coverage) keeps clang from vectorising
// one, it runs in order, which is as sound.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpass-failed"
#endif

namespace {

constexpr size_t block_entries = 16;
constexpr size_t group_bytes = 4;
constexpr size_t block_group_bytes = block_entries * group_bytes;  // 64
constexpr size_t most_queries_per_pass = 8;

// 2^-40: far above the double rounding the bounds are computed with.
constexpr double epsilon = 0x1p-40;
constexpr double unit_double = 0x1p-53;

}  // namespace

// The bounds of 16 entries, each kind side by side.
struct code_block_bounds_t {
    double squared_norm[block_entries];  // N
    double code_norm[block_entries];     // a
    double residual[block_entries];      // b
    float offset[block_entries];         // o
    float scale[block_entries];          // s
};

namespace {

using block_bounds_t = code_block_bounds_t;

float float_at_least(double value) {
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) < value) rounded = std::nextafter(rounded, INFINITY);
    return rounded;
}

float float_at_most(double value) {
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) > value) rounded = std::nextafter(rounded, -INFINITY);
    return rounded;
}

// What a query brings to every entry's bounds (see the header).
struct query_terms_t {
    std::vector<int32_t> words;  // t, four bytes to a word
    double minus_two_sum;        // -2 Sum(q)
    double minus_two_scale;      // -2 s_q
    double squared_norm;         // |q|^2
    double norm_below;           // <= |q|
    double norm_above;           // >= |q|
    double per_code_norm;        // times a
    double per_residual;         // times b
    double per_squared_norm;     // times N
    double per_offset;           // times |o|
    double constant;
    bool finite;
};

query_terms_t terms_of(const float* query, const double* centre, size_t d, size_t groups) {
    query_terms_t terms{};
    terms.words.assign(groups, 0);
    double largest = 0;
    terms.finite = true;
    for (size_t j = 0; j < d; ++j) {
        terms.finite = terms.finite && std::isfinite(query[j]);
        largest = std::max(largest, std::fabs(static_cast<double>(query[j]) - centre[j]));
    }
    if (!terms.finite) return terms;

    float query_scale = float_at_least(largest / 127);
    if (!std::isnormal(query_scale)) query_scale = 0;
    double sum = 0, absolute_sum = 0, squared = 0, residual = 0, code_squared = 0;
    auto* bytes = reinterpret_cast<int8_t*>(terms.words.data());
    for (size_t j = 0; j < d; ++j) {
        const double value = static_cast<double>(query[j]) - centre[j];
        double code = 0;
        if (query_scale > 0) code = std::clamp(std::nearbyint(value / query_scale), -127.0, 127.0);
        bytes[j] = static_cast<int8_t>(code);
        const double rest = value - static_cast<double>(query_scale) * code;
        sum += value;
        absolute_sum += std::fabs(value);
        squared += value * value;
        residual += rest * rest;
        code_squared += code * code;
    }
    const double grow = 1 + epsilon;
    const double pad = 1 + 4 * epsilon;
    // The residual's own rounding: at most three roundings (the centring
    // among them) of terms <= largest.
    const double residual_norm =
        std::sqrt(residual) * grow + std::sqrt(static_cast<double>(d)) * 6 * unit_double * largest;
    const double query_norm = std::sqrt(squared) * grow;
    const double code_norm = std::sqrt(code_squared) * grow;
    terms.minus_two_sum = -2 * sum;
    terms.minus_two_scale = -2 * static_cast<double>(query_scale);
    terms.squared_norm = squared;
    terms.norm_below = std::sqrt(squared) * (1 - epsilon);
    terms.norm_above = query_norm;
    terms.per_code_norm = (2 * residual_norm * grow + 2 * epsilon * query_scale * code_norm) * pad;
    terms.per_residual = 2 * query_norm * grow * pad;
    terms.per_squared_norm = epsilon * pad;
    terms.per_offset = 2 * epsilon * absolute_sum * pad;
    terms.constant = epsilon * squared * pad;
    return terms;
}

// One query's pass over a range of blocks.
struct query_state_t {
    double lane_least[block_entries] = {INFINITY, INFINITY, INFINITY, INFINITY, INFINITY, INFINITY,
                                        INFINITY, INFINITY, INFINITY, INFINITY, INFINITY, INFINITY,
                                        INFINITY, INFINITY, INFINITY, INFINITY};
    double least_upper = INFINITY;  // as of the last look at lane_least
    double keep_below = INFINITY;   // lower bounds above it cannot be the nearest
    std::vector<code_candidate_t>* candidates;
    // For the k nearest (k > 0): the k least upper bounds, a max-heap with
    // room for k, whose top is least_upper once it is full; keep_below is
    // never above keep_limit.
    size_t k = 0;
    std::vector<double>* uppers = nullptr;
    double keep_limit = INFINITY;

    double least() const { return *std::min_element(lane_least, lane_least + block_entries); }
};

struct float_rounding_t {
    double relative;
    double absolute;
};

float_rounding_t float_rounding(size_t d) {
    return {1.01 * static_cast<double>(d + 3) * 0x1p-24, 4 * static_cast<double>(d) * 0x1p-126};
}

double keep_below(double least_upper, const float_rounding_t& rounding) {
    return (least_upper * (1 + rounding.relative) + 2 * rounding.absolute) /
           (1 - rounding.relative) * (1 + epsilon);
}

// The lower bounds above it cannot be of an entry whose float distance is at
// most float_distance: D (1 - rho) - eta <= f (see the header).
double keep_for_float_distance(double float_distance, const float_rounding_t& rounding) {
    return (float_distance + rounding.absolute) / (1 - rounding.relative) * (1 + epsilon);
}

// Bounds of one block's entries for one query, from their code sums.
// Always inlined, so that the vector kernel's caller compiles it for its
// own instruction set.
#define VISTREL_INLINE inline __attribute__((always_inline))

// Keeps the k least values offered in heap, a max-heap with room for k (so
// that nothing is allocated).
inline void offer_least(std::vector<double>& heap, size_t k, double value) {
    if (heap.size() < k) {
        heap.push_back(value);
        std::push_heap(heap.begin(), heap.end());
    } else if (value < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = value;
        std::push_heap(heap.begin(), heap.end());
    }
}

// A block's upper bounds offered to the k least (state.k > 0).
VISTREL_INLINE void offer_uppers(const double* upper, size_t valid,
                                 const float_rounding_t& rounding, query_state_t& state) {
    std::vector<double>& heap = *state.uppers;
    for (size_t k = 0; k < valid; ++k) offer_least(heap, state.k, upper[k]);
    if (heap.size() == state.k && heap.front() < state.least_upper) {
        state.least_upper = heap.front();
        state.keep_below = std::min(keep_below(state.least_upper, rounding), state.keep_limit);
    }
}

// Entries of one block that may be the nearest, once the block's lower
// bounds are known and some lane's is at most state.keep_below (the least
// upper bound, lane_least, taken first).
VISTREL_INLINE void take_candidates(const block_bounds_t& bounds, const double* lower, size_t valid,
                                    size_t first_position, const query_terms_t& q,
                                    const float_rounding_t& rounding, query_state_t& state) {
    const double least = state.least();
    if (least < state.least_upper) {
        state.least_upper = least;
        state.keep_below = keep_below(least, rounding);
    }
    for (size_t k = 0; k < valid; ++k) {
        if (lower[k] > state.keep_below) continue;
        // The codes' bound grows with the norms; an entry of a norm far from
        // the query's is held off by |D| >= (|x| - |q|)^2.
        const double norm = std::sqrt(bounds.squared_norm[k]);
        const double gap = std::max(
            {0.0, norm * (1 - epsilon) - q.norm_above, q.norm_below - norm * (1 + epsilon)});
        const double bound = std::max(lower[k], gap * gap * (1 - epsilon));
        if (bound <= state.keep_below) state.candidates->push_back({first_position + k, bound});
    }
}

VISTREL_INLINE void bound_block(const block_bounds_t& bounds, const int32_t* sums, size_t valid,
                                size_t first_position, const query_terms_t& q,
                                const float_rounding_t& rounding, query_state_t& state) {
    double lower[block_entries];
    double upper[block_entries];
    for (size_t k = 0; k < block_entries; ++k) {
        const double estimate =
            bounds.squared_norm[k] + static_cast<double>(bounds.offset[k]) * q.minus_two_sum +
            static_cast<double>(bounds.scale[k]) * q.minus_two_scale * static_cast<double>(sums[k]);
        const double slack =
            bounds.code_norm[k] * q.per_code_norm + bounds.residual[k] * q.per_residual +
            bounds.squared_norm[k] * q.per_squared_norm +
            std::fabs(static_cast<double>(bounds.offset[k])) * q.per_offset + q.constant;
        lower[k] = estimate + q.squared_norm - slack;
        upper[k] = estimate + q.squared_norm + slack;
    }
    if (valid < block_entries) {
        for (size_t k = valid; k < block_entries; ++k) lower[k] = upper[k] = INFINITY;
    }
    // The least upper bound across lanes is only taken when some lower bound
    // passes the test, which then tightens.
    if (state.k == 0) {
        for (size_t k = 0; k < block_entries; ++k) {
            state.lane_least[k] = std::min(state.lane_least[k], upper[k]);
        }
    } else {
        offer_uppers(upper, valid, rounding, state);
    }
    int any = 0;
    for (size_t k = 0; k < block_entries; ++k) any |= lower[k] <= state.keep_below ? 1 : 0;
    if (any == 0) return;
    take_candidates(bounds, lower, valid, first_position, q, rounding, state);
}

inline void sum_block_portable(const uint8_t* block, size_t groups, const int32_t* const* words,
                               size_t queries, int32_t (*sums)[block_entries]) {
    for (size_t q = 0; q < queries; ++q) {
        int32_t total[block_entries] = {};
        const auto* query_bytes = reinterpret_cast<const int8_t*>(words[q]);
        for (size_t g = 0; g < groups; ++g) {
            const uint8_t* group = block + g * block_group_bytes;
            const int8_t* t = query_bytes + g * group_bytes;
            for (size_t e = 0; e < block_entries; ++e) {
                const uint8_t* c = group + e * group_bytes;
                total[e] += c[0] * t[0] + c[1] * t[1] + c[2] * t[2] + c[3] * t[3];
            }
        }
        std::memcpy(sums[q], total, sizeof(total));
    }
}

// The scan of blocks [first, last) for the given queries, with a code-sum
// routine Sum(block, groups, words, count, sums) for up to
// most_queries_per_pass queries at a time.
template <typename Sum>
VISTREL_INLINE void scan_blocks(const uint8_t* codes, const block_bounds_t* bounds, size_t groups,
                                size_t count, size_t first, size_t last,
                                const query_terms_t* const* terms, size_t queries,
                                const float_rounding_t& rounding, query_state_t* states, Sum sum) {
    const int32_t* words[most_queries_per_pass];
    int32_t sums[most_queries_per_pass][block_entries];
    for (size_t b = first; b < last; ++b) {
        const uint8_t* block = codes + b * groups * block_group_bytes;
        const size_t first_position = b * block_entries;
        const size_t valid = std::min(block_entries, count - first_position);
        for (size_t q0 = 0; q0 < queries; q0 += most_queries_per_pass) {
            const size_t n = std::min(most_queries_per_pass, queries - q0);
            for (size_t k = 0; k < n; ++k) words[k] = terms[q0 + k]->words.data();
            sum(block, groups, words, n, sums);
            for (size_t k = 0; k < n; ++k) {
                bound_block(bounds[b], sums[k], valid, first_position, *terms[q0 + k], rounding,
                            states[q0 + k]);
            }
        }
    }
}

void scan_portable(const uint8_t* codes, const block_bounds_t* bounds, size_t groups, size_t count,
                   size_t first, size_t last, const query_terms_t* const* terms, size_t queries,
                   const float_rounding_t& rounding, query_state_t* states) {
    scan_blocks(codes, bounds, groups, count, first, last, terms, queries, rounding, states,
                [](const uint8_t* block, size_t groups, const int32_t* const* words, size_t queries,
                   int32_t(*sums)[block_entries]) {
                    sum_block_portable(block, groups, words, queries, sums);
                });
}

#if defined(VISTREL_HAVE_VNNI_KERNEL)

#define VISTREL_VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma")))

// Each query's sums for a block: one multiply-add of 64 byte pairs per
// group, the query's four bytes of that group broadcast to every entry.
template <size_t queries>
VISTREL_VNNI_TARGET inline void sum_block_vnni_fixed(const uint8_t* block, size_t groups,
                                                     const query_terms_t* const* terms,
                                                     __m512i* sums) {
    // Independent sums, so that at least eight multiply-adds are in flight
    // whatever the number of queries.
    constexpr size_t chains = queries >= 8 ? 1 : queries >= 4 ? 2 : queries >= 2 ? 4 : 8;
    const int32_t* words[queries];
    for (size_t q = 0; q < queries; ++q) words[q] = terms[q]->words.data();
    __m512i total[queries][chains];
    for (size_t q = 0; q < queries; ++q) {
        for (size_t c = 0; c < chains; ++c) total[q][c] = _mm512_setzero_si512();
    }
    const size_t whole = groups - groups % chains;
    for (size_t g = 0; g < whole; g += chains) {
        for (size_t c = 0; c < chains; ++c) {
            const __m512i codes = _mm512_loadu_si512(block + (g + c) * block_group_bytes);
            for (size_t q = 0; q < queries; ++q) {
                total[q][c] =
                    _mm512_dpbusd_epi32(total[q][c], codes, _mm512_set1_epi32(words[q][g + c]));
            }
        }
    }
    for (size_t g = whole; g < groups; ++g) {
        const __m512i codes = _mm512_loadu_si512(block + g * block_group_bytes);
        for (size_t q = 0; q < queries; ++q) {
            total[q][0] = _mm512_dpbusd_epi32(total[q][0], codes, _mm512_set1_epi32(words[q][g]));
        }
    }
    for (size_t q = 0; q < queries; ++q) {
        for (size_t c = 1; c < chains; ++c)
            total[q][0] = _mm512_add_epi32(total[q][0], total[q][c]);
        sums[q] = total[q][0];
    }
}

VISTREL_VNNI_TARGET void sum_block_vnni(const uint8_t* block, size_t groups,
                                        const query_terms_t* const* terms, size_t queries,
                                        __m512i* sums) {
    switch (queries) {
        case 1: return sum_block_vnni_fixed<1>(block, groups, terms, sums);
        case 2: return sum_block_vnni_fixed<2>(block, groups, terms, sums);
        case 3: return sum_block_vnni_fixed<3>(block, groups, terms, sums);
        case 4: return sum_block_vnni_fixed<4>(block, groups, terms, sums);
        case 5: return sum_block_vnni_fixed<5>(block, groups, terms, sums);
        case 6: return sum_block_vnni_fixed<6>(block, groups, terms, sums);
        case 7: return sum_block_vnni_fixed<7>(block, groups, terms, sums);
        default: return sum_block_vnni_fixed<8>(block, groups, terms, sums);
    }
}

// A block's bounds as doubles, eight lanes to a register, read once for
// every query the block is scanned for.
struct block_vectors_t {
    __m512d squared_norm[2];
    __m512d offset[2];
    __m512d absolute_offset[2];
    __m512d scale[2];
    __m512d code_norm[2];
    __m512d residual[2];
};

VISTREL_VNNI_TARGET inline void load_block(const block_bounds_t& bounds, block_vectors_t& v) {
    // The zero-masking forms, with every lane kept: GCC takes the plain
    // forms' undefined pass-through for an uninitialised value.
    constexpr __mmask8 all = 0xFF;
    for (size_t h = 0; h < 2; ++h) {
        const size_t at = h * 8;
        v.squared_norm[h] = _mm512_loadu_pd(bounds.squared_norm + at);
        v.offset[h] = _mm512_maskz_cvtps_pd(all, _mm256_loadu_ps(bounds.offset + at));
        v.absolute_offset[h] = _mm512_abs_pd(v.offset[h]);
        v.scale[h] = _mm512_maskz_cvtps_pd(all, _mm256_loadu_ps(bounds.scale + at));
        v.code_norm[h] = _mm512_loadu_pd(bounds.code_norm + at);
        v.residual[h] = _mm512_loadu_pd(bounds.residual + at);
    }
}

// The lanes whose lower bound is at most keep: the lower bound of
// bound_block(), summed in another order (the margin of the header covers
// any order).
VISTREL_VNNI_TARGET inline unsigned lanes_below(const block_vectors_t& v, __m512i sums,
                                                const query_terms_t& q, double keep) {
    constexpr __mmask8 all = 0xFF;
    unsigned passing = 0;
    for (size_t h = 0; h < 2; ++h) {
        const __m256i half = h == 0 ? _mm512_maskz_extracti64x4_epi64(0xF, sums, 0)
                                    : _mm512_maskz_extracti64x4_epi64(0xF, sums, 1);
        const __m512d sum = _mm512_maskz_cvtepi32_pd(all, half);
        __m512d lower =
            _mm512_fmadd_pd(v.offset[h], _mm512_set1_pd(q.minus_two_sum), v.squared_norm[h]);
        lower = _mm512_fmadd_pd(v.squared_norm[h], _mm512_set1_pd(-q.per_squared_norm), lower);
        lower = _mm512_fmadd_pd(v.absolute_offset[h], _mm512_set1_pd(-q.per_offset), lower);
        lower = _mm512_fmadd_pd(v.code_norm[h], _mm512_set1_pd(-q.per_code_norm), lower);
        lower = _mm512_fmadd_pd(v.residual[h], _mm512_set1_pd(-q.per_residual), lower);
        lower = _mm512_add_pd(lower, _mm512_set1_pd(q.squared_norm - q.constant));
        lower = _mm512_fmadd_pd(_mm512_mul_pd(v.scale[h], _mm512_set1_pd(q.minus_two_scale)), sum,
                                lower);
        passing |=
            static_cast<unsigned>(_mm512_cmp_pd_mask(lower, _mm512_set1_pd(keep), _CMP_LE_OQ))
            << (h * 8);
    }
    return passing;
}

// The scan with VNNI sums: each block's lower bounds are tested first, in
// vectors; only a block with a lane that passes goes on to bound_block(),
// which takes its upper bounds and candidates. A block with no lane passing
// holds no upper bound below the least one so far (each upper bound is at
// least its lower bound), so skipping it loses nothing.
VISTREL_VNNI_TARGET void scan_vnni(const uint8_t* codes, const block_bounds_t* bounds,
                                   size_t groups, size_t count, size_t first, size_t last,
                                   const query_terms_t* const* terms, size_t queries,
                                   const float_rounding_t& rounding, query_state_t* states) {
    __m512i sums[most_queries_per_pass];
    block_vectors_t vectors;
    for (size_t b = first; b < last; ++b) {
        const uint8_t* block = codes + b * groups * block_group_bytes;
        const size_t first_position = b * block_entries;
        const size_t valid = std::min(block_entries, count - first_position);
        const unsigned valid_lanes = valid >= block_entries ? 0xFFFFu : (1u << valid) - 1;
        load_block(bounds[b], vectors);
        for (size_t q0 = 0; q0 < queries; q0 += most_queries_per_pass) {
            const size_t n = std::min(most_queries_per_pass, queries - q0);
            sum_block_vnni(block, groups, terms + q0, n, sums);
            for (size_t k = 0; k < n; ++k) {
                query_state_t& state = states[q0 + k];
                const unsigned passing =
                    lanes_below(vectors, sums[k], *terms[q0 + k], state.keep_below) & valid_lanes;
                if (passing == 0) continue;
                alignas(64) int32_t lane_sums[block_entries];
                _mm512_store_si512(lane_sums, sums[k]);
                bound_block(bounds[b], lane_sums, valid, first_position, *terms[q0 + k], rounding,
                            state);
            }
        }
    }
}

#endif

using scan_kernel_t = void (*)(const uint8_t*, const block_bounds_t*, size_t, size_t, size_t,
                               size_t, const query_terms_t* const*, size_t, const float_rounding_t&,
                               query_state_t*);

scan_kernel_t scan_kernel_of(code_kernel_t kernel) {
#if defined(VISTREL_HAVE_VNNI_KERNEL)
    if (kernel == code_kernel_t::vnni) return scan_vnni;
#endif
    return scan_portable;
}

code_kernel_t best_kernel() {
    return code_kernel_available(code_kernel_t::vnni) ? code_kernel_t::vnni
                                                      : code_kernel_t::portable;
}

size_t most_threads() {
    static const size_t most = std::max<size_t>(
        1, std::min<size_t>(most_scan_threads, std::thread::hardware_concurrency()));
    return most;
}

// Runs work(part) for parts [0, parts), the calling thread among the
// threads; with no thread to be had, the calling thread runs the rest.
template <typename Work>
void run_parts(size_t parts, const Work& work) {
    std::vector<std::thread> helpers;
    // Reserved first: once a helper runs, nothing may throw before it is joined.
    helpers.reserve(parts > 0 ? parts - 1 : 0);
    size_t part = 1;
    try {
        for (; part < parts; ++part) helpers.emplace_back(work, part);
    } catch (const std::system_error&) {
    }
    const size_t started = part;
    if (parts > 0) work(0);
    for (std::thread& helper : helpers) helper.join();
    for (size_t rest = started; rest < parts; ++rest) work(rest);
}

size_t threads_for(size_t count) {
    constexpr size_t least_per_thread = size_t{1} << 15;
    return std::max<size_t>(1, std::min(most_threads(), count / least_per_thread));
}

// The mean of up to 2^16 of target's vectors, evenly spread: any centre is
// sound, and a sample's mean is as near the store's as the codes need, for a
// read of a few megabytes. Zero where the mean would be above 2^64 in
// magnitude: a centre within 2^64 keeps every centred float, rounded, within
// the float range (doubles there are 2^75 apart), and so in a float offset.
std::vector<double> centre_of(const scan_target_t& target) {
    constexpr double largest_centred = 0x1p64;
    constexpr size_t most_sampled = size_t{1} << 16;
    std::vector<double> centre(target.d, 0.0);
    if (target.count == 0) return centre;
    const size_t stride = (target.count + most_sampled - 1) / most_sampled;
    size_t sampled = 0;
    for (size_t i = 0; i < target.count; i += stride, ++sampled) {
        const float* x = target.vectors + i * target.d;
        for (size_t j = 0; j < target.d; ++j) centre[j] += x[j];
    }
    for (double& value : centre) {
        value /= static_cast<double>(sampled);
        // A NaN passes: its entry makes the codes unusable anyway.
        if (std::fabs(value) > largest_centred) value = 0;
    }
    return centre;
}

struct entry_code_t {
    double squared_norm;
    double code_norm;
    double residual;
    float offset;
    float scale;
};

// One entry's bytes and bounds (see the header), centred into scratch (d
// doubles); false when a value is not finite. The sums may run in any order
// (the bounds hold for any), so they run as vector instructions, four
// doubles at a time where AVX2 is.
VISTREL_INLINE bool code_entry_body(const float* x, const double* centre, size_t d, double* scratch,
                                    uint8_t* bytes, entry_code_t& code) {
    double* centred = scratch;
    for (size_t j = 0; j < d; ++j) centred[j] = x[j] - centre[j];
    double low = d > 0 ? centred[0] : 0;
    double high = low;
    double squared = 0;
#pragma omp simd reduction(min : low) reduction(max : high) reduction(+ : squared)
    for (size_t j = 0; j < d; ++j) {
        const double value = centred[j];
        low = std::min(low, value);
        high = std::max(high, value);
        squared += value * value;
    }
    // A centred float's square never overflows a double: only a value that
    // is not finite makes the sum so.
    if (!std::isfinite(squared)) return false;
    const float offset = float_at_most(low);
    const float scale = float_at_least((high - static_cast<double>(offset)) / 255);
    const double inverse = scale > 0 ? 1 / static_cast<double>(scale) : 0;
    double residual = 0;
    double code_squared = 0;
    // Any code is sound, as the residual is measured with the code chosen;
    // x_j - m_j >= o keeps it at 0 or more.
#pragma omp simd reduction(+ : residual, code_squared)
    for (size_t j = 0; j < d; ++j) {
        const double value = centred[j];
        const int32_t byte =
            std::min(255, static_cast<int32_t>(std::nearbyint((value - offset) * inverse)));
        const double rest = value - (offset + static_cast<double>(scale) * byte);
        residual += rest * rest;
        code_squared += static_cast<double>(byte) * byte;
        bytes[j] = static_cast<uint8_t>(byte);
    }
    const double largest = std::max(std::fabs(static_cast<double>(offset)), std::fabs(high));
    code.squared_norm = squared;
    code.offset = offset;
    code.scale = scale;
    // code_squared is an exact integer below 2^53.
    code.code_norm = static_cast<double>(scale) * std::sqrt(code_squared) * (1 + epsilon);
    // Each rest had three roundings (the centring among them) of terms no
    // larger than |o| + 255 s + |x_j - m_j|; the last term keeps the bound
    // above zero.
    code.residual =
        std::sqrt(residual) * (1 + epsilon) +
        std::sqrt(static_cast<double>(d)) * 6 * unit_double *
            (std::fabs(static_cast<double>(offset)) + 255 * static_cast<double>(scale) + largest) +
        DBL_MIN;
    return true;
}

bool code_entry_portable(const float* x, const double* centre, size_t d, double* scratch,
                         uint8_t* bytes, entry_code_t& code) {
    return code_entry_body(x, centre, d, scratch, bytes, code);
}

#if defined(VISTREL_HAVE_VNNI_KERNEL)
__attribute__((target("avx2,fma"))) bool code_entry_avx2(const float* x, const double* centre,
                                                         size_t d, double* scratch, uint8_t* bytes,
                                                         entry_code_t& code) {
    return code_entry_body(x, centre, d, scratch, bytes, code);
}
#endif

// Chosen at run time rather than by the loader (an indirect function), which
// sanitizer builds cannot run before their runtime starts.
bool code_entry(const float* x, const double* centre, size_t d, double* scratch, uint8_t* bytes,
                entry_code_t& code) {
    using coder_t = bool (*)(const float*, const double*, size_t, double*, uint8_t*, entry_code_t&);
    static const coder_t coder = [] {
#if defined(VISTREL_HAVE_VNNI_KERNEL)
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return code_entry_avx2;
#endif
        return code_entry_portable;
    }();
    return coder(x, centre, d, scratch, bytes, code);
}

}  // namespace

struct code_query_terms_t {
    query_terms_t terms;
};

bool code_kernel_available(code_kernel_t kernel) {
    if (kernel == code_kernel_t::portable) return true;
#if defined(VISTREL_HAVE_VNNI_KERNEL)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
#else
    return false;
#endif
}

scan_codes_t::scan_codes_t() = default;
scan_codes_t::~scan_codes_t() = default;
scan_codes_t::scan_codes_t(scan_codes_t&&) noexcept = default;
scan_codes_t& scan_codes_t::operator=(scan_codes_t&&) noexcept = default;

void scan_codes_t::clear() {
    vectors_ = nullptr;
    labels_ = nullptr;
    count_ = 0;
    usable_ = false;
    codes_.clear();
    codes_.shrink_to_fit();
    bounds_.clear();
    bounds_.shrink_to_fit();
}

void scan_codes_t::build(const scan_target_t& target) {
    const size_t groups = (target.d + group_bytes - 1) / group_bytes;
    const size_t blocks = (target.count + block_entries - 1) / block_entries;
    scan_codes_t built;
    // Huge pages before the first touch: a million entries' codes fill
    // 40,000 small pages, each first touch a costly fault here.
    built.codes_.reserve(blocks * groups * block_group_bytes);
    advise_huge_pages(built.codes_.data(), built.codes_.capacity());
    built.codes_.resize(blocks * groups * block_group_bytes);
    built.bounds_.reserve(blocks);
    advise_huge_pages(built.bounds_.data(), blocks * sizeof(block_bounds_t));
    built.bounds_.resize(blocks);
    built.vectors_ = target.vectors;
    built.labels_ = target.labels;
    built.count_ = target.count;
    built.d_ = target.d;
    built.groups_ = groups;
    built.usable_ = true;

    const size_t parts = threads_for(target.count);
    const size_t share = (blocks + parts - 1) / parts * block_entries;
    built.centre_ = centre_of(target);
    std::vector<char> finite(parts, 1);
    run_parts(parts, [&](size_t part) {
        const size_t first = std::min(target.count, part * share);
        const size_t last = std::min(target.count, first + share);
        finite[part] = built.code_range(target, first, last) ? 1 : 0;
    });
    built.usable_ = std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
    *this = std::move(built);
}

// Codes entries [first, last) of target into their places; false, and
// the rest left uncoded, at a value that is not finite.
bool scan_codes_t::code_range(const scan_target_t& target, size_t first, size_t last) {
    block_bounds_t* blocks = bounds_.data();
    std::vector<uint8_t> bytes(target.d);
    std::vector<double> centred(target.d);
    for (size_t i = first; i < last; ++i) {
        entry_code_t code{};
        if (!code_entry(target.vectors + i * target.d, centre_.data(), target.d, centred.data(),
                        bytes.data(), code)) {
            return false;
        }
        uint8_t* block = codes_.data() + (i / block_entries) * groups_ * block_group_bytes;
        const size_t lane = i % block_entries;
        for (size_t j = 0; j < target.d; j += group_bytes) {
            std::memcpy(block + (j / group_bytes) * block_group_bytes + lane * group_bytes,
                        bytes.data() + j, std::min(group_bytes, target.d - j));
        }
        block_bounds_t& bounds = blocks[i / block_entries];
        bounds.squared_norm[lane] = code.squared_norm;
        bounds.code_norm[lane] = code.code_norm;
        bounds.residual[lane] = code.residual;
        bounds.offset[lane] = code.offset;
        bounds.scale[lane] = code.scale;
    }
    return true;
}

void scan_codes_t::move_code(size_t from, size_t to) {
    block_bounds_t* blocks = bounds_.data();
    const uint8_t* source = codes_.data() + (from / block_entries) * groups_ * block_group_bytes +
                            (from % block_entries) * group_bytes;
    uint8_t* target = codes_.data() + (to / block_entries) * groups_ * block_group_bytes +
                      (to % block_entries) * group_bytes;
    for (size_t g = 0; g < groups_; ++g) {
        std::memcpy(target + g * block_group_bytes, source + g * block_group_bytes, group_bytes);
    }
    const block_bounds_t& a = blocks[from / block_entries];
    block_bounds_t& b = blocks[to / block_entries];
    const size_t i = from % block_entries;
    const size_t k = to % block_entries;
    b.squared_norm[k] = a.squared_norm[i];
    b.code_norm[k] = a.code_norm[i];
    b.residual[k] = a.residual[i];
    b.offset[k] = a.offset[i];
    b.scale[k] = a.scale[i];
}

void scan_codes_t::remove(const std::vector<size_t>& positions, const scan_target_t& target) {
    size_t next = 0;
    remove_where([&](size_t position) {
        if (next == positions.size() || positions[next] != position) return false;
        ++next;
        return true;
    });
    rebind(target);
}

void scan_codes_t::keep_first(size_t count) {
    count_ = count;
    const size_t blocks = (count_ + block_entries - 1) / block_entries;
    // Shrinking keeps the capacity: nothing is allocated.
    codes_.resize(blocks * groups_ * block_group_bytes);
    bounds_.resize(blocks);
}

void scan_codes_t::rebind(const scan_target_t& target) {
    vectors_ = target.vectors;
    labels_ = target.labels;
}

bool scan_codes_t::describes(const scan_target_t& target) const {
    return usable_ && target.vectors == vectors_ && target.labels == labels_ &&
           target.count == count_ && target.d == d_;
}

size_t scan_codes_t::bytes() const {
    return codes_.capacity() + bounds_.capacity() * sizeof(block_bounds_t);
}

void scan_codes_t::nearest(const scan_target_t& target, const float* const* queries, size_t count,
                           nearest_t* answers) const {
    static const code_kernel_t kernel = best_kernel();
    nearest_with(kernel, target, queries, count, answers);
}

void scan_codes_t::nearest_with(code_kernel_t kernel, const scan_target_t& target,
                                const float* const* queries, size_t count,
                                nearest_t* answers) const {
    std::vector<code_query_t> coded;
    coded.reserve(count);
    std::vector<size_t> coded_at;
    for (size_t k = 0; k < count; ++k) {
        code_query_t query(*this, queries[k]);
        if (query.coded()) {
            coded.push_back(std::move(query));
            coded_at.push_back(k);
        } else {
            answers[k] = nearest_in(target, queries[k]);
        }
    }
    if (coded.empty()) return;

    const std::vector<code_progress_t> found = scan_all(kernel, coded, code_progress_t{});
    for (size_t q = 0; q < coded.size(); ++q) {
        answers[coded_at[q]] = answer(target, queries[coded_at[q]], found[q]);
    }
}

std::vector<code_progress_t> scan_codes_t::scan_all(code_kernel_t kernel,
                                                    const std::vector<code_query_t>& coded,
                                                    const code_progress_t& start) const {
    std::vector<const code_query_t*> coded_queries;
    coded_queries.reserve(coded.size());
    for (const code_query_t& query : coded) coded_queries.push_back(&query);
    const size_t blocks = this->blocks();
    const size_t parts = scan_threads();
    const size_t share = (blocks + parts - 1) / parts;
    std::vector<std::vector<code_progress_t>> found(
        parts, std::vector<code_progress_t>(coded.size(), start));
    std::vector<std::vector<code_progress_t*>> progress(parts);
    for (size_t part = 0; part < parts; ++part) {
        for (code_progress_t& each : found[part]) progress[part].push_back(&each);
    }
    run_parts(parts, [&](size_t part) {
        const size_t first = std::min(blocks, part * share);
        const size_t last = std::min(blocks, first + share);
        scan_with(kernel, first, last, coded_queries.data(), progress[part].data(), coded.size());
    });
    for (size_t q = 0; q < coded.size(); ++q) {
        for (size_t part = 1; part < parts; ++part) merge_progress(found[0][q], found[part][q]);
    }
    return std::move(found[0]);
}

size_t scan_codes_t::blocks() const { return (count_ + block_entries - 1) / block_entries; }

size_t scan_codes_t::scan_threads() const { return threads_for(count_); }

void scan_codes_t::scan(size_t first_block, size_t last_block, const code_query_t* const* queries,
                        code_progress_t* const* progress, size_t count) const {
    static const code_kernel_t kernel = best_kernel();
    scan_with(kernel, first_block, last_block, queries, progress, count);
}

void scan_codes_t::scan_with(code_kernel_t kernel, size_t first_block, size_t last_block,
                             const code_query_t* const* queries, code_progress_t* const* progress,
                             size_t count) const {
    const float_rounding_t rounding = float_rounding(d_);
    const scan_kernel_t scan = scan_kernel_of(kernel);
    constexpr size_t most = 32;
    for (size_t q0 = 0; q0 < count; q0 += most) {
        const query_terms_t* terms[most];
        query_state_t states[most];
        const size_t n = std::min(most, count - q0);
        for (size_t k = 0; k < n; ++k) {
            terms[k] = &queries[q0 + k]->terms_->terms;
            code_progress_t& found = *progress[q0 + k];
            states[k].least_upper = found.least_upper;
            states[k].keep_below =
                std::min(keep_below(states[k].least_upper, rounding), found.keep_limit);
            states[k].candidates = &found.candidates;
            states[k].k = found.k;
            states[k].uppers = &found.uppers;
            states[k].keep_limit = found.keep_limit;
        }
        scan(codes_.data(), bounds_.data(), groups_, count_, first_block, last_block, terms, n,
             rounding, states);
        for (size_t k = 0; k < n; ++k) {
            progress[q0 + k]->least_upper = std::min(states[k].least_upper, states[k].least());
        }
    }
}

std::vector<size_t> scan_codes_t::positions_to_rank(const code_progress_t& progress) const {
    const double below = keep_below(progress.least_upper, float_rounding(d_));
    std::vector<size_t> positions;
    for (const code_candidate_t& candidate : progress.candidates) {
        if (candidate.lower <= below) positions.push_back(candidate.position);
    }
    return positions;
}

nearest_t scan_codes_t::answer(const scan_target_t& target, const float* query,
                               const code_progress_t& progress) const {
    const std::vector<size_t> positions = positions_to_rank(progress);
    return nearest_among(target, query, positions.data(), positions.size());
}

size_t scan_codes_t::ranked(const code_progress_t& progress) const {
    return positions_to_rank(progress).size();
}

void merge_progress(code_progress_t& into, const code_progress_t& part) {
    into.candidates.insert(into.candidates.end(), part.candidates.begin(), part.candidates.end());
    if (into.k == 0) {
        into.least_upper = std::min(into.least_upper, part.least_upper);
        return;
    }
    for (const double upper : part.uppers) offer_least(into.uppers, into.k, upper);
    if (into.uppers.size() == into.k) into.least_upper = into.uppers.front();
}

code_progress_t progress_for_k(size_t k, double max_distance, size_t d) {
    code_progress_t progress;
    progress.k = k;
    progress.uppers.reserve(k);
    // Past the float range the overflowing entries are ranked apart.
    if (max_distance < least_overflowing_distance) {
        progress.keep_limit = keep_for_float_distance(max_distance, float_rounding(d));
    }
    return progress;
}

void scan_codes_t::nearest_k(const scan_target_t& target, const float* const* queries, size_t count,
                             size_t k, double max_distance,
                             std::vector<neighbour_t>* answers) const {
    static const code_kernel_t kernel = best_kernel();
    nearest_k_with(kernel, target, queries, count, k, max_distance, answers);
}

void scan_codes_t::nearest_k_with(code_kernel_t kernel, const scan_target_t& target,
                                  const float* const* queries, size_t count, size_t k,
                                  double max_distance, std::vector<neighbour_t>* answers) const {
    std::vector<code_query_t> coded;
    coded.reserve(count);
    std::vector<size_t> coded_at;
    for (size_t q = 0; q < count; ++q) {
        code_query_t query(*this, queries[q]);
        if (query.coded()) {
            coded.push_back(std::move(query));
            coded_at.push_back(q);
        } else {
            answers[q] =
                nearest_k_among(target, queries[q], nullptr, target.count, k, max_distance);
        }
    }
    if (coded.empty()) return;

    const std::vector<code_progress_t> found =
        scan_all(kernel, coded, progress_for_k(k, max_distance, d_));
    for (size_t q = 0; q < coded.size(); ++q) {
        answers[coded_at[q]] = answer_k(target, queries[coded_at[q]], found[q], max_distance);
    }
}

std::vector<neighbour_t> scan_codes_t::answer_k(const scan_target_t& target, const float* query,
                                                const code_progress_t& progress,
                                                double max_distance) const {
    const float_rounding_t rounding = float_rounding(d_);
    double below = std::min(keep_below(progress.least_upper, rounding), progress.keep_limit);
    std::vector<code_candidate_t> kept;
    for (const code_candidate_t& candidate : progress.candidates) {
        if (candidate.lower <= below) kept.push_back(candidate);
    }
    // The k of least lower bound are most likely the nearest: their k-th
    // float distance f bounds the k-th of all, and only a candidate whose
    // lower bound allows a float distance of f or less needs its own.
    const auto by_lower = [](const code_candidate_t& a, const code_candidate_t& b) {
        return a.lower < b.lower;
    };
    if (kept.size() > 2 * progress.k) {
        const auto first_k = kept.begin() + static_cast<std::ptrdiff_t>(progress.k);
        std::nth_element(kept.begin(), first_k, kept.end(), by_lower);
        std::vector<size_t> first;
        for (auto it = kept.begin(); it != first_k; ++it) first.push_back(it->position);
        const std::vector<neighbour_t> nearest = nearest_k_among(
            target, query, first.data(), first.size(), progress.k, least_overflowing_distance);
        if (nearest.size() == progress.k) {
            below = std::min(below, keep_for_float_distance(nearest.back().distance, rounding));
        }
    }
    std::vector<size_t> positions;
    for (const code_candidate_t& candidate : kept) {
        if (candidate.lower <= below) positions.push_back(candidate.position);
    }
    std::vector<neighbour_t> found = nearest_k_among(target, query, positions.data(),
                                                     positions.size(), progress.k, max_distance);
    // The candidates hold every entry of a finite float distance among the
    // k nearest, but not those that overflow: when the answer may need some,
    // every entry is ranked.
    if (max_distance >= least_overflowing_distance &&
        (found.size() < progress.k || found.back().distance >= least_overflowing_distance)) {
        return nearest_k_among(target, query, nullptr, target.count, progress.k, max_distance);
    }
    return found;
}

code_query_t::code_query_t(const scan_codes_t& codes, const float* query)
    : terms_(std::make_unique<code_query_terms_t>(
          code_query_terms_t{terms_of(query, codes.centre_.data(), codes.d_, codes.groups_)})) {}

code_query_t::~code_query_t() = default;
code_query_t::code_query_t(code_query_t&&) noexcept = default;
code_query_t& code_query_t::operator=(code_query_t&&) noexcept = default;

bool code_query_t::coded() const { return terms_->terms.finite; }
