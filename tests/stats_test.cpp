// Latency extraction from probe output and the sample log, on small fixture files.
#include <gtest/gtest.h>

#include <filesystem>

#include "config.hpp"
#include "service.hpp"
#include "stats.hpp"

namespace {

class Sampling : public testing::Test {
protected:
    void SetUp() override { service::reset_sandbox(); }
    void TearDown() override { service::reset_sandbox(); }
};

TEST_F(Sampling, ExtractsLatencyFromProbeOutput) {
    const char* header = "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n";
    const char* footer = "\n--- 127.0.0.1 ping statistics ---\n"
                         "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
                         "rtt min/avg/max/mdev = 0.045/0.045/0.045/0.000 ms\n";
    const struct {
        const char* name;
        std::string output;  // the probe output file, unless missing
        bool missing;
        std::optional<std::string> latency;
    } cases[] = {
        {"reply", std::string(header) + "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.3 ms\n" + footer,
         false, "12.3\n"},
        {"sub-millisecond", std::string(header) + "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n" + footer,
         false, "0.045\n"},
        {"no reply line", std::string(header) + "\n--- 127.0.0.1 ping statistics ---\n"
                                                "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n",
         false, std::nullopt},
        {"empty output", "", false, std::nullopt},
        {"missing output", "", true, std::nullopt},
        {"first reply counts", "time=1.5 ms\ntime=2.5 ms\n", false, "1.5\n"},
        {"greedy group", "time=7 ms, then 8 ms\n", false, "7 ms, then 8\n"},
        {"no line end", "time=3.25 ms", false, "3.25\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(config::last_ping_path);
        if (!c.missing) service::write_file(config::last_ping_path, c.output);
        EXPECT_EQ(get_ping_from_temp_log(), c.latency) << c.name;
    }
}

TEST_F(Sampling, AppendsOneRecordPerCall) {
    write_ping_log(std::nullopt);
    write_ping_log(std::nullopt);
    write_ping_log("12.3\n");
    write_ping_log(std::nullopt);
    EXPECT_EQ(service::read_file(config::sample_log_path), "LOSS\nLOSS\n12.3\nLOSS\n");
}

TEST_F(Sampling, UnwritableSampleLogLosesTheRecordWithAMessage) {
    std::filesystem::remove_all(std::filesystem::path(config::sample_log_path).parent_path());
    testing::internal::CaptureStderr();
    write_ping_log("12.3\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write ping : : No such file or directory\n");
    EXPECT_FALSE(service::file_exists(config::sample_log_path));
}

}  // namespace
