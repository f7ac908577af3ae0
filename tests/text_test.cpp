// The table: hours without a row, hours still to come, days and weeks, colour only on a terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "report_harness.hpp"
#include "service.hpp"

namespace fs = std::filesystem;
using namespace report;

namespace {

using Report = report_test;
// The clock is set inside the window, so the end is cut to the last whole hour, 10:00. The gap
// then runs from 04:00 to 10:00, which is 6 hours.
TEST_F(Report, HoursStillToComeAreNoHoursWithoutARow) {
    // At 10:37, with no hour so far: the service is not probing.
    const std::string no_log = " --sample-log " + work_path("none.log");
    const struct {
        std::string arguments;
        // Without the cut at the clock, the gap would reach 2024-01-03 00:00, 44 hours after
        // 04:00. The absent text "no row for 4" catches that, and "2024-01-02" catches any mention
        // of the day still to come.
        std::vector<std::string> contains, absent;
    } cases[] = {
        {"--since 2024-01-01 --until 2024-01-03" + no_log, {"2024-01-01 04:00 \u2013 no row for 6 hours\n"},
         {"no row for 4", "2024-01-02"}},
        {"--since 2024-01-01 --until 2024-01-03 --by day", {"to 2024-01-01 10:00", "2024-01-01      3"}, {"no row"}},
    };
    for (const auto& c : cases) {
        const run_result run =
            run_report("--db " + fixture + " " + c.arguments, clock_at("2024-01-01 10:37:00"));
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
}

// Days and weeks without a row are counted on the calendar: one of 23 or 25 hours is a day.
TEST_F(Report, DaysWithoutRowsAreCalendarDays) {
    const struct {
        const char* name;
        // The rows bracket each gap, and their dates leave the month and day unpadded while the
        // expected lines are padded. In the week case the rows fall in the weeks of 18 March and 1
        // April, which leaves only the week of 25 March empty.
        std::string sql, window, line;
    } cases[] = {
        {"the spring change", "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-3-30',12);"
                              "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-4-1',12);",
         "--since 2024-03-30 --until 2024-04-01 --by day", "2024-03-31 \u2013 no row for 1 day\n"},
        {"the autumn change", "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-10-26',12);"
                              "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-10-29',12);",
         "--since 2024-10-26 --until 2024-10-29 --by day", "2024-10-27 \u2013 no row for 2 days\n"},
        {"a week with a change", "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-3-20',12);"
                                 "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-4-3',12);",
         "--since 2024-03-18 --until 2024-04-07 --by week", "2024-03-25 \u2013 no row for 1 week\n"},
    };
    for (const auto& c : cases) {
        // Each case needs its own rows alone, since a row left from an earlier case could fill or
        // split the gap.
        service::reset_sandbox();
        write_database(fixture, c.sql);
        // The zone gives the dates their odd lengths: in Berlin 2024-03-31 has 23 hours and
        // 2024-10-27 has 25.
        const run_result run = run_report("--db " + fixture + " " + c.window, "TZ=Europe/Berlin");
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << "\n" << run.out;
        // Dividing elapsed hours by 24 would turn the 23-hour day into 0 days, and the 167-hour
        // week divided by 168 into 0 weeks.
        EXPECT_EQ(run.out.find("for 0 "), std::string::npos) << c.name << "\n" << run.out;
    }
}

// Hours stored on a UTC clock, read where the offset is half or three quarters of an hour off:
// the part hours at the window's edges belong to rows beyond it, and are no hours without a row.
TEST_F(Report, PartHoursAtTheEdgesAreNoHoursWithoutARow) {
    write_database(fixture, service::read_file(BRINDLEMOOR_SOURCE_DIR "/docs/sample-history.sql"));
    const struct {
        const char* zone;
        std::string window;
        std::vector<std::string> contains;
    } cases[] = {
        // The hour across midnight ends at 00:30, not at "24:30".
        {"Asia/Kolkata", "--since 2024-03-04T23:00 --until 2024-03-05T03:00",
         {"\n2024-03-04 23:30\u201300:30 ", "\n2024-03-05 00:30\u201301:30 ", "\n2024-03-05 01:30\u201302:30 "}},
        // The first row's hour begins at 17:45: of 15:00 to 17:45 two whole hours have no row.
        {"Asia/Kathmandu", "--since 2024-03-04T15:00 --until 2024-03-04T20:00",
         {"\n2024-03-04 15:00 \u2013 no row for 2 hours\n2024-03-04 17:45\u201318:45 ",
          "\n2024-03-04 18:45\u201319:45 "}},
    };
    for (const auto& c : cases) {
        const run_result run = run_report("--db " + fixture + " " + c.window, std::string("TZ=") + c.zone);
        EXPECT_EQ(run.status, 0) << c.zone << ": " << run.err;
        expect_texts(run, c.zone, c.contains,
                     {"for 0 hours", "19:45 \u2013", "02:30 \u2013", "00:00 \u2013", "\u201324:"});
    }
}

// With no window given, the end is 05:30 cut to 05:00 and the start is 24 hours earlier. The first
// gap, 05:00 to 20:00, gives the 15 hours.
TEST_F(Report, DefaultWindowIsTheLastDay) {
    const run_result run = run_report("--db " + fixture, clock_at("2024-01-01 05:30:00"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("brindlemoor, 2023-12-31 05:00 to 2024-01-01 05:00"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2023-12-31 05:00 \u2013 no row for 15 hours\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2024-01-01 03:00\u201304:00"), std::string::npos) << run.out;
}

TEST_F(Report, ColourOnlyOnATerminalWithoutNoColor) {
    // The command is later wrapped in single quotes for script, so the fixture path must not
    // contain one.
    const std::string command = BRINDLEMOOR_REPORT_BINARY " --db " + fixture + " --since 2023-12-31 --until 2024-01-02";
    const struct {
        const char* name;
        // The prefix is a shell variable assignment, which the report inherits through script.
        std::string prefix, arguments;
        bool colour;
    } cases[] = {
        {"terminal", "", "script -qec '" + command + "' /dev/null", true},
        {"terminal, NO_COLOR", "NO_COLOR=1", "script -qec '" + command + "' /dev/null", false},
        {"pipe", "", command, false},
    };
    for (const auto& c : cases) {
        const std::string out = work_path("colour.out");
        // script runs the report on a pseudo-terminal even though its own output goes to a file;
        // -e passes on the report's exit status, so a failed report stops the test here.
        ASSERT_EQ(std::system((c.prefix + " " + c.arguments + " > " + out).c_str()), 0) << c.name;
        const std::string text = service::read_file(out);
        // This proves the table was printed; otherwise empty output would pass the cases that
        // expect no colour.
        EXPECT_NE(text.find("no reply: outage"), std::string::npos) << c.name;
        EXPECT_EQ(text.find("\033[") != std::string::npos, c.colour) << c.name;
    }
}

// A window that starts at the current hour holds no whole hour: the table still shows the hour
// so far, but a chart of it would have no width.
TEST_F(Report, AWindowOfNoLengthIsNoNumber) {
    const std::string at_10_37 = clock_at("2024-01-01 10:37:00");
    const run_result table = run_report("--db " + fixture + " --since 2024-01-01T10:00", at_10_37);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("brindlemoor, 2024-01-01 10:00 to 2024-01-01 10:00"), std::string::npos) << table.out;
    // Both outputs must be refused before the file is created, with status 2 and a message naming
    // the option used.
    for (const char* output : {"--svg", "--html"}) {
        const run_result run =
            run_report("--db " + fixture + " --since 2024-01-01T10:00 " + output + " " + work_path("out"), at_10_37);
        EXPECT_EQ(run.status, 2) << output;
        EXPECT_NE(run.err.find(std::string(output) + " needs a window of an hour or more"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(work_path("out"))) << output;
    }
    // One hour, 09:00 to 10:00, is the shortest window a chart accepts; a division by a zero width
    // or count would show up as "nan" in the SVG.
    const run_result chart = run_report(
        "--db " + fixture + " --since 2024-01-01T09:00 --svg " + work_path("chart.svg"), at_10_37);
    EXPECT_EQ(chart.status, 0) << chart.err;
    EXPECT_EQ(service::read_file(work_path("chart.svg")).find("nan"), std::string::npos);
}

}  // namespace
