// A histogram of durations with fixed buckets, counted without a lock, for
// the service's metrics.
#ifndef VISTREL_UTIL_LATENCY_HISTOGRAM_H_
#define VISTREL_UTIL_LATENCY_HISTOGRAM_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// Upper bounds of the buckets, in seconds: 50 µs to 10 s, about three a
// decade, which covers a search at 51 entries and a write of a full store.
constexpr std::array<double, 16> latency_bucket_bounds = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   10.0};

// What a histogram held when it was read.
struct latency_snapshot_t {
    // counts[i]: observations of at most latency_bucket_bounds[i] seconds
    // (cumulative, as the exposition format counts them).
    std::array<uint64_t, latency_bucket_bounds.size()> cumulative_counts{};
    uint64_t count = 0;
    double sum_seconds = 0;
};

// Any thread may call every member. A snapshot taken while observations are
// made may hold some of them in count and not yet in a bucket, never the
// other way round.
class latency_histogram {
public:
    void observe(std::chrono::nanoseconds took) {
        const double seconds = std::chrono::duration<double>(took).count();
        size_t bucket = 0;
        while (bucket < latency_bucket_bounds.size() && seconds > latency_bucket_bounds[bucket]) {
            ++bucket;
        }
        if (bucket < counts_.size()) counts_[bucket].fetch_add(1, std::memory_order_relaxed);
        sum_nanoseconds_.fetch_add(static_cast<uint64_t>(took.count() > 0 ? took.count() : 0),
                                   std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    /*!
        ensures
            - took is counted in its bucket (none beyond the last bound), in
              the count and in the sum
    !*/

    latency_snapshot_t snapshot() const {
        latency_snapshot_t taken;
        taken.count = count_.load(std::memory_order_relaxed);
        uint64_t below = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            below += counts_[i].load(std::memory_order_relaxed);
            taken.cumulative_counts[i] = below < taken.count ? below : taken.count;
        }
        taken.sum_seconds =
            static_cast<double>(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
        return taken;
    }

private:
    std::array<std::atomic<uint64_t>, latency_bucket_bounds.size()> counts_{};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> sum_nanoseconds_{0};
};

#endif  // VISTREL_UTIL_LATENCY_HISTOGRAM_H_
