// Benchmark helper for scripts/benchmark.sh, built with the test build's paths.
//   brindlemoor_bench generate LINES   writes a sample log of LINES realistic records
//   brindlemoor_bench stats            times one hourly summary of the sample log
//   brindlemoor_bench probe COUNT      times COUNT probes, as one work cycle runs them
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "config.hpp"
#include "daemon.hpp"
#include "db-sqlite.hpp"
#include "stats.hpp"
#include "utils.hpp"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long max_resident_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int generate(long lines) {
    file_ptr log = open_created_file(config::sample_log_path, false);
    if (!log) return 1;
    std::mt19937 random(42);
    std::lognormal_distribution<double> latency(2.7, 0.5);  // around 15 ms, a tail above 100
    for (long i = 0; i < lines; ++i) {
        if (random() % 100 == 0) std::fputs("LOSS\n", log.get());
        else std::fprintf(log.get(), "%.3f\n", latency(random));
    }
    return 0;
}

int time_stats() {
    if (db_connect() != 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    set_stats_ping();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    db_disconnect();
    std::printf("%.6f %ld\n", wall.count(), max_resident_kb());
    return 0;
}

int time_probes(int count) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) ping_request();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %.6f\n", wall.count() / count, (cpu_seconds() - cpu_before) / count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "generate") == 0) return generate(std::atol(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "stats") == 0) return time_stats();
    if (argc == 3 && std::strcmp(argv[1], "probe") == 0) return time_probes(std::atoi(argv[2]));
    std::fputs("usage: brindlemoor_bench generate LINES | stats | probe COUNT\n", stderr);
    return 2;
}
