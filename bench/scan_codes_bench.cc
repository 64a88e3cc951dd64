// In-process figures of searches from compact codes, and their exactness at
// scale: a store of --entries vectors (values k/64, as bench/large_store.py
// enrols, with planted adversarial entries), --random random and
// --adversarial adversarial queries, every answer compared bit for bit with
// the exhaustive scan's. Prints the times to code the store, to scan it
// exhaustively and from the codes (one query at a time and in shared passes
// of up to most_shared_queries), and exits 1 on any difference.
//
//   scan_codes_bench --entries 100000 --random 100000 --adversarial 10000
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "db/search/nearest_scan.h"
#include "db/search/scan_codes.h"
#include "db/search/shared_scan.h"
#include "planted_store.h"

namespace {

using planted::adversarial_queries;
using planted::d;
using planted::make_store;
using planted::random_queries;

// Wall time, from a clock that never steps back. The CPU times in main() come from std::clock()
// instead.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The exhaustive scan's answers, computed a slice of the store at a time
// for many queries, so that the slice stays in cache: each part is
// nearest_in()'s own answer, and parts merge by the same rule.
std::vector<nearest_t> exhaustive_answers(const std::vector<float>& vectors,
                                          const std::vector<float>& queries) {
    const size_t entries = vectors.size() / d;
    const size_t count = queries.size() / d;
    // Label -1 stands for no answer yet. A query keeps this value if no slice yields an entry
    // nearer than FLT_MAX.
    std::vector<nearest_t> answers(count, nearest_t{FLT_MAX, -1});
    constexpr size_t slice = 2048;
    // Workers write to answers without a lock: each query index belongs to one worker, which takes
    // it through all the slices itself.
    const auto work = [&](size_t first_query, size_t last_query) {
        for (size_t first = 0; first < entries; first += slice) {
            // The last slice is cut to what remains: 100000 entries make 48 slices of 2048 and one
            // of 1696.
            const scan_target_t part{&vectors[first * d], nullptr, std::min(slice, entries - first),
                                     d};
            for (size_t q = first_query; q < last_query; ++q) {
                nearest_t found = nearest_in(part, &queries[q * d]);
                if (found.label < 0) continue;
                // Labels count from the start of the slice, so label 5 in the slice at 4096 is
                // entry 4101 of the store. This must come before the merge, which compares labels
                // across slices.
                found.label += static_cast<int64_t>(first);
                nearest_t& best = answers[q];
                // On equal distances the lower label wins. The check for best.label >= 0 keeps the
                // starting -1 from counting as a lower label.
                if (found.distance < best.distance ||
                    (found.distance == best.distance && best.label >= 0 &&
                     found.label < best.label)) {
                    best = found;
                }
            }
        }
    };
    // hardware_concurrency() may return 0 when the number is unknown; at least one thread keeps
    // the division below valid.
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> helpers;
    // Rounded up so that no query is left over: 5 queries on 4 threads give a share of 2, hence
    // the ranges 0-2, 2-4, 4-5 and an empty 5-5. The min() calls below do that clamping.
    const size_t share = (count + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(work, std::min(count, t * share), std::min(count, (t + 1) * share));
    }
    work(0, std::min(count, share));
    // The helpers hold references to this function's locals, so all must end before it returns.
    for (std::thread& helper : helpers) helper.join();
    return answers;
}

// Compares got with want index by index, so want must be at least as long. Comparing the bytes of
// the distances tells 0 from -0, which == would not.
size_t differences(const std::vector<nearest_t>& got, const std::vector<nearest_t>& want,
                   const char* what) {
    size_t wrong = 0;
    for (size_t q = 0; q < got.size(); ++q) {
        if (got[q].label != want[q].label ||
            std::memcmp(&got[q].distance, &want[q].distance, sizeof(float)) != 0) {
            // Every difference is counted, but only the first five are printed, with nine digits,
            // enough to tell any two floats apart.
            if (wrong++ < 5) {
                std::printf("  %s query %zu: %lld %.9g, exhaustive %lld %.9g\n", what, q,
                            static_cast<long long>(got[q].label), got[q].distance,
                            static_cast<long long>(want[q].label), want[q].distance);
            }
        }
    }
    return wrong;
}

}  // namespace

int main(int argc, char** argv) {
    size_t entries = 100000, random_count = 10000, adversarial_count = 2000, timed = 200;
    if (!read_options(argc, argv,
                      {{"--entries", &entries},
                       {"--random", &random_count},
                       {"--adversarial", &adversarial_count},
                       {"--timed", &timed}})) {
        return 2;
    }
    // A fixed seed makes runs with the same options repeatable. The store and all the queries draw
    // from this one generator in turn, so changing an option or the order of the calls changes
    // what is drawn later.
    std::mt19937 generator(29);
    const std::vector<float> vectors = make_store(entries, generator);
    // The target points into vectors, which must stay alive and unresized through every search
    // below.
    const scan_target_t target{vectors.data(), nullptr, entries, d};

    auto started = std::chrono::steady_clock::now();
    const std::clock_t cpu_started = std::clock();
    scan_codes_t codes;
    codes.build(target);
    const double build = seconds_since(started);
    const double build_cpu = static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC;
    std::printf("entries %zu: coded in %.3f s (%.3f s of CPU), codes %.1f MB (vectors %.1f MB)\n",
                entries, build, build_cpu, static_cast<double>(codes.bytes()) / 1e6,
                static_cast<double>(vectors.size() * sizeof(float)) / 1e6);

    size_t wrong = 0;
    for (const bool adversarial : {false, true}) {
        const size_t count = adversarial ? adversarial_count : random_count;
        const std::vector<float> queries = adversarial
                                               ? adversarial_queries(vectors, count, generator)
                                               : random_queries(vectors, count, generator);
        // The clock starts once the queries are made, so their generation is not in the reference
        // time.
        started = std::chrono::steady_clock::now();
        const std::vector<nearest_t> want = exhaustive_answers(vectors, queries);
        const double reference = seconds_since(started);
        std::vector<const float*> pointers(count);
        for (size_t q = 0; q < count; ++q) pointers[q] = &queries[q * d];
        std::vector<nearest_t> got(count);
        started = std::chrono::steady_clock::now();
        const std::clock_t cpu_at = std::clock();
        // Each pass writes its n answers straight into got from q on; the last pass takes the
        // remainder.
        for (size_t q = 0; q < count; q += most_shared_queries) {
            const size_t n = std::min(most_shared_queries, count - q);
            codes.nearest(target, &pointers[q], n, &got[q]);
        }
        // Divided by count when printed, this is a query's share of its pass, not the time one
        // query waits for an answer.
        const double shared = seconds_since(started);
        const double shared_cpu = static_cast<double>(std::clock() - cpu_at) / CLOCKS_PER_SEC;
        const char* what = adversarial ? "adversarial" : "random";
        const size_t differ = differences(got, want, what);
        wrong += differ;
        std::printf(
            "%zu %s queries: %zu differ from the exhaustive scan (reference %.1f s); "
            "shared passes of %zu: %.3f ms a query (%.3f ms of CPU)\n",
            count, what, differ, reference, most_shared_queries, shared * 1e3 / count,
            shared_cpu * 1e3 / static_cast<double>(count));
    }

    // One query at a time, exhaustive against codes, interleaved.
    const std::vector<float> queries = random_queries(vectors, timed, generator);
    std::vector<double> exhaustive_times, code_times, shared_times;
    shared_scan_t shared;
    // All three searches take the same query in turn, so a change in the machine's load tends to
    // fall on them alike.
    for (size_t q = 0; q < timed; ++q) {
        const float* query = &queries[q * d];
        started = std::chrono::steady_clock::now();
        const nearest_t exhaustive = nearest_in(target, query);
        exhaustive_times.push_back(seconds_since(started));
        nearest_t coded{};
        started = std::chrono::steady_clock::now();
        codes.nearest(target, &query, 1, &coded);
        code_times.push_back(seconds_since(started));
        started = std::chrono::steady_clock::now();
        const nearest_t alone = shared.nearest(codes, target, query);
        shared_times.push_back(seconds_since(started));
        // Only labels are compared here, and a query adds at most one to wrong even if both
        // searches differ.
        if (coded.label != exhaustive.label || alone.label != exhaustive.label) ++wrong;
    }
    // Each list is sorted on its own, so the ratios printed are ratios of medians, not medians of
    // per-query ratios. For 200 queries the median is element 100, the upper of the middle two.
    std::sort(exhaustive_times.begin(), exhaustive_times.end());
    std::sort(code_times.begin(), code_times.end());
    std::sort(shared_times.begin(), shared_times.end());
    std::printf(
        "one query at a time (median of %zu): exhaustive %.3f ms, codes %.3f ms (%.2fx), "
        "in a pass of its own %.3f ms (%.2fx)\n",
        timed, exhaustive_times[timed / 2] * 1e3, code_times[timed / 2] * 1e3,
        code_times[timed / 2] / exhaustive_times[timed / 2], shared_times[timed / 2] * 1e3,
        shared_times[timed / 2] / exhaustive_times[timed / 2]);
    return wrong == 0 ? 0 : 1;
}
