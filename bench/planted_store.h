// The bench's store and queries: a grid of k/64 values with planted
// adversarial entries, and queries random and aimed at them.
#ifndef VISTREL_BENCH_PLANTED_STORE_H_
#define VISTREL_BENCH_PLANTED_STORE_H_

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace planted {

constexpr size_t d = 128;

// The store: values k/64 with |k| <= 64, and every 50th entry replaced by
// one of the planted kinds below.
inline std::vector<float> make_store(size_t entries, std::mt19937& generator) {
    std::uniform_int_distribution<int> k(-64, 64);
    std::vector<float> vectors(entries * d);
    for (float& v : vectors) v = static_cast<float>(k(generator)) / 64;
    std::uniform_real_distribution<float> unit(-1, 1);
    const float step = 2.0f / 255;
    const float fraction[] = {0.49f, 0.0f, 0.51f};
    std::uniform_int_distribution<int> jitter(-2, 2);
    for (size_t i = 1; i < entries; i += 50) {
        float* row = &vectors[i * d];
        switch ((i / 50) % 6) {
            case 0:  // an exact copy of the entry before
                std::memcpy(row, row - d, d * sizeof(float));
                break;
            case 1:  // one unit in the last place from the entry before
                std::memcpy(row, row - d, d * sizeof(float));
                row[i % d] = std::nextafter(row[i % d], 2.0f);
                break;
            case 2: {  // norms from 1e-30 to 1e30
                const float scale = std::pow(10.0f, static_cast<float>(i % 61) - 30);
                for (size_t j = 0; j < d; ++j) row[j] = unit(generator) * scale;
                break;
            }
            case 3:  // the ends of the float range
                for (size_t j = 0; j < d; ++j) {
                    row[j] = unit(generator) * (i % 2 ? 3.4e38f : 1e19f);
                }
                break;
            case 4:  // residuals as large as they come, all one way
                row[0] = -1;
                row[1] = 1;
                for (size_t j = 2; j < d; ++j) {
                    const float code =
                        std::round(1.9f / step) + static_cast<float>(jitter(generator));
                    row[j] = -1 + step * (code + fraction[i % 3]);
                }
                break;
            default:  // a permutation of the entry before: the same norm
                for (size_t j = 0; j < d; ++j) row[j] = row[static_cast<ptrdiff_t>(j + 1) % d - d];
                break;
        }
    }
    return vectors;
}

// Copies of entries, entries moved by a little noise, and fresh vectors.
inline std::vector<float> random_queries(const std::vector<float>& vectors, size_t count,
                                         std::mt19937& generator) {
    const size_t entries = vectors.size() / d;
    std::uniform_int_distribution<size_t> pick(0, entries - 1);
    std::uniform_int_distribution<int> k(-64, 64);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> queries(count * d);
    for (size_t q = 0; q < count; ++q) {
        const float* entry = &vectors[pick(generator) * d];
        for (size_t j = 0; j < d; ++j) {
            queries[q * d + j] = q % 3 == 0   ? entry[j]
                                 : q % 3 == 1 ? entry[j] + noise(generator)
                                              : static_cast<float>(k(generator)) / 64;
        }
    }
    return queries;
}

// Queries aimed at the planted entries and at the bounds' weak spots.
inline std::vector<float> adversarial_queries(const std::vector<float>& vectors, size_t count,
                                              std::mt19937& generator) {
    const size_t entries = vectors.size() / d;
    std::uniform_int_distribution<size_t> planted(0, (entries - 2) / 50);
    std::uniform_real_distribution<float> unit(-1, 1);
    std::vector<float> queries(count * d);
    for (size_t q = 0; q < count; ++q) {
        float* query = &queries[q * d];
        const float* entry = &vectors[(1 + 50 * planted(generator)) * d];
        switch (q % 8) {
            case 0:  // a planted entry itself
                std::memcpy(query, entry, d * sizeof(float));
                break;
            case 1:  // a planted entry, one unit in the last place away
                std::memcpy(query, entry, d * sizeof(float));
                query[q % d] = std::nextafter(query[q % d], -2.0f);
                break;
            case 2:  // far away
                for (size_t j = 0; j < d; ++j) query[j] = unit(generator) * 1e6f;
                break;
            case 3:  // where squared distances overflow
                for (size_t j = 0; j < d; ++j)
                    query[j] = unit(generator) * (q % 16 < 8 ? 3e38f : 2e19f);
                break;
            case 4:  // on the grid of 1/128, in the residuals' direction
                query[0] = -127.0f / 128;
                query[1] = 127.0f / 128;
                for (size_t j = 2; j < d; ++j) query[j] = std::round(entry[j] * 128) / 128;
                break;
            case 5:  // the origin: permuted entries tie
                std::memset(query, 0, d * sizeof(float));
                break;
            case 6:  // a constant vector: permuted entries tie again
                for (size_t j = 0; j < d; ++j) query[j] = 0.25f;
                break;
            default:  // tiny values
                for (size_t j = 0; j < d; ++j) query[j] = unit(generator) * 1e-38f;
                break;
        }
    }
    return queries;
}

}  // namespace planted

#endif  // VISTREL_BENCH_PLANTED_STORE_H_
