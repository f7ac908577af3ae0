// Latency samples: extraction from the probe output, the sample log, and its hourly summary.
#include "stats.hpp"

#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "utils.hpp"

namespace {

struct regex_freer {
    void operator()(regex_t* pattern) const { regfree(pattern); }
};

constexpr char loss_record[] = "LOSS\n";
constexpr double min_valid_ms = 0.1;
constexpr double slow_ms = 100.0;

bool is_loss_record(const char* line, ssize_t length) {
    const ssize_t text_length = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
    return text_length == 4 && std::memcmp(line, loss_record, 4) == 0;
}

// The line's leading decimal number, read as strtod reads it: blanks skipped, a point as the
// decimal separator, up to the first character that cannot continue it. Only finite decimal
// numbers are latencies: text, "inf", "nan" and hexadecimal read as 0, which counts nowhere, and
// so does any negative number.
double read_latency_ms(const char* line, const char* end) {
    const char* start = line;
    while (start < end && std::isspace(static_cast<unsigned char>(*start))) ++start;
    if (start < end && *start == '+') ++start;
    const bool decimal = start < end && (std::isdigit(static_cast<unsigned char>(start[0])) ||
                                         (start[0] == '.' && start + 1 < end &&
                                          std::isdigit(static_cast<unsigned char>(start[1]))));
    double value = 0.0;
    if (!decimal || std::from_chars(start, end, value).ec != std::errc()) return 0.0;
    return value;
}

// Appends the record whole or not at all. A short write (a full disk) is cut back off: a later
// record must never glue onto its first characters and make another number of them.
bool append_whole(std::FILE* log, const std::string& record) {
    const int fd = fileno(log);
    struct stat before {};
    if (fstat(fd, &before) != 0) return false;
    if (write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size())) return true;
    [[maybe_unused]] const int ignored = ftruncate(fd, before.st_size);
    return false;
}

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
    if (!append_whole(file.get(), record)) std::perror("write ping : ");
}

void set_stats_ping() {
    file_ptr file(std::fopen(config::sample_log_path, "r"));
    if (!file) {
        std::perror("stats : ");
        return;
    }
    __fsetlocking(file.get(), FSETLOCKING_BYCALLER);  // one thread: no lock for each line

    double maximum = 0.0;
    double minimum = slow_ms;  // so a reported minimum never exceeds 100
    long double total = 0.0;   // wide enough that no sum of finite latencies overflows
    int over_100 = 0;
    int losses = 0;
    int valid = 0;

    char* line = nullptr;
    size_t capacity = 0;
    line_owner owner(&line);
    for (ssize_t length; (length = getline(&line, &capacity, file.get())) != -1;) {
        if (is_loss_record(line, length)) {
            ++losses;
            continue;
        }
        const double latency = read_latency_ms(line, line + length);
        if (latency < min_valid_ms) continue;
        ++valid;
        if (latency > maximum) maximum = latency;
        if (latency < minimum) minimum = latency;
        if (latency > slow_ms) ++over_100;
        total += latency;
    }
    file.reset();

    const double mean = static_cast<double>(total / valid);
    insert_hourly_report(over_100, losses, valid, mean, maximum, minimum);
}
