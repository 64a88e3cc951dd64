// In-process figures of searches for many queries at once (what
// /search_embeddings runs), side by side in one run on one store, and their
// exactness. The store is --entries entries of bench/planted_store.h's
// vectors, saved with insert_db and indexed with init_faiss_db as the service
// does, each tagged "e<index>" but for ten spread over the store, tagged
// "ten". It prints, as medians of --rounds rounds:
//   - one query, and 32 queries one search each (as 32 requests search), and
//     32 queries in one search; for k = 1 and k = 10;
//   - one query within the tag of ten entries;
// then checks --random random and --adversarial adversarial queries, in
// searches of up to 1000, with k = 10 and with distance thresholds and tag
// filters, against the exhaustive float scan (every list, bit for bit: any
// difference makes the bench exit 1) and against a float64 brute force (the
// lists whose entries or distances differ from it are counted and shown).
// The store must fit the build's limit (make bench-large builds one).
//
//   search_many_bench --entries 1000000 --random 5000 --adversarial 5000
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "db/search/nearest_scan.h"
#include "db/store/store.h"
#include "planted_store.h"

namespace {

using planted::d;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times of searches that take turns in every round, so that a change of the
// machine's load falls on all of them alike.
class turns_t {
public:
    template <typename Work>
    void take(size_t kind, const Work& work) {
        if (times_.size() <= kind) times_.resize(kind + 1);
        const auto started = std::chrono::steady_clock::now();
        work();
        times_[kind].push_back(seconds_since(started) * 1e3);
    }

    double median_ms(size_t kind) {
        std::vector<double>& times = times_[kind];
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

private:
    std::vector<std::vector<double>> times_;
};

// Runs work(first, last) over [0, count) split between the machine's cores.
template <typename Work>
void on_every_core(size_t count, const Work& work) {
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t share = (count + threads - 1) / threads;
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(work, std::min(count, t * share), std::min(count, (t + 1) * share));
    }
    work(0, std::min(count, share));
    for (std::thread& helper : helpers) helper.join();
}

// What one search of the exactness run asks.
struct asked_t {
    size_t k;
    double max_distance;
    std::vector<std::string> metas;  // empty: no filter
};

// Whether each entry is tagged one of asked.metas (or there is no filter).
std::vector<char> wanted(const asked_t& asked) REQUIRES_SHARED(db_mutex) {
    std::vector<char> mask(dbsize(), 1);
    if (asked.metas.empty()) return mask;
    for (size_t i = 0; i < dbsize(); ++i) {
        mask[i] = std::find(asked.metas.begin(), asked.metas.end(), dbmeta[i]) != asked.metas.end();
    }
    return mask;
}

// The k first of a ranking, by key then label, merged a slice at a time.
struct ranked_t {
    bool overflowed;
    double distance;
    int64_t label;
    bool operator<(const ranked_t& other) const {
        if (overflowed != other.overflowed) return !overflowed;
        if (distance != other.distance) return distance < other.distance;
        return label < other.label;
    }
};

void keep_first(std::vector<ranked_t>& list, size_t k) {
    std::sort(list.begin(), list.end());
    if (list.size() > k) list.resize(k);
}

double float64_distance(const scan_target_t& target, const float* query, int64_t label) {
    const float* vector = target.vectors + static_cast<size_t>(label) * d;
    double sum = 0;
    for (size_t j = 0; j < d; ++j) {
        const double diff = static_cast<double>(vector[j]) - static_cast<double>(query[j]);
        sum += diff * diff;
    }
    return sum;
}

// For each query, the float scan's list (nearest_k_among over each slice of
// the store, merged) and the float64 brute force's (every distance a sum of
// squares in double, lower index on ties): slices of the store stay in
// cache for a batch of queries.
void references(const scan_target_t& target, const std::vector<float>& queries,
                const asked_t& asked, std::vector<std::vector<ranked_t>>& float_lists,
                std::vector<std::vector<ranked_t>>& float64_lists) REQUIRES_SHARED(db_mutex) {
    const size_t count = queries.size() / d;
    float_lists.assign(count, {});
    float64_lists.assign(count, {});
    constexpr size_t slice = 2048;
    const std::vector<char> mask = wanted(asked);
    on_every_core(count, [&](size_t first_query, size_t last_query) {
        std::vector<size_t> positions;
        for (size_t first = 0; first < target.count; first += slice) {
            const size_t last = std::min(target.count, first + slice);
            positions.clear();
            for (size_t i = first; i < last; ++i) {
                if (mask[i] != 0) positions.push_back(i);
            }
            for (size_t q = first_query; q < last_query; ++q) {
                const float* query = &queries[q * d];
                for (const neighbour_t& found :
                     nearest_k_among(target, query, positions.data(), positions.size(), asked.k,
                                     asked.max_distance)) {
                    const size_t at = static_cast<size_t>(found.label);
                    const bool overflowed = nearest_among(target, query, &at, 1).label < 0;
                    float_lists[q].push_back({overflowed, found.distance, found.label});
                }
                keep_first(float_lists[q], asked.k);
                std::vector<ranked_t>& exact = float64_lists[q];
                for (const size_t i : positions) {
                    const double sum = float64_distance(target, query, static_cast<int64_t>(i));
                    if (std::isfinite(sum) && sum <= asked.max_distance) {
                        exact.push_back({false, sum, static_cast<int64_t>(i)});
                    }
                }
                keep_first(exact, asked.k);
            }
        }
    });
}

bool same_list(const std::vector<neighbour_t>& got, const std::vector<ranked_t>& want) {
    if (got.size() != want.size()) return false;
    for (size_t n = 0; n < got.size(); ++n) {
        if (got[n].label != want[n].label || got[n].distance != want[n].distance) return false;
    }
    return true;
}

bool same_entries(const std::vector<neighbour_t>& got, const std::vector<ranked_t>& want) {
    if (got.size() != want.size()) return false;
    for (size_t n = 0; n < got.size(); ++n) {
        if (got[n].label != want[n].label) return false;
    }
    return true;
}

// A float distance differs from the float64 one by at most this (each of
// its d squares through at most d + 2 roundings; see db/search/scan_codes.h).
constexpr double rounding_relative = 1.01 * static_cast<double>(d + 3) * 0x1p-24;
constexpr double rounding_absolute = 4 * static_cast<double>(d) * 0x1p-126;

bool within_rounding(double a, double b) {
    return std::fabs(a - b) <= rounding_relative * std::max(a, b) + rounding_absolute;
}

// got is the float64 brute force's list up to float rounding: each distance
// within rounding of its entry's float64 distance (equal past the float
// range), the n-th entry's float64 distance within twice the rounding of
// the brute force's n-th, and an entry more or less only at max_distance.
bool float64_up_to_rounding(const scan_target_t& target, const float* query,
                            const std::vector<neighbour_t>& got, const std::vector<ranked_t>& want,
                            double max_distance) {
    for (size_t n = 0; n < std::max(got.size(), want.size()); ++n) {
        if (n >= got.size() || n >= want.size()) {
            const double edge = n < got.size() ? got[n].distance : want[n].distance;
            if (!within_rounding(edge, max_distance)) return false;
            continue;
        }
        const double exact = float64_distance(target, query, got[n].label);
        const bool beyond = got[n].distance >= least_overflowing_distance;
        if (beyond ? got[n].distance != exact : !within_rounding(got[n].distance, exact)) {
            return false;
        }
        if (exact > want[n].distance * (1 + 2 * rounding_relative) + 2 * rounding_absolute) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t entries = 100000, random_count = 5000, adversarial_count = 5000, rounds = 30;
    if (!read_options(argc, argv,
                      {{"--entries", &entries},
                       {"--random", &random_count},
                       {"--adversarial", &adversarial_count},
                       {"--rounds", &rounds}})) {
        return 2;
    }
    if (entries > size_t{dblimit} + 1) {
        std::fprintf(stderr, "%zu entries do not fit the build's limit of %zu\n", entries,
                     size_t{dblimit} + 1);
        return 2;
    }
    std::mt19937 generator(29);
    std::vector<float> vectors = planted::make_store(entries, generator);
    std::vector<size_t> ten;
    for (size_t n = 0; n < 10; ++n) ten.push_back(n * (entries / 10) + 3);
    {
        change_lock lock;
        auto started = std::chrono::steady_clock::now();
        for (size_t i = 0; i < entries; ++i) {
            const bool of_ten = std::find(ten.begin(), ten.end(), i) != ten.end();
            insert_db(embedding_t(&vectors[i * d], &vectors[(i + 1) * d]),
                      of_ten ? "ten" : "e" + std::to_string(i));
        }
        init_faiss_db();
        std::printf("entries %zu: saved and indexed in %.1f s\n", entries, seconds_since(started));
    }
    vectors.clear();
    vectors.shrink_to_fit();

    reader_lock lock(db_mutex);
    scan_target_t target{};
    if (!scan_target_of(*faiss_db, target)) return 1;
    const std::vector<float> timed = planted::random_queries(db, 32 * rounds, generator);
    std::vector<const float*> pointers;
    for (size_t q = 0; q < 32 * rounds; ++q) pointers.push_back(&timed[q * d]);

    // Side by side, each round on fresh queries.
    const std::vector<std::string> ten_tag = {"ten"};
    many_search_t within;
    within.metas = &ten_tag;
    turns_t turns;
    for (size_t r = 0; r < rounds; ++r) {
        turns.take(0, [&] { search_nearest(pointers[32 * r]); });
        turns.take(1, [&] {
            for (size_t q = 0; q < 32; ++q) search_nearest(pointers[32 * r + q]);
        });
        size_t kind = 2;
        for (const size_t k : {size_t{1}, size_t{10}}) {
            for (const size_t queries : {size_t{1}, size_t{32}}) {
                many_search_t search;
                search.k = k;
                turns.take(kind++,
                           [&] { search_nearest_many(&pointers[32 * r], queries, search); });
            }
        }
        turns.take(6, [&] { search_nearest_many(&pointers[32 * r], 1, within); });
    }
    const double single = turns.median_ms(0), single_32 = turns.median_ms(1);
    const double many[2][2] = {{turns.median_ms(2), turns.median_ms(3)},
                               {turns.median_ms(4), turns.median_ms(5)}};
    const double tagged = turns.median_ms(6);
    std::printf("medians of %zu rounds, in ms:\n", rounds);
    std::printf("  /search_embedding's search: 1 query %.3f, 32 queries one by one %.3f\n", single,
                single_32);
    std::printf("  one search of 1 query: k 1 %.3f, k 10 %.3f (%.2fx)\n", many[0][0], many[1][0],
                many[1][0] / many[0][0]);
    std::printf("  one search of 32 queries: k 1 %.3f (%.2fx one query), k 10 %.3f (%.2fx k 1)\n",
                many[0][1], many[0][1] / many[0][0], many[1][1], many[1][1] / many[0][1]);
    std::printf("  1 query within a tag of 10 entries: %.4f\n", tagged);

    // Exactness: every kind of search on random and adversarial queries.
    std::uniform_int_distribution<size_t> entry(0, entries - 1);
    size_t float_differences = 0, float64_differences = 0, ties_total = 0, lists = 0;
    for (const bool adversarial : {false, true}) {
        const size_t count = adversarial ? adversarial_count : random_count;
        const std::vector<float> queries = adversarial
                                               ? planted::adversarial_queries(db, count, generator)
                                               : planted::random_queries(db, count, generator);
        for (size_t first = 0; first < count; first += 1000) {
            const size_t batch = std::min<size_t>(1000, count - first);
            const size_t kind = first / 1000 % 4;
            const std::vector<float> part(
                queries.begin() + static_cast<ptrdiff_t>(first * d),
                queries.begin() + static_cast<ptrdiff_t>((first + batch) * d));
            asked_t asked{10, INFINITY, {}};
            if (kind == 1) asked.max_distance = 40.0;  // a threshold some entries are within
            if (kind == 2) asked.max_distance = 1e-3;  // copies and near-copies alone
            if (kind == 3 || (kind == 2 && adversarial)) {
                asked.metas = {"ten"};
                for (size_t n = 0; n < 200; ++n)
                    asked.metas.push_back("e" + std::to_string(entry(generator)));
            }
            many_search_t search;
            search.k = asked.k;
            search.max_distance = asked.max_distance;
            if (!asked.metas.empty()) search.metas = &asked.metas;
            std::vector<const float*> batch_pointers;
            for (size_t q = 0; q < batch; ++q) batch_pointers.push_back(&part[q * d]);
            const auto started = std::chrono::steady_clock::now();
            const std::vector<std::vector<neighbour_t>> got =
                search_nearest_many(batch_pointers.data(), batch, search);
            const double searched = seconds_since(started);
            std::vector<std::vector<ranked_t>> float_lists, float64_lists;
            references(target, part, asked, float_lists, float64_lists);
            size_t differ = 0, differ64 = 0, near_ties = 0;
            for (size_t q = 0; q < batch; ++q) {
                if (!same_list(got[q], float_lists[q])) {
                    if (differ++ < 3)
                        std::printf("    query %zu differs from the float scan\n", first + q);
                }
                if (!same_entries(got[q], float64_lists[q])) ++near_ties;
                if (!float64_up_to_rounding(target, batch_pointers[q], got[q], float64_lists[q],
                                            asked.max_distance)) {
                    if (differ64++ < 3) {
                        std::printf("    query %zu: first %lld %.9g, float64 %lld %.9g\n",
                                    first + q,
                                    got[q].empty() ? -1LL : static_cast<long long>(got[q][0].label),
                                    got[q].empty() ? 0.0 : got[q][0].distance,
                                    float64_lists[q].empty()
                                        ? -1LL
                                        : static_cast<long long>(float64_lists[q][0].label),
                                    float64_lists[q].empty() ? 0.0 : float64_lists[q][0].distance);
                    }
                }
            }
            std::printf(
                "  %zu %s queries, k %zu, within %g, %zu tags: %.2f ms a query; differ from "
                "the float scan %zu, from float64 beyond float rounding %zu (entries other than "
                "float64's, all at near-ties: %zu)\n",
                batch, adversarial ? "adversarial" : "random", asked.k, asked.max_distance,
                asked.metas.size(), searched * 1e3 / static_cast<double>(batch), differ, differ64,
                near_ties);
            ties_total += near_ties;
            float_differences += differ;
            float64_differences += differ64;
            lists += batch;
        }
    }
    std::printf(
        "exactness: %zu lists, %zu differ from the exhaustive float scan, %zu from a "
        "float64 brute force beyond float rounding; %zu name, at near-ties within float "
        "rounding, other entries than the float64 brute force\n",
        lists, float_differences, float64_differences, ties_total);
    return float_differences == 0 && float64_differences == 0 ? 0 : 1;
}
