// The histogram text, as anyone with sqlite3 can write it: read into a sketch, written back the
// same, and merged with another.
#include <string>

#include "fuzz-input.hpp"
#include "latency-sketch.hpp"

namespace {

// A sketch read from text, and whether the text was one.
bool read(const std::string& text, latency_sketch& sketch) { return merge_encoded_sketch(sketch, text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const auto [first_text, second_text] = fuzz::halves(data, size);
    latency_sketch first, second;
    const bool first_read = read(std::string(first_text), first);
    const bool second_read = read(std::string(second_text), second);
    if (!first_read) FUZZ_CHECK(first.total == 0);  // a text that is none changes nothing
    if (!first_read || !second_read) return 0;

    // Written and read back, it is the same sketch.
    const std::string written = encode_sketch(first);
    latency_sketch again;
    FUZZ_CHECK(read(written, again));
    FUZZ_CHECK(again.counts == first.counts && again.total == first.total);
    FUZZ_CHECK(encode_sketch(again) == written);

    // Merged, it holds both; and its quantiles rise with q.
    latency_sketch both = first;
    if (!merge_encoded_sketch(both, encode_sketch(second))) return 0;  // too many to count together
    FUZZ_CHECK(both.total == first.total + second.total);
    double previous = 0;
    for (const double q : {0.01, 0.5, 0.9, 0.95, 0.99, 1.0}) {
        const std::optional<double> at = quantile(both, q);
        FUZZ_CHECK(at.has_value() == (both.total > 0));
        if (!at) continue;
        FUZZ_CHECK(*at >= sketch_lowest_ms && *at >= previous);
        previous = *at;
    }
    return 0;
}
