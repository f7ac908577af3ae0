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

TEST_F(Faults, BrokenDatabaseLosesTheRowButGoesOn) {
    const struct {
        const char* name;
        bool table, read_only;
        std::string garbage = {};  // if set, the database file holds this instead
    } cases[] = {
        {"no table", false, false},
        {"read-only", true, true},
        {"not a database", false, false, std::string(8192, 'x')},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        service::install_fake_ping(service::counting_ping);
        if (c.table) service::create_report_table();
        if (!c.garbage.empty()) service::write_file(config::db_path, c.garbage);
        service::write_file(config::status_path, "RUN");
        const service::launch run =
            service::start({.env = service::berlin, .fake_time = "2023-07-14 10:00:30", .read_only_db = c.read_only});
        ASSERT_TRUE(service::wait_for_records(3)) << c.name << ": the service must go on cycling";
        ASSERT_EQ(service::stop(run.daemon), exit_service_done) << c.name;
        EXPECT_TRUE(service::read_report_rows().empty()) << c.name;
        // The first cycle's record went with the sample log the gate removed.
        const std::vector<std::string> records = service::read_lines(config::sample_log_path);
        ASSERT_FALSE(records.empty()) << c.name;
        EXPECT_EQ(records.front(), "2.5") << c.name;
        EXPECT_EQ(static_cast<int>(records.size()), service::fake_ping_calls() - 1) << c.name;
    }
}

TEST_F(Faults, PingMissingGivesALossPerCycle) {
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.no_ping = true});
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    for (const std::string& record : service::read_lines(config::sample_log_path)) EXPECT_EQ(record, "LOSS");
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

}  // namespace
