// Latency samples: extraction from the probe output, the sample log, and its hourly summary.
#include "stats.hpp"

#include <regex.h>

#include <cstdio>
#include <memory>

#include "config.hpp"
#include "utils.hpp"

namespace {

struct regex_freer {
    void operator()(regex_t* pattern) const { regfree(pattern); }
};

constexpr char loss_record[] = "LOSS\n";

}  // namespace

std::optional<std::string> get_ping_from_temp_log() {
    file_ptr file(std::fopen(config::last_ping_path, "r"));
    if (!file) return std::nullopt;

    regex_t pattern;
    if (regcomp(&pattern, "time=(.*) ms", REG_EXTENDED) != 0) return std::nullopt;
    std::unique_ptr<regex_t, regex_freer> pattern_owner(&pattern);

    char* line = nullptr;
    size_t capacity = 0;
    line_owner owner(&line);
    regmatch_t match[2];
    while (getline(&line, &capacity, file.get()) != -1) {
        if (regexec(&pattern, line, 2, match, 0) == 0) {
            return std::string(line + match[1].rm_so, static_cast<size_t>(match[1].rm_eo - match[1].rm_so)) + '\n';
        }
    }
    return std::nullopt;
}

void write_ping_log(std::optional<std::string> latency) {
    file_ptr file = open_created_file(config::sample_log_path, true);
    if (!file) {
        std::perror("write ping : ");
        return;
    }
    const std::string record = latency ? std::move(*latency) : loss_record;
    std::fwrite(record.data(), 1, record.size(), file.get());
}
