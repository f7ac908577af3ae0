// The probe output file: whatever ping printed gives one record, a latency or a loss, of one line.
#include <optional>
#include <string>

#include "config.hpp"
#include "fuzz-input.hpp"
#include "stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzz::write_file(config::last_ping_path, fuzz::text_of(data, size));
    const std::optional<std::string> latency = get_ping_from_temp_log();
    if (!latency) return 0;
    // The text between "time=" and " ms" on one line, and its own line end.
    FUZZ_CHECK(latency->size() >= 1 && latency->find('\n') == latency->size() - 1);
    FUZZ_CHECK(fuzz::text_of(data, size).find(latency->substr(0, latency->size() - 1) + " ms") != std::string::npos);
    hourly_summary summary;
    add_record(summary, latency->data(), latency->size());
    FUZZ_CHECK(summary.valid + summary.loss_records <= 1);
    return 0;
}
