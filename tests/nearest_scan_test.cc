// The exhaustive scan that answers searches, on both of its kernels.
#include "db/search/nearest_scan.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <gtest/gtest.h>

namespace {

// Runs the nearest-vector scan on small generated tables and compares its label and distance with
// answers worked out another way. The kernel tests loop over the kernels this machine offers and
// call each directly, while the later tests go through nearest_in() and nearest_k_among().
// Expected answers come from a float64 sum, from ranking every vector one at a time, or from faiss
// on the same data. Ties go to the lowest label, a null label array makes positions the labels,
// and label -1 means no answer. Inputs come from fixed seeds, so a failure repeats.
struct kernel_case_t {
    const char* name;
    nearest_kernel_t kernel;
};

std::vector<kernel_case_t> kernels() {
    std::vector<kernel_case_t> found = {{"portable", nearest_portable}};
    // The getter may return null, and then the tests run on the portable kernel alone instead of
    // calling through a null pointer.
    if (const nearest_kernel_t avx2 = nearest_avx2_kernel()) found.push_back({"avx2", avx2});
    return found;
}

std::vector<float> random_floats(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = value(generator);
    return values;
}

// The nearest vector by a sum in double precision.
size_t nearest_by_reference(const std::vector<float>& vectors, const float* query, size_t d,
                            double& distance) {
    size_t best = 0;
    distance = INFINITY;
    for (size_t i = 0; i < vectors.size() / d; ++i) {
        double sum = 0;
        for (size_t j = 0; j < d; ++j) {
            // The cast makes the subtraction itself happen in double; without it the difference
            // would be rounded to float before it is squared.
            const double diff = static_cast<double>(vectors[i * d + j]) - query[j];
            sum += diff * diff;
        }
        // Strictly less, so the first of several equal vectors stays the best. This is the
        // lowest-label rule when labels are positions.
        if (sum < distance) {
            distance = sum;
            best = i;
        }
    }
    return best;
}

TEST(NearestScanTest, KernelsFindTheNearestVectorOfEveryDimension) {
    // 128 is the service's; the others take every tail path of the kernels.
    for (size_t d : {size_t{128}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{24}}) {
        const size_t count = 2000;
        const std::vector<float> vectors = random_floats(count * d, static_cast<unsigned>(d));
        // The seed must differ from the one for the vectors: with the same seed these values would
        // repeat the first 20 vectors, and every query would have an exact match at distance 0.
        const std::vector<float> queries = random_floats(20 * d, static_cast<unsigned>(d + 1));
        const scan_target_t target{vectors.data(), nullptr, count, d};
        for (const kernel_case_t& k : kernels()) {
            for (size_t q = 0; q < 20; ++q) {
                double expected_distance = 0;
                const size_t expected =
                    nearest_by_reference(vectors, &queries[q * d], d, expected_distance);
                const nearest_t found = k.kernel(target, &queries[q * d]);
                EXPECT_EQ(found.label, static_cast<int64_t>(expected)) << k.name << " d=" << d;
                // The allowance grows with the distance but never falls below 1e-5. At a distance
                // of 50 it is 1e-5 * 51, about 0.0005; in one dimension the nearest of 2000
                // vectors is almost at 0, where a purely relative allowance would vanish.
                EXPECT_NEAR(found.distance, expected_distance, 1e-5 * (1 + expected_distance))
                    << k.name << " d=" << d;
            }
        }
    }
}

TEST(NearestScanTest, EqualDistancesGoToTheLowestLabelWhereverItIs) {
    const size_t d = 128;
    std::vector<float> vectors = random_floats(6 * d, 3);
    const std::vector<float> query = random_floats(d, 4);
    // Copies of the query at positions 1, 2 and 4; the labels run backwards.
    for (size_t at : {1, 2, 4}) std::copy(query.begin(), query.end(), vectors.begin() + at * d);
    // The copies at positions 1, 2 and 4 get labels 50, 40 and 20. By position the first copy
    // wins, by label the last one, so a scan that just keeps the first or the last of equals fails
    // one of the two checks.
    const std::vector<int64_t> labels = {60, 50, 40, 30, 20, 10};
    for (const kernel_case_t& k : kernels()) {
        const nearest_t by_position = k.kernel({vectors.data(), nullptr, 6, d}, query.data());
        EXPECT_EQ(by_position.label, 1) << k.name;
        // Exact equality holds because a vector minus its own copy is 0 in every dimension, with
        // nothing to round.
        EXPECT_EQ(by_position.distance, 0.0f) << k.name;
        const nearest_t by_label = k.kernel({vectors.data(), labels.data(), 6, d}, query.data());
        EXPECT_EQ(by_label.label, 20) << k.name;
    }
}

// A scan this large is split between threads: the parts' answers are
// merged by the same rule.
TEST(NearestScanTest, SplitScansKeepTheLowestLabelAcrossParts) {
    const size_t d = 8;
    const size_t count = (size_t{1} << 17) + 5;
    std::vector<float> vectors = random_floats(count * d, 8);
    // Random values stay within -1 and 1, so each of the 8 dimensions is at least 1 away from 2.0
    // and any random vector is at a distance of 8 or more. Only the copies placed below can win.
    const std::vector<float> query(d, 2.0f);
    for (size_t at : {size_t{5}, size_t{70000}, count - 1}) {
        std::copy(query.begin(), query.end(),
                  vectors.begin() + static_cast<std::ptrdiff_t>(at * d));
    }
    std::vector<int64_t> labels(count);
    // Labels fall from 131077 to 1. The copies at 5, 70000 and 131076 get 131072, 61077 and 1, so
    // the answer by label is in the last position of the table.
    for (size_t i = 0; i < count; ++i) labels[i] = static_cast<int64_t>(count - i);
    const nearest_t by_position = nearest_in({vectors.data(), nullptr, count, d}, query.data());
    EXPECT_EQ(by_position.label, 5);
    EXPECT_EQ(by_position.distance, 0.0f);
    const nearest_t by_label = nearest_in({vectors.data(), labels.data(), count, d}, query.data());
    EXPECT_EQ(by_label.label, 1);

    std::vector<float> near(query);
    // Now the copies tie at 0.5 * 0.5 = 0.25 instead of 0, and random vectors are still at least
    // 7.25 away. The tie rule is thus checked on a distance that is not zero.
    near[0] = 1.5f;
    double expected_distance = 0;
    const size_t expected = nearest_by_reference(vectors, near.data(), d, expected_distance);
    EXPECT_EQ(nearest_in({vectors.data(), nullptr, count, d}, near.data()).label,
              static_cast<int64_t>(expected));
}

TEST(NearestScanTest, NoAnswerWithoutVectorsOrFiniteDistances) {
    const size_t d = 128;
    const std::vector<float> vectors = random_floats(3 * d, 5);
    // Each difference from a small value is still a finite float near 3e38, but its square, about
    // 9e76, overflows to infinity.
    std::vector<float> huge(d, 3e38f);
    huge[0] = -3e38f;
    for (const kernel_case_t& k : kernels()) {
        // A count of 0 gives the same label of -1 as a table whose distances all overflow.
        const nearest_t none = k.kernel({vectors.data(), nullptr, 0, d}, huge.data());
        EXPECT_EQ(none.label, -1) << k.name;
        EXPECT_EQ(none.distance, FLT_MAX) << k.name;
        EXPECT_EQ(k.kernel({vectors.data(), nullptr, 3, d}, huge.data()).label, -1) << k.name;
    }
}

// The k first as a float scan ranks them: each vector's distance from the
// same kernel (nearest_among() over it alone), then the label; past the float
// range, by float64 distance.
std::vector<neighbour_t> k_first_by_reference(const scan_target_t& target, const float* query,
                                              size_t k, double max_distance) {
    std::vector<neighbour_t> finite, beyond;
    for (size_t i = 0; i < target.count; ++i) {
        const int64_t label = target.labels != nullptr ? target.labels[i] : static_cast<int64_t>(i);
        // Skipped before any distance is taken, so such an entry cannot use up one of the k
        // places.
        if (label < 0) continue;
        const nearest_t alone = nearest_among(target, query, &i, 1);
        if (alone.label >= 0) {
            // A vector with a float distance is settled here, even when it is over the limit: the
            // continue below keeps it from being tried again in float64.
            if (alone.distance <= max_distance) finite.push_back({alone.distance, label});
            continue;
        }
        double sum = 0;
        for (size_t j = 0; j < target.d; ++j) {
            const double diff = static_cast<double>(target.vectors[i * target.d + j]) - query[j];
            sum += diff * diff;
        }
        // The finite check is needed apart from the limit, since an infinite sum would pass a
        // max_distance of INFINITY.
        if (std::isfinite(sum) && sum <= max_distance) beyond.push_back({sum, label});
    }
    std::sort(finite.begin(), finite.end(), nearer);
    std::sort(beyond.begin(), beyond.end(), nearer);
    finite.insert(finite.end(), beyond.begin(), beyond.end());
    // Taking the smaller size means the list is only ever cut, never padded with empty neighbours
    // when fewer than k qualify.
    finite.resize(std::min(finite.size(), k));
    return finite;
}

TEST(NearestScanTest, KNearestAreWhatAFloatScanRanksFirst) {
    const size_t d = 128;
    const size_t count = 600;
    std::vector<float> vectors = random_floats(count * d, 7);
    // Copies tie (lower label first), some vectors sit beyond the float range
    // from others, and negative labels never answer.
    for (size_t i = 10; i < count; i += 37) {
        std::copy(vectors.begin(), vectors.begin() + d, vectors.begin() + i * d);
    }
    for (size_t i = 5; i < count; i += 41) {
        // Squares average a third of 2e18 squared, about 1.3e36, so 128 of them sum to roughly
        // 1.7e38, inside the float limit of 3.4e38. Against a query scaled by 3e18 the sum
        // averages about 5.5e38, which only float64 holds.
        for (size_t j = 0; j < d; ++j) vectors[i * d + j] *= 2e18f;
    }
    std::vector<int64_t> labels(count);
    // Labels run backwards, so among equal copies the one at the highest position comes first.
    // Positions 3, 32, 61 and so on get -1.
    for (size_t i = 0; i < count; ++i)
        labels[i] = i % 29 == 3 ? -1 : static_cast<int64_t>(count - i);
    std::vector<float> queries(vectors.begin(), vectors.begin() + 2 * d);
    const std::vector<float> fresh = random_floats(2 * d, 8);
    queries.insert(queries.end(), fresh.begin(), fresh.end());
    for (float scale : {3e18f, -3e18f}) {
        for (size_t j = 0; j < d; ++j) queries.push_back(fresh[j] * scale);
    }
    std::vector<float> infinite(d, 0.5f);
    // One infinite value makes every distance infinite in float64 too, so this query expects an
    // empty list for each k and limit.
    infinite[9] = INFINITY;
    queries.insert(queries.end(), infinite.begin(), infinite.end());

    const int64_t* const label_kinds[] = {nullptr, labels.data()};
    for (const int64_t* labelled : label_kinds) {
        const scan_target_t target{vectors.data(), labelled, count, d};
        for (size_t q = 0; q < queries.size() / d; ++q) {
            const float* query = &queries[q * d];
            const nearest_t nearest = nearest_in(target, query);
            for (size_t k : {size_t{1}, size_t{7}, size_t{100}, size_t{1000}}) {
                // The limit is inclusive, so 0.0 still admits exact copies; 1e39 lies above the
                // float range and so cuts among the float64 distances.
                for (double max_distance : {double{INFINITY}, 40.0, 0.0, 1e39}) {
                    const std::vector<neighbour_t> found =
                        nearest_k_among(target, query, nullptr, count, k, max_distance);
                    const std::vector<neighbour_t> expected =
                        k_first_by_reference(target, query, k, max_distance);
                    ASSERT_EQ(found.size(), expected.size())
                        << q << " " << k << " " << max_distance;
                    for (size_t n = 0; n < found.size(); ++n) {
                        EXPECT_EQ(found[n].label, expected[n].label) << q << " " << k << " " << n;
                        // No tolerance is needed, as the reference takes its float distances from
                        // the same kernel.
                        EXPECT_EQ(found[n].distance, expected[n].distance) << q << " " << k;
                    }
                    // Skipped when nearest_in() has no answer, because the k-nearest search may
                    // still return an entry ranked by its float64 distance.
                    if (k == 1 && max_distance == INFINITY && nearest.label >= 0) {
                        ASSERT_EQ(found.size(), 1u);
                        EXPECT_EQ(found[0].label, nearest.label);
                        EXPECT_EQ(found[0].distance, nearest.distance);
                    }
                }
            }
        }
    }
    // Of positions given, only those answer.
    const scan_target_t target{vectors.data(), nullptr, count, d};
    // Out of order on purpose, and fewer than the k of 10 asked for. The label expected first is
    // the position in the table, 3, not its index in this list.
    const size_t positions[] = {400, 3, 77};
    const std::vector<neighbour_t> among =
        nearest_k_among(target, &queries[0], positions, 3, 10, INFINITY);
    ASSERT_EQ(among.size(), 3u);
    EXPECT_EQ(among[0].label, 3);
}

// The scan reads the vectors faiss would search, and agrees with faiss's
// answer; only the kinds of index it reads the same way are taken.
TEST(NearestScanTest, TargetsTheIndexesItSearchesAsFaissDoes) {
    const int d = 128;
    const size_t count = 500;
    const std::vector<float> vectors = random_floats(count * d, 6);
    const std::vector<float> queries = random_floats(10 * d, 7);
    faiss::IndexFlatL2 quantizer(d);
    // With a single list, faiss's default of probing one list covers every vector, so its answer
    // is exhaustive too. The index keeps a pointer to the quantizer, which must outlive it.
    faiss::IndexIVFFlat ivf(&quantizer, d, 1, faiss::METRIC_L2);
    ivf.train(static_cast<faiss::Index::idx_t>(count), vectors.data());
    ivf.add(static_cast<faiss::Index::idx_t>(count), vectors.data());
    faiss::IndexFlatL2 flat(d);
    flat.add(static_cast<faiss::Index::idx_t>(count), vectors.data());

    for (const faiss::Index* index :
         {static_cast<const faiss::Index*>(&ivf), static_cast<const faiss::Index*>(&flat)}) {
        scan_target_t target{};
        ASSERT_TRUE(scan_target_of(*index, target));
        EXPECT_EQ(target.count, count);
        for (size_t q = 0; q < 10; ++q) {
            float distance = 0;
            faiss::Index::idx_t label = -1;
            index->search(1, &queries[q * d], 1, &distance, &label);
            const nearest_t found = nearest_in(target, &queries[q * d]);
            EXPECT_EQ(found.label, label);
            // The two may add the squares in a different order, so the distances can differ by
            // float rounding.
            EXPECT_NEAR(found.distance, distance, 1e-4f);
        }
    }

    faiss::IndexFlatL2 two_centroids(d);
    // By default faiss would search only one of these two lists and could miss a nearer vector in
    // the other. The two inner-product indexes below rank the largest product first, not the
    // smallest distance.
    faiss::IndexIVFFlat two_lists(&two_centroids, d, 2, faiss::METRIC_L2);
    faiss::IndexFlatL2 ip_quantizer(d);
    faiss::IndexIVFFlat inner_product(&ip_quantizer, d, 1, faiss::METRIC_INNER_PRODUCT);
    faiss::IndexFlatIP flat_ip(d);
    for (const faiss::Index* index : {static_cast<const faiss::Index*>(&two_lists),
                                      static_cast<const faiss::Index*>(&inner_product),
                                      static_cast<const faiss::Index*>(&flat_ip)}) {
        scan_target_t target{};
        EXPECT_FALSE(scan_target_of(*index, target));
    }
}

}  // namespace
