// Searches from compact codes against the exhaustive scan, bit for bit.
#include "db/search/scan_codes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/search/nearest_scan.h"

namespace {

uint32_t bits_of(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

std::vector<code_kernel_t> code_kernels() {
    std::vector<code_kernel_t> found = {code_kernel_t::portable};
    if (code_kernel_available(code_kernel_t::vnni)) found.push_back(code_kernel_t::vnni);
    return found;
}

const char* name_of(code_kernel_t kernel) {
    return kernel == code_kernel_t::vnni ? "vnni" : "portable";
}

// Answers every query with each code kernel, one at a time and all in one
// pass, and expects exactly the exhaustive scan's label and distance bits.
void expect_exhaustive_answers(const scan_target_t& target, const std::vector<float>& queries,
                               const std::string& what) {
    scan_codes_t codes;
    codes.build(target);
    ASSERT_TRUE(codes.describes(target)) << what;
    const size_t count = queries.size() / target.d;
    std::vector<const float*> pointers;
    for (size_t q = 0; q < count; ++q) pointers.push_back(&queries[q * target.d]);
    std::vector<nearest_t> expected;
    for (const float* query : pointers) expected.push_back(nearest_in(target, query));

    for (code_kernel_t kernel : code_kernels()) {
        std::vector<nearest_t> together(count);
        codes.nearest_with(kernel, target, pointers.data(), count, together.data());
        for (size_t q = 0; q < count; ++q) {
            nearest_t alone{};
            codes.nearest_with(kernel, target, &pointers[q], 1, &alone);
            for (const nearest_t& found : {alone, together[q]}) {
                ASSERT_EQ(found.label, expected[q].label)
                    << what << ", " << name_of(kernel) << ", query " << q;
                ASSERT_EQ(bits_of(found.distance), bits_of(expected[q].distance))
                    << what << ", " << name_of(kernel) << ", query " << q;
            }
        }
    }
    std::vector<nearest_t> threaded(count);
    codes.nearest(target, pointers.data(), count, threaded.data());
    for (size_t q = 0; q < count; ++q) {
        ASSERT_EQ(threaded[q].label, expected[q].label) << what << ", query " << q;
        ASSERT_EQ(bits_of(threaded[q].distance), bits_of(expected[q].distance)) << what;
    }
}

struct table_t {
    std::string name;
    std::vector<float> vectors;
    std::vector<int64_t> labels;  // empty: labels are positions
    std::vector<float> queries;
};

constexpr size_t d = 128;

std::vector<float> uniform(std::mt19937& generator, size_t count, float low, float high) {
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = value(generator);
    return values;
}

// Queries equal to some entries, near them, and drawn afresh.
std::vector<float> queries_around(std::mt19937& generator, const std::vector<float>& vectors,
                                  size_t count, float nudge) {
    const size_t entries = vectors.size() / d;
    std::uniform_int_distribution<size_t> pick(0, entries - 1);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> queries;
    for (size_t q = 0; q < count; ++q) {
        const size_t at = pick(generator);
        for (size_t j = 0; j < d; ++j) {
            float value = vectors[at * d + j];
            if (q % 3 == 1) value += nudge * noise(generator);
            if (q % 3 == 2) value = vectors[pick(generator) * d + j];
            queries.push_back(value);
        }
    }
    return queries;
}

// Vectors as a face model gives them: a common offset of norm about 1.3,
// people's centres 0.04 a dimension round it, their photos 0.025 round
// those (two people about 0.6 apart in squared distance, two photos of one
// 0.16), one to nine photos a person, some saved twice. The queries: known
// people's new photos, strangers', the mean, midpoints and the copies.
struct face_like_t {
    std::vector<float> offset;
    std::vector<float> vectors;
    std::vector<float> centres;  // of the people in the store
};

face_like_t face_like_store(std::mt19937& generator, size_t people) {
    face_like_t faces;
    faces.offset = uniform(generator, d, -0.2f, 0.2f);
    std::normal_distribution<float> identity(0, 0.04f);
    std::normal_distribution<float> photo(0, 0.025f);
    std::uniform_int_distribution<int> photos(1, 9);
    for (size_t p = 0; p < people; ++p) {
        for (size_t j = 0; j < d; ++j)
            faces.centres.push_back(faces.offset[j] + identity(generator));
        const int count = photos(generator);
        for (int n = 0; n < count; ++n) {
            for (size_t j = 0; j < d; ++j) {
                faces.vectors.push_back(faces.centres[p * d + j] + photo(generator));
            }
            if (n == 1) {
                faces.vectors.insert(faces.vectors.end(), faces.vectors.end() - d,
                                     faces.vectors.end());
            }
        }
    }
    return faces;
}

std::vector<float> new_photos(std::mt19937& generator, const std::vector<float>& centres,
                              size_t count) {
    std::normal_distribution<float> photo(0, 0.025f);
    std::uniform_int_distribution<size_t> pick(0, centres.size() / d - 1);
    std::vector<float> photos;
    for (size_t q = 0; q < count; ++q) {
        const size_t at = pick(generator);
        for (size_t j = 0; j < d; ++j) photos.push_back(centres[at * d + j] + photo(generator));
    }
    return photos;
}

std::vector<float> strangers(std::mt19937& generator, const std::vector<float>& offset,
                             size_t count) {
    std::normal_distribution<float> identity(0, 0.04f);
    std::vector<float> centres;
    for (size_t q = 0; q < count; ++q) {
        for (size_t j = 0; j < d; ++j) centres.push_back(offset[j] + identity(generator));
    }
    return new_photos(generator, centres, count);
}

table_t face_like_table(std::mt19937& generator) {
    const face_like_t faces = face_like_store(generator, 300);
    table_t t{"face-like", faces.vectors, {}, new_photos(generator, faces.centres, 60)};
    for (float v : strangers(generator, faces.offset, 60)) t.queries.push_back(v);
    const size_t entries = t.vectors.size() / d;
    std::vector<double> mean(d, 0);
    for (size_t i = 0; i < entries; ++i) {
        for (size_t j = 0; j < d; ++j) mean[j] += t.vectors[i * d + j];
    }
    for (double sum : mean) t.queries.push_back(static_cast<float>(sum / entries));
    std::uniform_int_distribution<size_t> pick(0, entries - 1);
    for (size_t q = 0; q < 20; ++q) {
        const size_t a = pick(generator), b = pick(generator);
        for (size_t j = 0; j < d; ++j) {
            t.queries.push_back((t.vectors[a * d + j] + t.vectors[b * d + j]) / 2);
        }
    }
    for (size_t i = 1; i < entries && t.queries.size() < 200 * d; ++i) {
        if (std::equal(&t.vectors[i * d], &t.vectors[(i + 1) * d], &t.vectors[(i - 1) * d])) {
            t.queries.insert(t.queries.end(), &t.vectors[i * d], &t.vectors[(i + 1) * d]);
        }
    }
    return t;
}

std::vector<table_t> adversarial_tables() {
    std::mt19937 generator(29);
    std::vector<table_t> tables;

    {
        // Every entry at the same distance from the origin and from many
        // queries: sign flips and permutations of one vector, duplicates too.
        table_t t{"equal distances", {}, {}, {}};
        const std::vector<float> base = uniform(generator, d, -1, 1);
        for (size_t i = 0; i < 600; ++i) {
            for (size_t j = 0; j < d; ++j) {
                const float value = base[(j + i / 4) % d];
                t.vectors.push_back((i % 4 == 1 && j % 2 == 0) ? -value : value);
            }
        }
        t.queries.assign(d, 0.0f);
        std::vector<float> ones(d, 0.25f);
        t.queries.insert(t.queries.end(), ones.begin(), ones.end());
        t.queries.insert(t.queries.end(), t.vectors.begin(), t.vectors.begin() + 4 * d);
        // Reversed labels: the lowest label sits last among equals.
        for (size_t i = 0; i < 600; ++i) t.labels.push_back(static_cast<int64_t>(600 - i));
        tables.push_back(t);
    }
    {
        // Near-duplicates one unit in the last place apart, and exact copies.
        table_t t{"near-duplicates", {}, {}, {}};
        const std::vector<float> base = uniform(generator, d, -0.3f, 0.3f);
        std::uniform_int_distribution<size_t> dim(0, d - 1);
        for (size_t i = 0; i < 800; ++i) {
            std::vector<float> v = base;
            if (i % 5 != 0) {
                float& value = v[dim(generator)];
                value = std::nextafter(value, i % 2 ? 1.0f : -1.0f);
            }
            t.vectors.insert(t.vectors.end(), v.begin(), v.end());
        }
        t.queries = queries_around(generator, t.vectors, 60, 1e-7f);
        t.queries.insert(t.queries.end(), base.begin(), base.end());
        tables.push_back(t);
    }
    {
        // Norms from 1e-30 to 1e30, queries at every scale and far away.
        table_t t{"very different norms", {}, {}, {}};
        for (size_t i = 0; i < 700; ++i) {
            const float scale = std::pow(10.0f, static_cast<float>(i % 61) - 30);
            for (float v : uniform(generator, d, -1, 1)) t.vectors.push_back(v * scale);
        }
        t.queries = queries_around(generator, t.vectors, 60, 1e-3f);
        for (float scale : {0.0f, 1e-38f, 1e-20f, 1.0f, 1e6f, 1e15f, 1e19f, 1e25f}) {
            for (float v : uniform(generator, d, -1, 1)) t.queries.push_back(v * scale);
        }
        tables.push_back(t);
    }
    {
        // The ends of the float range: squared distances overflow to
        // infinity (no answer, or only some entries answer), and subnormals.
        table_t t{"float range", {}, {}, {}};
        for (size_t i = 0; i < 400; ++i) {
            const float scale = i % 4 == 0 ? 3.4e38f : i % 4 == 1 ? 1e19f : i % 4 == 2 ? 1e-40f : 1;
            for (float v : uniform(generator, d, -1, 1)) t.vectors.push_back(v * scale);
        }
        std::vector<float> largest(d, FLT_MAX);
        largest[3] = -FLT_MAX;
        t.vectors.insert(t.vectors.end(), largest.begin(), largest.end());
        t.queries = queries_around(generator, t.vectors, 60, 1e-3f);
        t.queries.insert(t.queries.end(), largest.begin(), largest.end());
        std::vector<float> lowest(d, -FLT_MAX);
        t.queries.insert(t.queries.end(), lowest.begin(), lowest.end());
        std::vector<float> tiny(d, 1.4e-45f);
        t.queries.insert(t.queries.end(), tiny.begin(), tiny.end());
        for (float v : uniform(generator, d, -1, 1)) t.queries.push_back(v * 1e20f);
        tables.push_back(t);
    }
    {
        // Codes as wrong as they can be, in the query's direction: each
        // value 0.49 of a step above (or below) its code, every step the
        // same, so the residual is parallel to the query and the bound is
        // tight; entries on the grid compete at nearly equal distances.
        // Each entry's negation follows it, far from every query, so that
        // the mean the codes are centred on is exactly zero and the codes'
        // grid is the one the residuals are placed against.
        table_t t{"aligned residuals", {}, {}, {}};
        const float step = 2.0f / 255;
        const float centre = std::round(1.9f / step);
        std::uniform_int_distribution<int> jitter(-2, 2);
        const float fraction[] = {0.49f, 0.0f, 0.51f};
        for (size_t i = 0; i < 900; ++i) {
            std::vector<float> v = {-1.0f, 1.0f};
            for (size_t j = 2; j < d; ++j) {
                const float k = centre + static_cast<float>(jitter(generator));
                v.push_back(-1.0f + step * (k + fraction[i % 3]));
            }
            t.vectors.insert(t.vectors.end(), v.begin(), v.end());
            for (float value : v) t.vectors.push_back(-value);
        }
        const size_t entries = t.vectors.size() / d;
        std::uniform_int_distribution<size_t> pick(0, entries / 2 - 1);
        // Queries on a grid of 1/128 that their own codes hold exactly, so
        // that the whole error is the entries'.
        for (size_t q = 0; q < 150; ++q) {
            const size_t at = pick(generator);
            t.queries.push_back(-127.0f / 128);
            t.queries.push_back(127.0f / 128);
            for (size_t j = 2; j < d; ++j) {
                t.queries.push_back(std::round(t.vectors[2 * at * d + j] * 128) / 128);
            }
        }
        tables.push_back(t);
    }
    tables.push_back(face_like_table(generator));
    {
        // A common offset of 10^4, which leaves entries on a grid of 1/64
        // apart (a float there has 10 bits below the point): the centring's
        // subtraction is where the codes' rounding is.
        table_t t{"large common offset", {}, {}, {}};
        std::uniform_int_distribution<int> k(-8, 8);
        for (size_t i = 0; i < 700; ++i) {
            for (size_t j = 0; j < d; ++j) {
                const float offset = j % 3 == 0 ? -1e4f : 1e4f;
                t.vectors.push_back(offset + static_cast<float>(k(generator)) / 64);
            }
        }
        t.queries = queries_around(generator, t.vectors, 90, 1.0f / 64);
        tables.push_back(t);
    }
    {
        // Entries near 2^60 and near zero: the mean is not small, and the
        // centred values of both kinds are large (the centre is zero only
        // past 2^64).
        table_t t{"centred far apart", {}, {}, {}};
        for (size_t i = 0; i < 500; ++i) {
            const float scale = i % 2 ? 0x1p60f : 1.0f;
            for (float v : uniform(generator, d, 0.5f, 1)) t.vectors.push_back(v * scale);
        }
        t.queries = queries_around(generator, t.vectors, 60, 1e-3f);
        t.queries.insert(t.queries.end(), d, 0.0f);
        tables.push_back(t);
    }
    for (size_t pair = 0; pair < 300; ++pair) {
        // A vector and a shuffled copy nudged by one unit in the last place,
        // against the zero query: the codes bound both distances to within
        // 2^-40, and only the float rounding of the scan's sums (in another
        // order for each) decides which is nearer. A pair to a table, so that
        // each pair is a near-tie at the least distance.
        table_t t{"near-tie within float rounding " + std::to_string(pair), {}, {}, {}};
        const std::vector<float> v = uniform(generator, d, -1, 1);
        std::vector<float> copy = v;
        std::shuffle(copy.begin(), copy.end(), generator);
        float& nudged = copy[pair % d];
        nudged = std::nextafter(nudged, pair % 2 ? 2.0f : -2.0f);
        // Either may come first, so that either label may be the lower.
        t.vectors = pair % 3 == 0 ? copy : v;
        const std::vector<float>& second = pair % 3 == 0 ? v : copy;
        t.vectors.insert(t.vectors.end(), second.begin(), second.end());
        t.queries.assign(d, 0.0f);
        tables.push_back(t);
    }
    {
        // Constant vectors (a zero scale), negative labels, which are never
        // an answer, and one vector.
        table_t t{"constant vectors", {}, {}, {}};
        for (size_t i = 0; i < 40; ++i) {
            t.vectors.insert(t.vectors.end(), d, static_cast<float>(i % 7) - 3);
            t.labels.push_back(i % 9 == 0 ? -1 : static_cast<int64_t>(i));
        }
        t.queries = queries_around(generator, t.vectors, 30, 0.5f);
        tables.push_back(t);
    }
    return tables;
}

TEST(ScanCodesTest, AnswersAsTheExhaustiveScanOnAdversarialTables) {
    for (const table_t& t : adversarial_tables()) {
        const scan_target_t target{t.vectors.data(), t.labels.empty() ? nullptr : t.labels.data(),
                                   t.vectors.size() / d, d};
        expect_exhaustive_answers(target, t.queries, t.name);
    }
}

// The k nearest from the codes, with each code kernel, all queries in one
// pass, against the exhaustive ranking: the same labels and distance bits.
void expect_exhaustive_k_nearest(const scan_target_t& target, const std::vector<float>& queries,
                                 const std::string& what) {
    scan_codes_t codes;
    codes.build(target);
    ASSERT_TRUE(codes.describes(target)) << what;
    const size_t count = queries.size() / target.d;
    std::vector<const float*> pointers;
    for (size_t q = 0; q < count; ++q) pointers.push_back(&queries[q * target.d]);
    // A distance that some entries are within: the median from query 0.
    std::vector<neighbour_t> all =
        nearest_k_among(target, pointers[0], nullptr, target.count, target.count, INFINITY);
    const double median = all.empty() ? 0 : all[all.size() / 2].distance;
    for (size_t k : {size_t{1}, size_t{4}, size_t{25}}) {
        for (double max_distance : {double{INFINITY}, median, 0.0}) {
            for (code_kernel_t kernel : code_kernels()) {
                std::vector<std::vector<neighbour_t>> found(count);
                codes.nearest_k_with(kernel, target, pointers.data(), count, k, max_distance,
                                     found.data());
                for (size_t q = 0; q < count; ++q) {
                    const std::vector<neighbour_t> expected = nearest_k_among(
                        target, pointers[q], nullptr, target.count, k, max_distance);
                    const std::string where =
                        what + ", " + name_of(kernel) + ", k " + std::to_string(k) + ", within " +
                        std::to_string(max_distance) + ", query " + std::to_string(q);
                    ASSERT_EQ(found[q].size(), expected.size()) << where;
                    for (size_t n = 0; n < expected.size(); ++n) {
                        ASSERT_EQ(found[q][n].label, expected[n].label) << where << ", " << n;
                        ASSERT_EQ(found[q][n].distance, expected[n].distance) << where;
                    }
                }
            }
        }
    }
}

TEST(ScanCodesTest, KNearestAreTheExhaustiveScansOnAdversarialTables) {
    for (const table_t& t : adversarial_tables()) {
        const scan_target_t target{t.vectors.data(), t.labels.empty() ? nullptr : t.labels.data(),
                                   t.vectors.size() / d, d};
        expect_exhaustive_k_nearest(target, t.queries, t.name);
    }
}

TEST(ScanCodesTest, KNearestAreTheExhaustiveScansOnRandomTablesSplitBetweenThreads) {
    std::mt19937 generator(33);
    // Large enough for the pass to be split; a coarse grid ties by the dozen.
    const size_t entries = (size_t{1} << 17) + 11;
    std::vector<float> vectors = uniform(generator, entries * d, -0.25f, 0.25f);
    for (size_t i = 0; i < entries * d; i += 3) vectors[i] = std::round(vectors[i] * 16) / 16;
    const std::vector<float> queries = queries_around(generator, vectors, 24, 0.02f);
    expect_exhaustive_k_nearest({vectors.data(), nullptr, entries, d}, queries, "split");
}

TEST(ScanCodesTest, AnswersAsTheExhaustiveScanOnRandomTables) {
    std::mt19937 generator(30);
    // Values as a face model gives them, and values on a coarse grid, where
    // many distances tie; odd dimensions take the codes' padding.
    for (size_t round = 0; round < 4; ++round) {
        const size_t dims = round == 3 ? 13 : d;
        const size_t entries = 3000 + 17 * round;
        std::vector<float> vectors = uniform(generator, entries * dims, -0.25f, 0.25f);
        if (round == 1) {
            for (float& v : vectors) v = std::round(v * 16) / 16;
        }
        std::vector<float> queries;
        std::uniform_int_distribution<size_t> pick(0, entries - 1);
        std::normal_distribution<float> noise(0, 0.02f);
        for (size_t q = 0; q < 300; ++q) {
            const size_t at = pick(generator);
            for (size_t j = 0; j < dims; ++j) {
                queries.push_back(
                    q % 2 ? vectors[at * dims + j] + noise(generator)
                          : std::uniform_real_distribution<float>(-0.25f, 0.25f)(generator));
            }
        }
        if (round == 1) {
            for (float& v : queries) v = std::round(v * 16) / 16;
        }
        expect_exhaustive_answers({vectors.data(), nullptr, entries, dims}, queries,
                                  "random round " + std::to_string(round));
    }
}

// The codes prune by what tells entries apart, not by what they share: a
// stranger's face (nearest entry about 0.3 away, most people from 0.5),
// and a known person's new photo, leave a few entries of 20,000 for the
// float distance, where codes of the raw vectors, which spend their bytes
// on the common offset, left a tenth of them.
TEST(ScanCodesTest, FaceLikeQueriesRankFewEntries) {
    std::mt19937 generator(34);
    const face_like_t faces = face_like_store(generator, 4000);
    const size_t entries = faces.vectors.size() / d;
    const scan_target_t target{faces.vectors.data(), nullptr, entries, d};
    scan_codes_t codes;
    codes.build(target);
    for (const bool known : {true, false}) {
        const std::vector<float> queries = known ? new_photos(generator, faces.centres, 100)
                                                 : strangers(generator, faces.offset, 100);
        std::vector<size_t> ranked;
        for (size_t q = 0; q < 100; ++q) {
            const code_query_t query(codes, &queries[q * d]);
            ASSERT_TRUE(query.coded());
            code_progress_t progress;
            code_progress_t* progress_of[] = {&progress};
            const code_query_t* coded[] = {&query};
            codes.scan(0, codes.blocks(), coded, progress_of, 1);
            ranked.push_back(codes.ranked(progress));
        }
        std::sort(ranked.begin(), ranked.end());
        EXPECT_LE(ranked[50], entries / 500) << (known ? "known people" : "strangers");
        EXPECT_LE(ranked[95], entries / 100) << (known ? "known people" : "strangers");
    }
}

// The centre is the mean of a sample of the entries: entries off the sample
// may hold values at the end of the float range, which the centring must
// keep within it.
TEST(ScanCodesTest, EntriesOffTheCentresSampleMayBeHuge) {
    std::mt19937 generator(35);
    const size_t entries = (size_t{1} << 16) + 4000;  // every other entry sampled
    std::vector<float> vectors = uniform(generator, entries * d, 0.5f, 1);
    for (size_t i = 1; i < entries; i += 2000) {
        for (size_t j = 0; j < d; j += 2) vectors[i * d + j] = -FLT_MAX;
    }
    std::vector<float> queries = queries_around(generator, vectors, 12, 1e-3f);
    queries.insert(queries.end(), vectors.begin() + d, vectors.begin() + 2 * d);
    expect_exhaustive_answers({vectors.data(), nullptr, entries, d}, queries, "huge off sample");
}

// Large enough to be split between threads, both to code and to scan; the
// nearest copies sit in different parts.
TEST(ScanCodesTest, SplitScansKeepTheLowestLabel) {
    const size_t entries = (size_t{1} << 17) + 5;
    std::mt19937 generator(31);
    std::vector<float> vectors = uniform(generator, entries * d, -1, 1);
    const std::vector<float> query = uniform(generator, d, -1, 1);
    for (size_t at : {size_t{70000}, size_t{9}, entries - 1}) {
        std::copy(query.begin(), query.end(),
                  vectors.begin() + static_cast<std::ptrdiff_t>(at * d));
    }
    std::vector<float> queries = query;
    for (float v : query) queries.push_back(v + 0.01f);
    const std::vector<float> more = queries_around(generator, vectors, 20, 0.05f);
    queries.insert(queries.end(), more.begin(), more.end());
    expect_exhaustive_answers({vectors.data(), nullptr, entries, d}, queries, "split");
}

TEST(ScanCodesTest, KeepsInStepWhenEntriesAreRemoved) {
    std::mt19937 generator(32);
    const size_t entries = 100;
    std::vector<float> vectors = uniform(generator, entries * d, -1, 1);
    std::vector<int64_t> labels(entries);
    for (size_t i = 0; i < entries; ++i) labels[i] = static_cast<int64_t>(i);
    const std::vector<float> queries = queries_around(generator, vectors, 40, 0.1f);

    scan_codes_t codes;
    codes.build({vectors.data(), labels.data(), entries, d});
    // The first, one alone, runs across a block of 16, and the last; labels
    // shift down as the entries after a removed one do.
    const std::vector<std::vector<size_t>> removals = {{0}, {16}, {15, 16, 17, 40}, {93}, {}};
    for (const std::vector<size_t>& positions : removals) {
        for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
            vectors.erase(vectors.begin() + static_cast<std::ptrdiff_t>(*at * d),
                          vectors.begin() + static_cast<std::ptrdiff_t>((*at + 1) * d));
            labels.erase(labels.begin() + static_cast<std::ptrdiff_t>(*at));
        }
        for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<int64_t>(i);
        const scan_target_t target{vectors.data(), labels.data(), labels.size(), d};
        if (!positions.empty()) {
            EXPECT_FALSE(codes.describes(target));
        }
        codes.remove(positions, target);
        ASSERT_TRUE(codes.describes(target));
        for (size_t q = 0; q < queries.size() / d; ++q) {
            const float* query = &queries[q * d];
            nearest_t found{};
            codes.nearest(target, &query, 1, &found);
            const nearest_t expected = nearest_in(target, query);
            EXPECT_EQ(found.label, expected.label) << "after removing " << positions.size();
            EXPECT_EQ(bits_of(found.distance), bits_of(expected.distance));
        }
    }
}

TEST(ScanCodesTest, DescribesOnlyItsOwnFiniteTarget) {
    std::vector<float> vectors(20 * d, 0.5f);
    scan_codes_t codes;
    const scan_target_t target{vectors.data(), nullptr, 20, d};
    EXPECT_FALSE(codes.describes(target));
    codes.build(target);
    EXPECT_TRUE(codes.describes(target));
    EXPECT_FALSE(codes.describes({vectors.data(), nullptr, 19, d}));
    EXPECT_FALSE(codes.describes({vectors.data() + d, nullptr, 19, d}));
    codes.clear();
    EXPECT_FALSE(codes.describes(target));

    // A vector that is not finite (a file may hold one) leaves the codes
    // unused; a query that is not finite is answered by the exhaustive scan.
    vectors[5 * d + 3] = NAN;
    codes.build(target);
    EXPECT_FALSE(codes.describes(target));
    vectors[5 * d + 3] = 0.5f;
    codes.build(target);
    std::vector<float> query(d, 0.5f);
    query[0] = INFINITY;
    const float* pointer = query.data();
    nearest_t found{};
    codes.nearest(target, &pointer, 1, &found);
    EXPECT_EQ(found.label, nearest_in(target, pointer).label);
    EXPECT_EQ(bits_of(found.distance), bits_of(nearest_in(target, pointer).distance));
}

}  // namespace
