// Latency sketch: the latencies of an hour counted in buckets whose bounds grow by 1 %, so that
// any quantile reads within half a percent, in the same memory however many there are. Sketches
// of several hours merge by adding their counts bucket by bucket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bucket i holds latencies from 0.1 × 1.01^i ms up to 0.1 × 1.01^(i+1) ms; the last one, all
// from 10^7 ms on.
inline constexpr double sketch_lowest_ms = 0.1;
inline constexpr double sketch_growth = 1.01;
inline constexpr int sketch_buckets = 1852;

struct latency_sketch {
    std::array<std::uint64_t, sketch_buckets> counts{};
    std::uint64_t total = 0;
};

// Counts a latency of at least 0.1 ms.
void add_latency(latency_sketch& sketch, double ms);

// The q-quantile (0 < q <= 1) by nearest rank: the smallest latency with at least q of all at or
// below it, within half a percent up to 10^7 ms. Empty for an empty sketch.
std::optional<double> quantile(const latency_sketch& sketch, double q);

// The quantiles that tell an hour, or several.
struct latency_quantiles {
    std::optional<double> median_ms, p90_ms, p95_ms, p99_ms;
};

// The median, p90, p95 and p99 of the sketch, each kept within [lowest_ms, highest_ms], the
// true range of its latencies: a bucket answers with its middle, which may lie beyond them.
// Empty for an empty sketch.
latency_quantiles quantiles_of(const latency_sketch& sketch, double lowest_ms, double highest_ms);

// The sketch as text: runs of neighbouring buckets, "1040:2,0,7;1102:1" for 2 latencies in bucket
// 1040, 7 in 1042 and 1 in 1102; empty for an empty sketch.
std::string encode_sketch(const latency_sketch& sketch);

// Adds the counts of an encoded sketch to into. Returns false, leaving into as it was, if the text
// is no sketch, or its counts and into's are more than a count can hold.
bool merge_encoded_sketch(latency_sketch& into, std::string_view text);

// The latencies an encoded sketch counts, read without a sketch to count them in; empty if the text
// is no sketch, or they and before are more than a count can hold.
std::optional<std::uint64_t> encoded_sketch_total(std::string_view text, std::uint64_t before = 0);
