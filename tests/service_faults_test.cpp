// The running service under faults: what it must keep when its files, its database or its
// probe misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "db-sqlite.hpp"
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

TEST_F(Faults, DatabaseItCannotUseEndsItAtTheStart) {
    const std::string db = config::db_path;
    const struct {
        const char* name;
        std::string tables;   // made beforehand by sqlite3; "service" as the service makes them
        bool read_only;       // the database's directory mounted read-only
        std::string garbage;  // if set, the database file holds this instead
        std::string said;     // what the launcher says
    } cases[] = {
        {"read-only, tables to make", "schema", true, "",
         "brindlemoor: cannot write " + db + ": attempt to write a readonly database"},
        {"read-only, up to date", "service", true, "",
         "brindlemoor: cannot write " + db + ": attempt to write a readonly database"},
        {"not a database", "", false, std::string(8192, 'x'), "brindlemoor: cannot read " + db + ": file is not a database"},
        {"an HourlyReport of seven columns", "CREATE TABLE HourlyReport (a, b, c, d, e, f, g)", false, "",
         "brindlemoor: table HourlyReport of " + db + " has 7 columns: brindlemoor stores its rows in exactly 8, by "
         "position, and leaves the table as it is"},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        service::install_fake_ping(service::counting_ping);
        if (c.tables == "schema") service::create_report_table();
        if (c.tables == "service") {
            ASSERT_EQ(db_connect(), 0);
            db_disconnect();
        }
        if (c.tables.starts_with("CREATE")) {
            ASSERT_EQ(std::system(("sqlite3 '" + db + "' '" + c.tables + "'").c_str()), 0);
        }
        if (!c.garbage.empty()) service::write_file(config::db_path, c.garbage);
        const std::string before = service::read_file(config::db_path);
        service::write_file(config::status_path, "RUN");
        const service::launch run = service::start({.read_only_db = c.read_only});
        EXPECT_EQ(run.launcher_status, exit_not_started) << c.name;
        EXPECT_EQ(run.launcher_errors, c.said + "\n") << c.name;
        EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_failed) << c.name;
        EXPECT_EQ(service::fake_ping_calls(), 0) << c.name;
        EXPECT_EQ(service::read_file(config::db_path), before) << c.name << ": the file was changed";
    }
}

TEST_F(Faults, DatabaseWithoutTablesGetsThem) {
    // An empty file, as a database replaced by one: the service makes its tables.
    service::write_file(config::db_path, "");
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.fake_time = "2023-07-14 10:59:58", .movable_clock = true});
    ASSERT_TRUE(service::wait_for_rows(1));
    // Deleted while it runs: the next hour makes it anew, tables and all, and stores its row.
    fs::remove(config::db_path);
    service::set_clock("2023-07-14 11:59:58");
    ASSERT_TRUE(service::wait_for_rows(1));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].hour, 12);
    EXPECT_EQ(service::query("SELECT report_date, report_hour FROM HourlyDistribution"),
              std::vector<std::string>{"2023-7-14|12"});
}

TEST_F(Faults, PingMissingGivesAFailedProbePerCycle) {
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.no_ping = true});
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    for (const std::string& record : service::read_lines(config::sample_log_path)) EXPECT_EQ(record, "LOSS");
    // Not the line's loss: probes that could not probe, with the shell's reason.
    const std::vector<std::string> times = service::read_lines(config::probe_times_path);
    EXPECT_EQ(times.size(), service::read_lines(config::sample_log_path).size());
    for (const std::string& time : times) EXPECT_TRUE(time.ends_with(" F sh: 1: ping: not found")) << time;
}

TEST_F(Faults, WithoutRmOnThePathTheHourIsStillRemoved) {
    // Nothing at all on PATH, rm included: the hour gate must still start a new sample log.
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.fake_time = "2023-07-14 10:59:59", .no_ping = true});
    ASSERT_TRUE(service::wait_for_rows(1));
    // The row is committed before the hour's files go: wait for three probes of the new hour.
    const long long eleven = service::utc_ms("2023-07-14 11:00:00");
    ASSERT_TRUE(service::wait_until([&] {
        const std::vector<std::string> lines = service::read_lines(config::probe_times_path);
        return lines.size() >= 3 && std::stoll(lines.front()) >= eleven;
    }));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    const std::vector<std::string> times = service::read_lines(config::probe_times_path);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(service::read_lines(config::sample_log_path).size(), times.size()) << "records counted again";
    EXPECT_GE(std::stoll(times.front()), eleven);
}

TEST_F(Faults, AProbeThatCannotStartNeverRepeatsTheLastReply) {
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.private_mounts = true});
    ASSERT_TRUE(service::wait_for_records(2));
    // The probe's shell cannot be run: a file that is no program over /bin/sh, in the service's
    // own mounts. The probe output file still holds the last reply.
    const std::string no_shell = fs::path(config::db_path).parent_path() / "no-shell";
    service::write_file(no_shell, "");
    const std::string in_service = service::in_mounts_of(run.daemon);
    ASSERT_EQ(std::system((in_service + "mount --bind " + no_shell + " /bin/sh").c_str()), 0);
    const size_t before = service::read_lines(config::sample_log_path).size();
    const int calls = service::fake_ping_calls();
    const bool failed = service::wait_for_records(before + 4);
    ASSERT_EQ(std::system((in_service + "umount /bin/sh").c_str()), 0);
    ASSERT_TRUE(failed);
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<std::string> records = service::read_lines(config::sample_log_path);
    const std::vector<std::string> times = service::read_lines(config::probe_times_path);
    ASSERT_EQ(records.size(), times.size());
    // Each cycle without a shell (those between the two mounts, once the one under way ended) is
    // a loss and a failed probe, and the probes around them replied.
    size_t without_shell = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (times[i].ends_with(" R")) {
            EXPECT_NE(records[i], "LOSS") << i;
            continue;
        }
        ++without_shell;
        EXPECT_EQ(records[i], "LOSS") << i << ": " << times[i];
        EXPECT_TRUE(times[i].ends_with(" F the probe's shell or ping could not be run (status 127)")) << times[i];
    }
    EXPECT_GE(without_shell, 3u);
    EXPECT_EQ(static_cast<size_t>(service::fake_ping_calls()), records.size() - without_shell);
    EXPECT_GE(service::fake_ping_calls(), calls);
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

TEST_F(Faults, AFullDiskAcrossTheTopOfTheHourLosesNoProbe) {
    // A log directory of 1 MB that the first probe fills, once its reply is out: no new file there,
    // the sample log and its probe times among them, takes anything. The clock runs three times as
    // fast, from 10:59:45; the disk is freed some 15 seconds after 11:00.
    const std::string filler = fs::path(config::status_path).parent_path() / "filler";
    service::install_fake_ping("n=$(count_call)\n"
                               "echo \"" + service::reply_line + "$n.5 ms\"\n"
                               "[ $n -eq 1 ] && dd if=/dev/zero of=" + filler + " bs=4096 2> /dev/null\n"
                               "exit 0\n");
    service::create_report_table();
    const service::launch run =
        service::start({.fake_time = "2023-07-14 10:59:45", .clock_rate = 3, .journal = true, .log_dir_kib = 1024});
    ASSERT_GT(run.daemon, 0);
    const std::string sample_log = service::seen_by(run.daemon, config::sample_log_path);
    ASSERT_TRUE(service::wait_for_rows(1, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    fs::remove(service::seen_by(run.daemon, filler));
    // Both files of the new hour, written once the disk is freed.
    ASSERT_TRUE(service::wait_until([] { return service::journal_lines_from("wrote the ").size() >= 2; },
                                    std::chrono::seconds(20)))
        << testing::PrintToString(service::journal());
    ASSERT_TRUE(service::wait_for_lines(sample_log, 3));
    const std::vector<std::string> records = service::read_lines(sample_log);
    const int calls = service::fake_ping_calls();
    service::write_file(service::seen_by(run.daemon, config::status_path), "STOP");
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done);

    // The hour before 11:00 was stored from memory whole: its records never reached a file.
    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].hour, 11);
    EXPECT_EQ(rows[0].loss_records, 0);
    EXPECT_EQ(service::query("SELECT probe_s >= 14, dropped_probes FROM HourlyDistribution"),
              std::vector<std::string>{"1|0"}) << "the quarter of a minute before 11:00, every cycle of it";
    // Those of 11:00 were held until the disk was freed, and then written in order.
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i], std::to_string(rows[0].valid + static_cast<int>(i) + 1) + ".5") << "record " << i;
    const int recorded = rows[0].valid + static_cast<int>(records.size());
    EXPECT_TRUE(calls == recorded || calls == recorded + 1) << calls << " probes, " << recorded << " recorded";
    // Said once for each file in each hour, with the true cause, and once as they were written.
    for (const std::string& file : {std::string(config::sample_log_path), std::string(config::probe_times_path)}) {
        EXPECT_EQ(service::journal_lines_from("cannot write " + file + ": No space left on device; ").size(), 2u)
            << file << ": " << testing::PrintToString(service::journal());
        const std::vector<std::string> written = service::journal_lines_from("wrote the ");
        EXPECT_EQ(std::ranges::count_if(written, [&](const std::string& line) {
                      return line.ends_with(" lines held in memory to " + file);
                  }), 1) << file;
    }
}

TEST_F(Faults, FullDiskNeitherCorruptsNorLosesARecord) {
    // The log directory is a tmpfs of six pages. The first probe pads the sample log to two bytes
    // short of its page and fills the rest of the disk: the appends of probes 1 to 3 find room
    // for two characters only, and the fourth probe frees the disk again.
    const std::string log_dir = fs::path(config::status_path).parent_path();
    const std::string padding = "yes LOSS | head -n 818 > " + std::string(config::sample_log_path) + "; echo 1.5 >> " +
                                config::sample_log_path;
    service::install_fake_ping("n=$(count_call)\n"
                               "echo '" + service::reply_line + "12.3 ms'\n"
                               "[ $n -eq 1 ] && { " + padding + "; dd if=/dev/zero of=" + log_dir +
                               "/filler bs=4096 2> /dev/null; }\n"
                               "[ $n -eq 4 ] && rm " + log_dir + "/filler\n"
                               "exit 0\n");
    const service::launch run = service::start({.log_dir_kib = 24});
    ASSERT_GT(run.daemon, 0);
    // The directory is the service's own: the test sees it through the service's eyes.
    const std::string sample_log = service::seen_by(run.daemon, config::sample_log_path);
    const size_t padded = 819, appended = 6;
    ASSERT_TRUE(service::wait_for_lines(sample_log, padded + appended));
    const std::vector<std::string> records = service::read_lines(sample_log);
    const int calls = service::fake_ping_calls();
    service::write_file(service::seen_by(run.daemon, config::status_path), "STOP");
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done);

    ASSERT_GE(records.size(), padded + appended);
    EXPECT_EQ(records[padded - 1], "1.5");
    for (size_t i = padded; i < records.size(); ++i) EXPECT_EQ(records[i], "12.3") << "record " << i + 1;
    // Held while the disk was full and written, in order, once it was not: every probe but the
    // one in flight has its record.
    const int recorded = static_cast<int>(records.size() - padded);
    EXPECT_TRUE(calls == recorded || calls == recorded + 1) << calls << " probes, " << recorded << " records";
}

TEST_F(Faults, AStopOnAFullDiskNamesTheRecordsItLoses) {
    // The first probe fills the log directory once its reply is out; the fourth, the disk still
    // full, writes STOP over RUN, into the page that RUN had.
    const std::string log_dir = fs::path(config::status_path).parent_path();
    service::install_fake_ping("n=$(count_call)\n"
                               "echo '" + service::reply_line + "12.3 ms'\n"
                               "[ $n -eq 1 ] && dd if=/dev/zero of=" + log_dir + "/filler bs=4096 2> /dev/null\n"
                               "[ $n -eq 4 ] && printf STOP > " + config::status_path + "\n"
                               "exit 0\n");
    const service::launch run = service::start({.journal = true, .log_dir_kib = 1024});
    ASSERT_GT(run.daemon, 0);
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done);
    EXPECT_EQ(service::fake_ping_calls(), 4);
    // The four probes' records and times never reached a file, and memory ends with the process.
    for (const std::string& file : {std::string(config::sample_log_path), std::string(config::probe_times_path)})
        EXPECT_EQ(service::journal_lines_from("stopping with 4 lines for " + file + " held in memory that it cannot "
                                              "write: No space left on device; they are lost").size(), 1u)
            << file << ": " << testing::PrintToString(service::journal());
}

}  // namespace
