// Searches sharing passes over the codes, from many threads at once.
#include "db/shared_scan.h"

#include <cstring>
#include <random>
#include <string>
#include <thread>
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

}  // namespace
