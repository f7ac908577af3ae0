// The running service under faults: what it must keep when its files, its database or its
// probe misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "service.hpp"

namespace fs = std::filesystem;

namespace {

using Faults = service::service_test;

TEST_F(Faults, LogDirectoryMissingEndsAfterOneCycle) {
    fs::remove_all(fs::path(config::status_path).parent_path());
    const service::launch run = service::start();
    EXPECT_EQ(run.launcher_status, exit_started);
    EXPECT_LT(run.daemon, 0) << "no pid file can be written";
    // The probe's output had nowhere to go, so the shell never started ping; the cycle still
    // ran to its end and found no control file.
    EXPECT_EQ(service::wait_for_unknown_exit(), exit_service_done);
    EXPECT_EQ(service::fake_ping_calls(), 0);
    EXPECT_FALSE(fs::exists(fs::path(config::status_path).parent_path()));
}

TEST_F(Faults, ReadOnlyDatabaseLosesTheRowButGoesOn) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run =
        service::start({.env = service::berlin, .fake_time = "2023-07-14 10:00:30", .read_only_db = true});
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_TRUE(service::read_report_rows().empty());
    // The first cycle's record went with the sample log the gate removed.
    const std::vector<std::string> records = service::read_lines(config::sample_log_path);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), "2.5");
}

TEST_F(Faults, PingMissingGivesALossPerCycle) {
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.no_ping = true});
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    for (const std::string& record : service::read_lines(config::sample_log_path)) EXPECT_EQ(record, "LOSS");
}

TEST_F(Faults, SlowPingMakesTheCycleWait) {
    service::install_fake_ping("count_call > /dev/null; sleep 3; echo '" + service::reply_line + "3000 ms'");
    service::write_file(config::status_path, "STOP");
    const auto started = std::chrono::steady_clock::now();
    const service::launch run = service::start();
    ASSERT_EQ(service::wait_for_exit(run.daemon), exit_service_done);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(service::read_file(config::sample_log_path), "3000\n");
}

TEST_F(Faults, ControlFileReplacedThenDeleted) {
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();
    ASSERT_TRUE(service::wait_for_records(2));

    // Replaced the way editors save: a new file renamed over the old one.
    const std::string replacement = std::string(config::status_path) + ".new";
    service::write_file(replacement, "KEEP GOING");
    fs::rename(replacement, config::status_path);
    const size_t seen = service::read_lines(config::sample_log_path).size();
    ASSERT_TRUE(service::wait_for_records(seen + 3)) << "a replaced control file lets it go on";

    fs::remove(config::status_path);
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done) << "a deleted control file stops it";
    EXPECT_EQ(static_cast<int>(service::read_lines(config::sample_log_path).size()), service::fake_ping_calls());
}

TEST_F(Faults, OddProbeOutputStillGivesOneRecord) {
    const struct {
        const char* name;
        std::string script;  // the fake ping's body after counting its call
        std::string record;
    } cases[] = {
        {"a megabyte line before the reply",
         "head -c 1048576 /dev/zero | tr '\\0' x; echo; echo '" + service::reply_line + "8.25 ms'", "8.25\n"},
        {"a megabyte line around the time",
         "printf 'time=9'; head -c 1048576 /dev/zero | tr '\\0' 1; echo ' ms'", ""},
        {"several time= fields", "echo 'time=1.5 ms time=2.5 ms'", "1.5 ms time=2.5\n"},
        {"no line end", "printf '" + service::reply_line + "4.5 ms'", "4.5\n"},
        {"binary", "printf '\\\\377\\\\000\\\\001time\\\\n'", "LOSS\n"},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        service::install_fake_ping("count_call > /dev/null\n" + c.script);
        service::write_file(config::status_path, "STOP");
        const service::launch run = service::start();
        ASSERT_EQ(service::wait_for_exit(run.daemon), exit_service_done) << c.name;
        const std::string log = service::read_file(config::sample_log_path);
        if (c.record.empty()) {
            EXPECT_EQ(log, "9" + std::string(1048576, '1') + "\n") << c.name;
        } else {
            EXPECT_EQ(log, c.record) << c.name;
        }
    }
}

}  // namespace
