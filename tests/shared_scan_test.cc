// Searches sharing passes over the codes, from many threads at once.
#include "db/search/shared_scan.h"

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr size_t d = 128;

struct store_t {
    std::vector<float> vectors;
    scan_target_t target;
    scan_codes_t codes;

    store_t(size_t entries, unsigned seed) : vectors(entries * d) {
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> value(-0.25f, 0.25f);
        for (float& v : vectors) v = value(generator);
        target = {vectors.data(), nullptr, entries, d};
        codes.build(target);
    }
};

// Every thread's answers are the exhaustive scan's, bit for bit, whichever
// searches shared a pass; two stores' searches never share one.
TEST(SharedScanTest, ConcurrentSearchesGetTheirOwnExactAnswers) {
    // The larger store is split between threads within each pass too.
    const store_t stores[] = {store_t((size_t{1} << 16) + 3, 1), store_t(5000, 2)};
    constexpr size_t threads = 12;
    constexpr size_t searches = 30;
    shared_scan_t shared;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> clients;
    for (size_t n = 0; n < threads; ++n) {
        clients.emplace_back([&, n] {
            const store_t& store = stores[n % 2];
            std::mt19937 generator(static_cast<unsigned>(100 + n));
            std::uniform_int_distribution<size_t> pick(0, store.target.count - 1);
            std::normal_distribution<float> noise(0, 0.01f);
            std::vector<float> query(d);
            for (size_t s = 0; s < searches; ++s) {
                const float* entry = &store.vectors[pick(generator) * d];
                for (size_t j = 0; j < d; ++j) query[j] = entry[j] + (s % 2 ? noise(generator) : 0);
                const nearest_t got = shared.nearest(store.codes, store.target, query.data());
                const nearest_t want = nearest_in(store.target, query.data());
                if (got.label != want.label ||
                    std::memcmp(&got.distance, &want.distance, sizeof(float)) != 0) {
                    failures[n] = "thread " + std::to_string(n) + " search " + std::to_string(s) +
                                  ": " + std::to_string(got.label) + " against " +
                                  std::to_string(want.label);
                    return;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

bool same_answer(const nearest_t& got, const nearest_t& want) {
    return got.label == want.label &&
           std::memcmp(&got.distance, &want.distance, sizeof(float)) == 0;
}

// A search that arrives while a pass runs joins it at the chunk it is on,
// goes round to the chunks it missed, and is answered exactly. One worker
// place, so that the first search's thread scans every chunk of the pass;
// the observer holds it after its fifth chunk until the second search is in.
TEST(SharedScanTest, ASearchArrivingMidPassJoinsItThereAndIsAnsweredExactly) {
    const store_t store(5000, 3);  // 313 blocks: 20 chunks of 16
    std::vector<float> first(store.vectors.begin() + 17 * d, store.vectors.begin() + 18 * d);
    std::vector<float> second(store.vectors.begin() + 4321 * d, store.vectors.begin() + 4322 * d);
    for (size_t j = 0; j < d; j += 3) second[j] += 0.004f;

    std::vector<std::pair<size_t, size_t>> served;  // chunk, searches
    std::thread late;
    nearest_t late_answer{};
    shared_scan_t* scans = nullptr;
    shared_scan_t shared(1, 16, [&](size_t chunk, size_t searches) {
        served.emplace_back(chunk, searches);
        if (served.size() != 5) return;
        late = std::thread(
            [&] { late_answer = scans->nearest(store.codes, store.target, second.data()); });
        while (scans->searches_in_pass() < 2) std::this_thread::yield();
    });
    scans = &shared;
    const nearest_t first_answer = shared.nearest(store.codes, store.target, first.data());
    late.join();

    EXPECT_TRUE(same_answer(first_answer, nearest_in(store.target, first.data())));
    EXPECT_EQ(first_answer.label, 17);
    EXPECT_TRUE(same_answer(late_answer, nearest_in(store.target, second.data())));
    std::vector<std::pair<size_t, size_t>> expected;
    for (size_t chunk = 0; chunk < 5; ++chunk) expected.emplace_back(chunk, 1);
    for (size_t chunk = 5; chunk < 20; ++chunk) expected.emplace_back(chunk, 2);
    for (size_t chunk = 0; chunk < 5; ++chunk) expected.emplace_back(chunk, 1);
    EXPECT_EQ(served, expected);
}

}  // namespace
