/*
 * Finds the stored vectors nearest to a query by computing the squared Euclidean distance of each
 * candidate, with no approximation by an index structure. scan_target_of reduces a supported faiss
 * index to plain pointers, which nearest_in, nearest_among and nearest_k_among read with a
 * distance kernel picked once per process. Single answers are kept by best_t and ranked ones by
 * k_first_t. Both settle equal distances by the smaller label, so an answer depends neither on the
 * scan order nor on how a large scan was split.
 */
#include "db/search/nearest_scan.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/invlists/InvertedLists.h>

#include "db/search/store_lists.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VISTREL_HAVE_AVX2_KERNEL 1
#endif

namespace {

// faiss's result heap starts from FLT_MAX and takes only a strictly smaller
// distance, so a distance of FLT_MAX or more (or NaN) is never an answer.
constexpr float no_distance = FLT_MAX;

struct best_t {
    float distance = no_distance;
    int64_t label = -1;

    // Negative labels are skipped, and NaN fails both comparisons. After (2.0, 7), an offer of
    // (2.0, 3) wins on its label. While label is still -1, a distance equal to FLT_MAX is refused,
    // so "nothing found" stays {FLT_MAX, -1}.
    void offer(float distance_, int64_t label_) {
        if (label_ < 0) return;
        if (distance_ < distance || (distance_ == distance && label_ < label && label >= 0)) {
            distance = distance_;
            label = label_;
        }
    }
};

int64_t label_at(const scan_target_t& target, size_t i) {
    return target.labels != nullptr ? target.labels[i] : static_cast<int64_t>(i);
}

// Eight independent lanes, summed pairwise at the end: the compiler turns
// the lane loop into vector instructions of whatever width the baseline has.
float squared_distance_portable(const float* a, const float* b, size_t d) {
    constexpr size_t lanes = 8;
    float sums[lanes] = {};
    size_t j = 0;
    for (; j + lanes <= d; j += lanes) {
        for (size_t l = 0; l < lanes; ++l) {
            const float diff = a[j + l] - b[j + l];
            sums[l] += diff * diff;
        }
    }
    // The tail goes into the lanes from 0 on: for d = 19, two blocks cover 16 values and the last
    // three land in lanes 0, 1 and 2.
    for (size_t l = 0; j < d; ++j, ++l) {
        const float diff = a[j] - b[j];
        sums[l] += diff * diff;
    }
    // Folds the upper half onto the lower, 8 lanes to 4, 2 and 1. Float addition is not
    // associative, so another order could change the last bits of the result.
    for (size_t width = lanes / 2; width > 0; width /= 2) {
        for (size_t l = 0; l < width; ++l) sums[l] += sums[l + width];
    }
    return sums[0];
}

#if defined(VISTREL_HAVE_AVX2_KERNEL)

// The attribute enables AVX2 and FMA for this function alone, so it may run only after
// nearest_avx2_kernel() has found both on the CPU. FMA rounds once where the portable code rounds
// twice, so the two kernels can differ in the last bits. For d = 27 it takes 16 values, then 8,
// then 3 one by one.
__attribute__((target("avx2,fma"))) float squared_distance_avx2(const float* a, const float* b,
                                                                size_t d) {
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    size_t j = 0;
    for (; j + 16 <= d; j += 16) {
        const __m256 diff0 = _mm256_sub_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j));
        const __m256 diff1 = _mm256_sub_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8));
        sum0 = _mm256_fmadd_ps(diff0, diff0, sum0);
        sum1 = _mm256_fmadd_ps(diff1, diff1, sum1);
    }
    if (j + 8 <= d) {
        const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j));
        sum0 = _mm256_fmadd_ps(diff, diff, sum0);
        j += 8;
    }
    // Adds the eight lanes down to one: the upper four onto the lower four, then two onto two,
    // then the second onto the first.
    const __m256 sum = _mm256_add_ps(sum0, sum1);
    __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    half = _mm_add_ps(half, _mm_movehl_ps(half, half));
    half = _mm_add_ss(half, _mm_shuffle_ps(half, half, 1));
    float total = _mm_cvtss_f32(half);
    for (; j < d; ++j) {
        const float diff = a[j] - b[j];
        total += diff * diff;
    }
    return total;
}

__attribute__((target("avx2,fma"))) nearest_t nearest_avx2(const scan_target_t& target,
                                                           const float* query) {
    best_t best;
    const float* vector = target.vectors;
    for (size_t i = 0; i < target.count; ++i, vector += target.d) {
        best.offer(squared_distance_avx2(vector, query, target.d), label_at(target, i));
    }
    return {best.distance, best.label};
}

#endif

using distance_kernel_t = float (*)(const float* vector, const float* query, size_t d);

// The scan and the distance it computes for each vector, chosen together so
// that nearest_among() computes the scan's bits.
struct kernel_pair_t {
    nearest_kernel_t scan;
    distance_kernel_t distance;
};

// Picked on the first call and fixed for the life of the process; initialisation of a local static
// is thread-safe, so concurrent first searches agree on it.
const kernel_pair_t& chosen_kernels() {
    static const kernel_pair_t chosen = [] {
#if defined(VISTREL_HAVE_AVX2_KERNEL)
        if (nearest_avx2_kernel() != nullptr) {
            return kernel_pair_t{nearest_avx2, squared_distance_avx2};
        }
#endif
        return kernel_pair_t{nearest_portable, squared_distance_portable};
    }();
    return chosen;
}

}  // namespace

// On success the target points into the index's own storage, so it must not be used after the
// index is changed or destroyed. On false the target is left as it was. Types are compared exactly
// with typeid because a derived index may store or rank its vectors differently.
bool scan_target_of(const faiss::Index& index, scan_target_t& target) {
    if (index.metric_type != faiss::METRIC_L2) return false;
    if (typeid(index) == typeid(faiss::IndexIVFFlat)) {
        const auto& ivf = static_cast<const faiss::IndexIVFFlat&>(index);
        if (const store_lists_t* shared = store_lists_of(ivf)) {
            // Its labels are the positions.
            target = {shared->vectors(), nullptr, shared->count(), static_cast<size_t>(ivf.d)};
            return true;
        }
        const auto* lists = dynamic_cast<const faiss::ArrayInvertedLists*>(ivf.invlists);
        // With a single inverted list, that list holds all the vectors and scanning it is
        // exhaustive. The code size must be d floats for the bytes to be read as float vectors.
        if (ivf.nlist != 1 || lists == nullptr || lists->ids.size() != 1 ||
            ivf.code_size != static_cast<size_t>(ivf.d) * sizeof(float)) {
            return false;
        }
        target = {reinterpret_cast<const float*>(lists->codes[0].data()), lists->ids[0].data(),
                  lists->ids[0].size(), static_cast<size_t>(ivf.d)};
        return true;
    }
    if (const auto* flat = dynamic_cast<const faiss::IndexFlat*>(&index)) {
        if (typeid(*flat) != typeid(faiss::IndexFlat) &&
            typeid(*flat) != typeid(faiss::IndexFlatL2)) {
            return false;
        }
        target = {reinterpret_cast<const float*>(flat->codes.data()), nullptr,
                  static_cast<size_t>(flat->ntotal), static_cast<size_t>(flat->d)};
        return true;
    }
    return false;
}

nearest_t nearest_portable(const scan_target_t& target, const float* query) {
    best_t best;
    const float* vector = target.vectors;
    for (size_t i = 0; i < target.count; ++i, vector += target.d) {
        best.offer(squared_distance_portable(vector, query, target.d), label_at(target, i));
    }
    return {best.distance, best.label};
}

nearest_kernel_t nearest_avx2_kernel() {
#if defined(VISTREL_HAVE_AVX2_KERNEL)
    // AVX2 and FMA are separate CPU features, and the kernel uses both.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return nearest_avx2;
#endif
    return nullptr;
}

// Positions index the target's vectors, not its labels, and each must be below target.count, as
// nothing is checked here. A count of zero gives {FLT_MAX, -1}.
nearest_t nearest_among(const scan_target_t& target, const float* query, const size_t* positions,
                        size_t count) {
    const distance_kernel_t distance = chosen_kernels().distance;
    best_t best;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = positions[k];
        best.offer(distance(target.vectors + i * target.d, query, target.d), label_at(target, i));
    }
    return {best.distance, best.label};
}

nearest_t nearest_in(const scan_target_t& target, const float* query) {
    const nearest_kernel_t kernel = chosen_kernels().scan;
    // One thread reads memory at well below what the machine delivers, so a
    // large scan is split between a few threads. Searches share the store
    // lock, so several may split at once; each takes at most most_threads,
    // and the machine's memory bandwidth is what they then share.
    constexpr size_t least_per_thread = size_t{1} << 15;
    static const size_t most_threads =
        std::max<size_t>(1, std::min<size_t>(4, std::thread::hardware_concurrency()));
    // A second thread is used from 65536 vectors on: 65535 / 32768 is 1, which stays on the
    // calling thread, and 100000 / 32768 is 3, capped by most_threads.
    const size_t threads = std::min(most_threads, target.count / least_per_thread);
    if (threads < 2) return kernel(target, query);

    std::vector<nearest_t> found(threads);
    std::vector<std::thread> helpers;
    // Reserved first: once a helper runs, nothing may throw before it is joined.
    helpers.reserve(threads - 1);
    // Rounded up so that the parts cover all vectors: 100000 in 3 parts gives 33334, 33334 and
    // 33332.
    const size_t share = (target.count + threads - 1) / threads;
    const auto scan_part = [&](size_t part) {
        const size_t first = part * share;
        const size_t count = std::min(share, target.count - first);
        scan_target_t piece{target.vectors + first * target.d,
                            target.labels != nullptr ? target.labels + first : nullptr, count,
                            target.d};
        found[part] = kernel(piece, query);
        // Without labels the kernel returns positions counted from the start of the piece, so the
        // piece's offset is added. A label of -1 means nothing was found and must stay negative
        // for the merge to skip it.
        if (target.labels == nullptr && found[part].label >= 0) {
            found[part].label += static_cast<int64_t>(first);
        }
    };
    size_t part = 1;
    try {
        for (; part < threads; ++part) helpers.emplace_back(scan_part, part);
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread scans what is left.
    }
    // When thread creation fails, part is still the index that got no thread. With 4 parts and a
    // failure at 2, the caller scans part 0, joins helper 1, then scans 2 and 3.
    const size_t started = part;
    scan_part(0);
    for (std::thread& helper : helpers) helper.join();
    for (size_t rest = started; rest < threads; ++rest) scan_part(rest);

    best_t best;
    for (const nearest_t& each : found) best.offer(each.distance, each.label);
    return {best.distance, best.label};
}

// A strict order, as the standard heap functions require; the label makes the ranking of equal
// distances repeatable.
bool nearer(const neighbour_t& a, const neighbour_t& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.label < b.label);
}

namespace {

// The k first by nearer() of those offered: a heap whose top is the last
// of them, so that each offer costs O(log k).
class k_first_t {
public:
    explicit k_first_t(size_t k) : k_(k) { kept_.reserve(k); }

    bool full() const { return kept_.size() == k_; }

    void offer(const neighbour_t& candidate) {
        // With k of zero, full() is true at once and front() would read an empty vector.
        if (k_ == 0) return;
        if (!full()) {
            kept_.push_back(candidate);
            std::push_heap(kept_.begin(), kept_.end(), nearer);
        } else if (nearer(candidate, kept_.front())) {
            // pop_heap moves the furthest kept entry to the back, where the candidate overwrites
            // it. With k = 2 and distances 5, 3, 4, the 4 replaces the 5.
            std::pop_heap(kept_.begin(), kept_.end(), nearer);
            kept_.back() = candidate;
            std::push_heap(kept_.begin(), kept_.end(), nearer);
        }
    }

    std::vector<neighbour_t> sorted() && {
        std::sort_heap(kept_.begin(), kept_.end(), nearer);
        return std::move(kept_);
    }

private:
    size_t k_;
    std::vector<neighbour_t> kept_;
};

// Stays finite where float overflows: a difference of 1e20 squares to 1e40, beyond FLT_MAX (about
// 3.4e38) but well within double.
double float64_distance(const float* vector, const float* query, size_t d) {
    double sum = 0;
    for (size_t j = 0; j < d; ++j) {
        const double diff = static_cast<double>(vector[j]) - static_cast<double>(query[j]);
        sum += diff * diff;
    }
    return sum;
}

}  // namespace

// Null positions mean the first count vectors. The limit is inclusive, and fewer than k answers
// come back when too few candidates qualify, nearest first.
std::vector<neighbour_t> nearest_k_among(const scan_target_t& target, const float* query,
                                         const size_t* positions, size_t count, size_t k,
                                         double max_distance) {
    const distance_kernel_t distance = chosen_kernels().distance;
    const auto position_at = [positions](size_t n) {
        return positions != nullptr ? positions[n] : n;
    };
    k_first_t first(k);
    bool overflowed = false;
    for (size_t n = 0; n < count; ++n) {
        const size_t i = position_at(n);
        const int64_t label = label_at(target, i);
        if (label < 0) continue;
        const float found = distance(target.vectors + i * target.d, query, target.d);
        // As in faiss, FLT_MAX or more (or NaN) is no float distance.
        if (!(found < no_distance)) {
            overflowed = true;
            continue;
        }
        if (found <= max_distance) first.offer({found, label});
    }
    // The second ranking is needed only if places are left, some distance overflowed and the limit
    // reaches that far. A k of zero counts as full and returns here.
    if (first.full() || !overflowed || max_distance < least_overflowing_distance) {
        return std::move(first).sorted();
    }
    // An infinite or NaN query component makes the float64 distances infinite or NaN too, so they
    // could not rank anything.
    for (size_t j = 0; j < target.d; ++j) {
        if (!std::isfinite(query[j])) return std::move(first).sorted();
    }
    // Those whose float distance overflows come after every other: a second
    // ranking, by float64 distance, fills what the first left.
    std::vector<neighbour_t> answers = std::move(first).sorted();
    // Cannot underflow, since the first ranking holds at most k entries.
    k_first_t beyond(k - answers.size());
    for (size_t n = 0; n < count; ++n) {
        const size_t i = position_at(n);
        const int64_t label = label_at(target, i);
        const float* vector = target.vectors + i * target.d;
        // Repeats the float test with the same kernel, so a vector ranked in the first pass, or
        // rejected there by max_distance, is not offered again.
        if (label < 0 || distance(vector, query, target.d) < no_distance) continue;
        const double far = float64_distance(vector, query, target.d);
        if (far <= max_distance) beyond.offer({far, label});
    }
    for (const neighbour_t& each : std::move(beyond).sorted()) answers.push_back(each);
    return answers;
}
