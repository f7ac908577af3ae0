// Latency sketch: the latencies of an hour counted in buckets whose bounds grow by 1 %, so that
// any quantile reads within half a percent, in the same memory however many there are. Sketches
// of several hours merge by adding their counts bucket by bucket.
#include "latency-sketch.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "format-text.hpp"

namespace {

// Runs of buckets part where this many empty ones would follow in a row.
constexpr int run_break = 3;

// The hourly statistics count tens of thousands of latencies, and a call of log for each would
// cost more than the rest of their work: log2 comes from the double's exponent and, for its
// mantissa, from a table of log2(1 + i / 1024) with linear steps between its points. That is
// exact to 2e-7, where a bucket is 0.0144 wide.
constexpr int table_bits = 10;
constexpr int fraction_bits = 52 - table_bits;  // the mantissa's bits below the table's: 0x1p-42 each

const std::array<double, (1 << table_bits) + 1> log2_of_mantissa = [] {
    std::array<double, (1 << table_bits) + 1> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = std::log2(1.0 + static_cast<double>(i) / (1 << table_bits));
    return table;
}();
const double log2_lowest = std::log2(sketch_lowest_ms);
const double buckets_per_log2 = 1 / std::log2(sketch_growth);

int bucket_of(double ms) {
    const auto bits = std::bit_cast<std::uint64_t>(ms);
    const int exponent = static_cast<int>(bits >> 52 & 0x7ff) - 1023;
    const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    const size_t row = mantissa >> fraction_bits;
    const double between = static_cast<double>(mantissa & ((std::uint64_t{1} << fraction_bits) - 1)) * 0x1p-42;
    const double log2_ms =
        exponent + log2_of_mantissa[row] + (log2_of_mantissa[row + 1] - log2_of_mantissa[row]) * between;
    const double position = (log2_ms - log2_lowest) * buckets_per_log2;
    // Truncation is the floor here: the position is at least 0.
    return position < 0 ? 0 : position >= sketch_buckets ? sketch_buckets - 1 : static_cast<int>(position);
}

// The point of bucket i from which every latency of it lies within (growth - 1) / (growth + 1).
double middle_of(int bucket) {
    return sketch_lowest_ms * std::pow(sketch_growth, bucket) * 2 * sketch_growth / (sketch_growth + 1);
}

}  // namespace

void add_latency(latency_sketch& sketch, double ms) {
    ++sketch.counts[static_cast<size_t>(bucket_of(ms))];
    ++sketch.total;
}

std::optional<double> quantile(const latency_sketch& sketch, double q) {
    if (sketch.total == 0) return std::nullopt;
    // A double holds the total only to 53 bits: the rank it gives may round past the total.
    const double wanted = std::ceil(q * static_cast<double>(sketch.total));
    const std::uint64_t rank =
        wanted >= static_cast<double>(sketch.total) ? sketch.total : static_cast<std::uint64_t>(wanted);
    std::uint64_t below = 0;
    for (int bucket = 0; bucket < sketch_buckets; ++bucket) {
        below += sketch.counts[static_cast<size_t>(bucket)];
        if (below >= rank && below > 0) return middle_of(bucket);
    }
    return middle_of(sketch_buckets - 1);
}

latency_quantiles quantiles_of(const latency_sketch& sketch, double lowest_ms, double highest_ms) {
    const auto within = [&](double q) -> std::optional<double> {
        const std::optional<double> at = quantile(sketch, q);
        if (!at) return std::nullopt;
        return std::max(lowest_ms, std::min(*at, highest_ms));
    };
    return {within(0.5), within(0.9), within(0.95), within(0.99)};
}

std::string encode_sketch(const latency_sketch& sketch) {
    std::string text;
    int last_counted = -1;  // the last bucket that held any
    for (int bucket = 0; bucket < sketch_buckets; ++bucket) {
        const std::uint64_t count = sketch.counts[static_cast<size_t>(bucket)];
        if (count == 0) continue;
        if (last_counted >= 0 && bucket - last_counted <= run_break) {
            for (int gap = last_counted + 1; gap < bucket; ++gap) text += ",0";
            text += format_text(",%llu", static_cast<unsigned long long>(count));
        } else {
            text += format_text("%s%d:%llu", text.empty() ? "" : ";", bucket, static_cast<unsigned long long>(count));
        }
        last_counted = bucket;
    }
    return text;
}

namespace {

// Calls count(bucket, n) for each count of the encoded sketch, in order. Returns false, at the
// first thing that is no part of a sketch, if the text is none.
template <typename Count>
bool read_encoded_sketch(std::string_view text, Count count) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
        int bucket = 0;
        const std::from_chars_result first = std::from_chars(at, end, bucket);
        if (first.ec != std::errc() || first.ptr == end || *first.ptr != ':' || bucket < 0) return false;
        at = first.ptr;
        do {  // the counts of the run, after its ':' and between its ','
            std::uint64_t n = 0;
            const std::from_chars_result counted = std::from_chars(at + 1, end, n);
            if (counted.ec != std::errc() || counted.ptr == at + 1 || bucket >= sketch_buckets || !count(bucket, n))
                return false;
            ++bucket;
            at = counted.ptr;
        } while (at < end && *at == ',');
        if (at < end && (*at++ != ';' || at == end)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> encoded_sketch_total(std::string_view text, std::uint64_t before) {
    std::uint64_t total = before;
    const bool read =
        read_encoded_sketch(text, [&](int, std::uint64_t n) { return !__builtin_add_overflow(total, n, &total); });
    if (!read) return std::nullopt;
    return total - before;
}

bool merge_encoded_sketch(latency_sketch& into, std::string_view text) {
    // Checked through once, then added: no count may overflow.
    if (!encoded_sketch_total(text, into.total)) return false;
    return read_encoded_sketch(text, [&](int bucket, std::uint64_t n) {
        into.counts[static_cast<size_t>(bucket)] += n;
        into.total += n;
        return true;
    });
}
