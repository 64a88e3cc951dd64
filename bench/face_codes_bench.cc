// In-process figures of searches from compact codes on face-like stores
// (bench/face_like.py writes them), beside an isotropic Gaussian store of the
// same size, and their exactness. For each store it prints the time to code
// it, and for each kind of query (a known person's new photo, a stranger's,
// adversarial ones aimed at the store's ties and at the codes' weak spots):
//   - how many entries a search computes the float distance of (the ones
//     the codes cannot rule out), for the first --ranked queries: median,
//     99th percentile and most;
//   - CPU a query in shared passes of 32, and one search alone in a pass of
//     its own (median and 99th percentile of wall time);
//   - the first --exact queries of each kind against the exhaustive float
//     scan (label and distance bits: any difference makes the bench exit 1)
//     and against a float64 brute force (a different entry is allowed only
//     where float rounding decides it, and counted).
//
//   face_codes_bench --faces faces --exact 1000
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "db/search/nearest_scan.h"
#include "db/search/scan_codes.h"
#include "db/search/shared_scan.h"
#include "planted_store.h"

namespace {

constexpr size_t d = planted::d;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> read_rows(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    std::vector<float> rows(static_cast<size_t>(size) / sizeof(float));
    const size_t read = std::fread(rows.data(), sizeof(float), rows.size(), file);
    std::fclose(file);
    if (read != rows.size() || rows.size() % d != 0) throw std::runtime_error("short " + path);
    return rows;
}

struct reference_t {
    nearest_t float_scan;  // nearest_in()'s answer over the whole store
    int64_t float64_label;
    double float64_distance;
};

double float64_distance(const float* x, const float* q) {
    double sum = 0;
    for (size_t j = 0; j < d; ++j) {
        const double diff = static_cast<double>(x[j]) - static_cast<double>(q[j]);
        sum += diff * diff;
    }
    return sum;
}

// The float scan's answers (nearest_in() over slices of the store, merged
// by its own rule) and the float64 brute force's (lower index on ties),
// a slice of the store staying in cache for every query of a thread.
std::vector<reference_t> references(const std::vector<float>& vectors, const float* queries,
                                    size_t count) {
    const size_t entries = vectors.size() / d;
    std::vector<reference_t> found(count, reference_t{{FLT_MAX, -1}, -1, INFINITY});
    constexpr size_t slice = 2048;
    const auto work = [&](size_t first_query, size_t last_query) {
        for (size_t first = 0; first < entries; first += slice) {
            const size_t size = std::min(slice, entries - first);
            const scan_target_t part{&vectors[first * d], nullptr, size, d};
            for (size_t q = first_query; q < last_query; ++q) {
                const float* query = queries + q * d;
                reference_t& best = found[q];
                nearest_t near = nearest_in(part, query);
                if (near.label >= 0) {
                    near.label += static_cast<int64_t>(first);
                    if (near.distance < best.float_scan.distance ||
                        (near.distance == best.float_scan.distance && best.float_scan.label >= 0 &&
                         near.label < best.float_scan.label)) {
                        best.float_scan = near;
                    }
                }
                for (size_t i = first; i < first + size; ++i) {
                    const double distance = float64_distance(&vectors[i * d], query);
                    if (distance < best.float64_distance) {
                        best.float64_distance = distance;
                        best.float64_label = static_cast<int64_t>(i);
                    }
                }
            }
        }
    };
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> helpers;
    const size_t share = (count + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(work, std::min(count, t * share), std::min(count, (t + 1) * share));
    }
    work(0, std::min(count, share));
    for (std::thread& helper : helpers) helper.join();
    return found;
}

// Face-like adversarial queries: planted_store.h's (stored entries, one ulp
// away, far away, overflowing, the origin, constants, tiny values), and
// copies of entries saved twice (ties to the lower index), the midpoint of
// two entries, the store's mean (where every entry's centred code is far
// from the query's), and an entry pushed 10^4 times as far from the mean.
std::vector<float> adversarial_queries(const std::vector<float>& vectors, size_t count,
                                       std::mt19937& generator) {
    const size_t entries = vectors.size() / d;
    std::vector<float> queries = planted::adversarial_queries(vectors, count, generator);
    std::vector<double> mean(d, 0.0);
    for (size_t i = 0; i < entries; ++i) {
        for (size_t j = 0; j < d; ++j) mean[j] += vectors[i * d + j];
    }
    std::uniform_int_distribution<size_t> pick(0, entries - 1);
    for (size_t q = 1; q < count; q += 2) {
        float* query = &queries[q * d];
        const float* a = &vectors[pick(generator) * d];
        const float* b = &vectors[pick(generator) * d];
        for (size_t j = 0; j < d; ++j) {
            const float centre = static_cast<float>(mean[j] / static_cast<double>(entries));
            switch (q / 2 % 4) {
                case 0:  // a copy saved twice (every 500th entry repeats the one before)
                    query[j] = vectors[(q / 8 * 500 % (entries - 1)) * d + j];
                    break;
                case 1:  // halfway between two entries
                    query[j] = (a[j] + b[j]) / 2;
                    break;
                case 2:  // the mean
                    query[j] = centre;
                    break;
                default:  // far out from the mean, the way of an entry
                    query[j] = centre + (a[j] - centre) * 1e4f;
                    break;
            }
        }
    }
    return queries;
}

struct kind_t {
    const char* name;
    std::vector<float> queries;
};

double percentile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(at * values.size()))];
}

// Returns how many of the checked answers differ from the float scan.
size_t measure(const char* store_name, const std::vector<float>& vectors,
               const std::vector<kind_t>& kinds, size_t exact, size_t alone,
               size_t ranked_queries) {
    const size_t entries = vectors.size() / d;
    const scan_target_t target{vectors.data(), nullptr, entries, d};
    auto started = std::chrono::steady_clock::now();
    const std::clock_t cpu_started = std::clock();
    scan_codes_t codes;
    codes.build(target);
    std::printf(
        "%s store, %zu entries: coded in %.3f s (%.3f s of CPU), codes %.1f MB "
        "(vectors %.1f MB)\n",
        store_name, entries, seconds_since(started),
        static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC,
        static_cast<double>(codes.bytes()) / 1e6,
        static_cast<double>(vectors.size() * sizeof(float)) / 1e6);
    size_t wrong = 0;
    shared_scan_t shared;
    for (const kind_t& kind : kinds) {
        const size_t count = kind.queries.size() / d;
        std::vector<const float*> pointers(count);
        for (size_t q = 0; q < count; ++q) pointers[q] = &kind.queries[q * d];

        // The entries each search ranks: a whole pass for each query.
        std::vector<double> ranked;
        for (size_t q = 0; q < std::min(count, ranked_queries); ++q) {
            const code_query_t query(codes, pointers[q]);
            if (!query.coded()) continue;
            code_progress_t progress;
            code_progress_t* progress_of[] = {&progress};
            const code_query_t* queries[] = {&query};
            codes.scan(0, codes.blocks(), queries, progress_of, 1);
            ranked.push_back(static_cast<double>(codes.ranked(progress)));
        }

        std::vector<nearest_t> got(count);
        started = std::chrono::steady_clock::now();
        const std::clock_t cpu_at = std::clock();
        for (size_t q = 0; q < count; q += most_shared_queries) {
            codes.nearest(target, &pointers[q], std::min(most_shared_queries, count - q), &got[q]);
        }
        const double pass_cpu = static_cast<double>(std::clock() - cpu_at) / CLOCKS_PER_SEC;

        std::vector<double> alone_times;
        for (size_t q = 0; q < std::min(alone, count); ++q) {
            started = std::chrono::steady_clock::now();
            const nearest_t found = shared.nearest(codes, target, pointers[q]);
            alone_times.push_back(seconds_since(started));
            if (found.label != got[q].label) ++wrong;
        }

        const size_t checked = std::min(exact, count);
        started = std::chrono::steady_clock::now();
        const std::vector<reference_t> want = references(vectors, kind.queries.data(), checked);
        const double reference_seconds = seconds_since(started);
        size_t differ = 0, other_float64 = 0, beyond_rounding = 0;
        const double rho = 1.01 * static_cast<double>(d + 3) * 0x1p-24;
        for (size_t q = 0; q < checked; ++q) {
            if (got[q].label != want[q].float_scan.label ||
                std::memcmp(&got[q].distance, &want[q].float_scan.distance, sizeof(float)) != 0) {
                if (differ++ < 5) {
                    std::printf("  %s query %zu: %lld %.9g, the float scan %lld %.9g\n", kind.name,
                                q, static_cast<long long>(got[q].label), got[q].distance,
                                static_cast<long long>(want[q].float_scan.label),
                                want[q].float_scan.distance);
                }
            }
            if (got[q].label < 0 || got[q].label == want[q].float64_label) continue;
            ++other_float64;
            // Another entry than float64's only where float rounding decides.
            const double mine =
                float64_distance(&vectors[static_cast<size_t>(got[q].label) * d], pointers[q]);
            if (mine - want[q].float64_distance > 2 * rho * mine + 8 * d * 0x1p-126) {
                ++beyond_rounding;
            }
        }
        wrong += differ + beyond_rounding;
        std::printf(
            "  %-12s %zu queries: ranked exactly median %.0f, 99th %.0f, most %.0f of %zu; "
            "passes of %zu %.3f ms of CPU a query; alone p50 %.3f ms, p99 %.3f ms\n",
            kind.name, count, percentile(ranked, 0.5), percentile(ranked, 0.99),
            percentile(ranked, 1.0), entries, most_shared_queries,
            pass_cpu * 1e3 / static_cast<double>(count), percentile(alone_times, 0.5) * 1e3,
            percentile(alone_times, 0.99) * 1e3);
        std::printf(
            "  %-12s %zu checked: %zu differ from the float scan, %zu name another entry "
            "than float64 (%zu beyond float rounding) (references %.1f s)\n",
            "", checked, differ, other_float64, beyond_rounding, reference_seconds);
        std::fflush(stdout);
    }
    return wrong;
}

}  // namespace

int main(int argc, char** argv) {
    std::string prefix;
    size_t exact = 1000, alone = 500, adversarial = 10000, ranked = 1000;
    if (!read_options(argc, argv,
                      {{"--exact", &exact},
                       {"--alone", &alone},
                       {"--adversarial", &adversarial},
                       {"--ranked", &ranked}},
                      {{"--faces", &prefix}})) {
        return 2;
    }
    if (prefix.empty()) {
        std::fprintf(stderr, "usage: face_codes_bench --faces PREFIX [--exact N] [--alone N]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::mt19937 generator(44);
    size_t wrong = 0;
    {
        const std::vector<float> store = read_rows(prefix + ".store.f32");
        std::vector<kind_t> kinds;
        kinds.push_back({"enrolled", read_rows(prefix + ".enrolled.f32")});
        kinds.push_back({"strangers", read_rows(prefix + ".strangers.f32")});
        kinds.push_back({"adversarial", adversarial_queries(store, adversarial, generator)});
        wrong += measure("face-like", store, kinds, exact, alone, ranked);
    }
    {
        const std::vector<float> store = read_rows(prefix + ".gaussian-store.f32");
        std::vector<kind_t> kinds;
        kinds.push_back({"gaussian", read_rows(prefix + ".gaussian-queries.f32")});
        wrong += measure("Gaussian", store, kinds, exact, alone, ranked);
    }
    return wrong == 0 ? 0 : 1;
}
