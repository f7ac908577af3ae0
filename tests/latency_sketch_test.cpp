// The latency sketch: its quantiles against the exact ones of a sorted copy, merged sketches,
// and the text it is stored as.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "latency-sketch.hpp"

namespace {

// The q-quantile by nearest rank, the sketch's own definition.
double exact_quantile(std::vector<double> values, double q) {
    // The vector came in by value, so sorting it leaves the caller's hour in its own order.
    std::ranges::sort(values);
    // The smallest rank that covers a share q of the values: for 1000 values, q 0.5 gives rank
    // 500, which is index 499, and q 1.0 gives rank 1000, the largest value.
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    // Rank 0, which a q of 0 would give, counts as 1, so that subtracting 1 cannot wrap around.
    // The vector must hold at least one value.
    return values[std::max<size_t>(rank, 1) - 1];
}

latency_sketch sketch_of(const std::vector<double>& values) {
    latency_sketch sketch;
    for (double ms : values) add_latency(sketch, ms);
    return sketch;
}

// Draws until count values have been kept, so a refused draw is replaced and does not shorten the
// hour. The fixed seed makes a failure repeat with the same standard library. The distribution is
// passed by value and keeps its state from one draw to the next.
std::vector<double> drawn(int count, auto distribution, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<double> values;
    while (static_cast<int>(values.size()) < count) {
        const double ms = distribution(random);
        // Only values between the sketch's two ends are kept: the last bucket takes everything
        // from 10^7 ms up, so no bound on the relative error could hold there.
        if (ms >= sketch_lowest_ms && ms < 1e7) values.push_back(ms);
    }
    return values;
}

const double quantiles[] = {0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 1.0};

// The merge test picks these hours by index, so a new one belongs at the end.
const struct {
    const char* name;
    std::vector<double> values;
} hours[] = {
    {"uniform", drawn(36000, std::uniform_real_distribution<double>(5, 60), 1)},
    {"two peaks", drawn(36000,
                        [peaks = std::discrete_distribution<int>({70, 30}), near = std::normal_distribution<double>(12, 1),
                         far = std::normal_distribution<double>(180, 15)](std::mt19937& random) mutable {
                            return peaks(random) == 0 ? near(random) : far(random);
                        },
                        2)},
    {"heavy tail", drawn(36000, std::lognormal_distribution<double>(2.7, 1.2), 3)},
    {"one value", std::vector<double>(1000, 12.3)},
    {"two values", [] {
         // Ranks 1 to 700 are 0.1 ms and the rest 4000 ms: q 0.5 (rank 500) must give the low
         // value and q 0.75 (rank 750) the high one, with nothing in between.
         std::vector<double> values(700, 0.1);
         values.insert(values.end(), 300, 4000.0);
         return values;
     }()},
    {"one reply", {27.5}},
};

TEST(LatencySketch, QuantilesWithinHalfAPercent) {
    for (const auto& hour : hours) {
        const latency_sketch sketch = sketch_of(hour.values);
        EXPECT_EQ(sketch.total, hour.values.size()) << hour.name;
        for (double q : quantiles) {
            const double exact = exact_quantile(hour.values, q);
            // The tolerance is relative: 20 ms at 4000 ms, but 0.0005 ms at 0.1 ms.
            EXPECT_NEAR(*quantile(sketch, q), exact, exact * 0.005) << hour.name << ", q " << q;
        }
    }
    EXPECT_FALSE(quantile(latency_sketch{}, 0.5)) << "an empty sketch has no quantile";
}

TEST(LatencySketch, MergedHoursGiveTheQuantilesOfBoth) {
    // Indexes into hours. For 3 and 4, the 2000 merged values are 700 of 0.1 ms, 1000 of 12.3 ms
    // and 300 of 4000 ms, so the median, rank 1000, is 12.3 ms.
    for (const auto& [first, second] : {std::pair{0, 1}, {1, 2}, {3, 4}, {2, 5}}) {
        latency_sketch merged = sketch_of(hours[first].values);
        ASSERT_TRUE(merge_encoded_sketch(merged, encode_sketch(sketch_of(hours[second].values))));
        std::vector<double> both = hours[first].values;
        both.insert(both.end(), hours[second].values.begin(), hours[second].values.end());
        ASSERT_EQ(merged.total, both.size());
        for (double q : quantiles) {
            const double exact = exact_quantile(both, q);
            EXPECT_NEAR(*quantile(merged, q), exact, exact * 0.005) << hours[first].name << " and " << hours[second].name
                                                                   << ", q " << q;
        }
    }
}

// A bucket answers with its middle; the hour's own minimum and maximum bound what it tells.
TEST(LatencySketch, QuantilesStayWithinTheTrueRange) {
    // One latency, however often: every quantile is that latency.
    for (const auto& [ms, times] : {std::pair{25.0, 1}, {25.0, 3}, {0.1, 1}, {4999.9, 2}}) {
        const latency_sketch sketch = sketch_of(std::vector<double>(static_cast<size_t>(times), ms));
        // The bare sketch must miss the value here, or the exact comparison below would pass
        // without the minimum and maximum having done anything.
        EXPECT_NE(*quantile(sketch, 0.5), ms) << "a bucket's middle";
        const latency_quantiles q = quantiles_of(sketch, ms, ms);
        for (const std::optional<double> value : {q.median_ms, q.p90_ms, q.p95_ms, q.p99_ms}) EXPECT_EQ(value, ms);
    }
    for (const auto& hour : hours) {
        const auto [lowest, highest] = std::ranges::minmax(hour.values);
        const latency_quantiles q = quantiles_of(sketch_of(hour.values), lowest, highest);
        for (const std::optional<double> value : {q.median_ms, q.p90_ms, q.p95_ms, q.p99_ms})
            EXPECT_TRUE(*value >= lowest && *value <= highest) << hour.name;
    }
    EXPECT_FALSE(quantiles_of(latency_sketch{}, 0, 0).median_ms) << "an empty sketch has none";
}

TEST(LatencySketch, IsStoredAsRunsOfBuckets) {
    latency_sketch sketch;
    // 0.1 ms is the first bucket's lower bound; 10^7 ms and more go to the last bucket.
    for (double ms : {0.1, 0.1, 0.1025, 5e6, 1e7, 1e300}) add_latency(sketch, ms);
    // Each run is its first bucket, a colon and the counts from there on. The single empty bucket
    // 1 is written as a 0 inside the run, while the long gap up to 1781 starts a new one.
    EXPECT_EQ(encode_sketch(sketch), "0:2,0,1;1781:1;1851:2");
    EXPECT_EQ(encode_sketch(latency_sketch{}), "");

    // Bucket 1851 is the last, so 1852 is refused, and so is a run from 1850 with three counts.
    // The two long counts straddle the 64-bit limit: with the six already there, the one ending in
    // 609 makes exactly 2^64 - 1, the one ending in 610 one more.
    const struct {
        const char* text;
        bool read;
    } texts[] = {
        {"", true},        {"0:2,0,1;1781:1;1851:2", true}, {"1851:1", true},    {"1852:1", false},
        {"1850:1,1,1", false}, {"-1:1", false},             {"12", false},        {"12:", false},
        {"12:1,", false},  {"12:1;", false},                {"12:1;;14:1", false}, {"12:x", false},
        {"12:1 ", false},  {" 12:1", false},
        // More than a count holds, with the six already in the sketch.
        {"0:18446744073709551610", false}, {"0:18446744073709551609", true},
    };
    for (const auto& t : texts) {
        latency_sketch into = sketch;
        EXPECT_EQ(merge_encoded_sketch(into, t.text), t.read) << t.text;
        if (!t.read) {
            // A refused text must add nothing, even where a good run comes before the fault, as in
            // "12:1;".
            EXPECT_EQ(encode_sketch(into), encode_sketch(sketch)) << t.text << ": a bad text changed it";
        }
    }
}

}  // namespace
