// The report's command line: its errors, and a help that names every option.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "report_harness.hpp"
#include "service.hpp"
#include "sqlite-handles.hpp"

namespace fs = std::filesystem;
using namespace report;

namespace {

using Report = report_test;
// Runs the report once for each row of a table of bad command lines and unreadable databases, and
// holds it to three things: the exit status, a text in its error output, and nothing on standard
// output. The database files have to be prepared first, since the rows build their arguments and
// expected messages from those paths.
TEST_F(Report, ErrorsSayWhatIsWrong) {
    const std::string no_table = work_path("empty.db");
    const std::string five_columns = work_path("five.db");
    // A valid database whose one table is not the one the report reads. The assertion ends the
    // test if the sqlite3 shell cannot run, since the row for this file would otherwise fail with
    // a message about something else.
    ASSERT_EQ(std::system(("sqlite3 " + no_table + " 'CREATE TABLE Other (x)'").c_str()), 0);
    // The right table name with the wrong shape: columns a to e make the 5 in "has 5 columns, not
    // 8".
    write_database(five_columns, "", "CREATE TABLE HourlyReport (a, b, c, d, e)");
    const std::string interrupted = work_path("interrupted.db");
    // The journal is left beside a copy, because the fixture itself is named by another row. The
    // copy must exist before the journal is made for it.
    fs::copy_file(fixture, interrupted);
    service::leave_hot_journal(interrupted);

    const struct {
        // One string for the whole command line, with quotes as in a shell: '2024-01-01 15:30' has
        // to arrive as a single value, space included, for the expected message to quote it whole.
        std::string arguments;
        // 1 where the database cannot be read, 2 where the command line is refused. The rows of
        // status 2 that give no --db must get their answer whether or not a database is there.
        int status;
        // A part of the error output, not all of it: a row may give just the opening words, while
        // one ending in a newline also pins where the message stops. An empty text would be found
        // in any output and so check nothing.
        std::string message;
    } cases[] = {
        // Where the service has not yet made it: say so, and how to see whether it runs.
        {"--db /nonexistent/brindlemoor.db", 1,
         "brindlemoor-report: cannot open database /nonexistent/brindlemoor.db: unable to open database file; "
         "brindlemoor makes it when it starts: see whether it runs with 'systemctl status brindlemoor'\n"},
        {"--db " + work_path(""), 1,
         "brindlemoor-report: cannot open database " + work_path("") + ": a directory, not a database file\n"},
        {"--db " + no_table, 1, "brindlemoor-report: " + no_table + " has no table HourlyReport\n"},
        {"--db " + five_columns, 1, "brindlemoor-report: " + five_columns + ": table HourlyReport has 5 columns, not 8\n"},
        {"--db " + interrupted, 1,
         "brindlemoor-report: " + interrupted + ": an interrupted write left a hot journal (" + interrupted +
             "-journal) that a read-only reader cannot roll back; it clears when brindlemoor starts or stores its "
             "next row: restart the service to clear it now\n"},
        {"--bogus", 2, "unknown option --bogus"},
        {"-x", 2, "unknown option -x"},
        {"--hours", 2, "brindlemoor-report: --hours needs a value\n"},
        {"--db " + fixture + " --since", 2, "brindlemoor-report: --since needs a value\n"},
        {"--hours 0", 2, "--hours takes a whole number"},
        {"--hours 0x10", 2, "--hours takes a whole number of hours from 1 to 878400, not '0x10'"},
        {"--hours 12.5", 2, "--hours takes a whole number"},
        {"--since 2024-02-30", 2, "--since takes a date"},
        {"--since -999-01-01", 2, "--since takes a date such as 2024-01-31 or 2024-01-31 15:00, not '-999-01-01'"},
        {"--since dddd-dd-dd", 2, "--since takes a date such as 2024-01-31 or 2024-01-31 15:00, not 'dddd-dd-dd'"},
        {"--since 2999-01-01", 2, "brindlemoor-report: --since 2999-01-01 00:00 is in the future\n"},
        {"--until '2024-01-01 15:30'", 2, "--until takes a whole hour, such as 2024-01-31 15:00, not '2024-01-01 15:30'"},
        {"--since 2024-01-01T15:60", 2, "--since takes a date such as"},
        {"--format xml", 2, "--format takes table, csv, json or prometheus"},
        {"--loss-threshold 101", 2, "--loss-threshold takes a percentage"},
        {"--loss-threshold 0x10", 2, "--loss-threshold takes a percentage"},
        {"--since 2024-01-02 --until 2024-01-01", 2, "--since must come before --until"},
        {"--format prometheus --outages", 2, "--format prometheus gives the latest row alone"},
        {"--svg chart.svg --outages", 2, "--svg draws the chart alone, without --outages, --format or --html"},
        {"--svg chart.svg --format csv", 2, "--svg draws the chart alone, without --outages, --format or --html"},
        {"--svg chart.svg --html page.html", 2, "--svg draws the chart alone"},
        {"--html page.html --by day", 2, "--html writes the page alone, without --outages, --format or --by"},
        {"--html page.html --format json", 2, "--html writes the page alone"},
        {"--sample-log", 2, "--sample-log needs a value"},
        {"--svg chart.svg --format table", 2, "--svg draws the chart alone"},
        {"--by month", 2, "--by takes hour, day or week, not 'month'"},
        {"--by day --format csv", 2, "--by consolidates the table alone"},
        {"extra", 2, "unexpected argument 'extra'"},
        // Thresholds that would make every hour an outage, and options the output has no use for.
        {"--loss-threshold 0", 2, "--loss-threshold takes a percentage above 0"},
        {"--outage-minutes 0", 2, "--outage-minutes takes minutes above 0"},
        {"--outage-minutes 61", 2, "--outage-minutes takes minutes above 0, up to 60"},
        {"--format prometheus --until 2024-01-01", 2, "--until does not apply to --format prometheus"},
        {"--format prometheus --hours 3", 2, "--hours does not apply to --format prometheus"},
        {"--hours 3 --since 2024-01-01", 2, "--hours and --since both say where the window starts"},
        {"--format csv --loss-threshold 3", 2, "--loss-threshold does not apply to --format csv"},
        {"--format json --outage-minutes 3", 2, "--outage-minutes does not apply to --format json"},
        {"--format prometheus --outage-minutes 3", 2, "--outage-minutes does not apply to --format prometheus"},
        {"--format csv --sample-log x.log", 2, "--sample-log does not apply to --format csv"},
        {"--svg chart.svg --sample-log x.log", 2, "--sample-log does not apply to --svg"},
        {"--by week --sample-log x.log", 2, "--sample-log does not apply to --by week"},
        {"--svg chart.svg --output x.svg", 2, "--svg names its own file: without --output"},
    };
    // The checks are EXPECT, so one failing row does not hide those after it; each prints the
    // arguments to tell which row it was.
    for (const auto& c : cases) {
        const run_result run = run_report(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
        // An error must not reach standard output, where a program reading the CSV or JSON would
        // take it for data.
        EXPECT_EQ(run.out, "") << c.arguments;
    }
    EXPECT_FALSE(fs::exists("/nonexistent/brindlemoor.db"));
}

// A writer that holds the database locked, as a long VACUUM does, and lets go while the report
// waits for it or just after the report gave up: the report reads the file whole once let go, or
// says it is locked, never what a read it could not make would take it for.
TEST_F(Report, ADatabaseHeldLockedIsReadWholeOrSaidSo) {
    // Both ends of the window are given, so the output does not shift with the current time and
    // runs made seconds apart can be compared.
    const std::string arguments = "--db " + fixture + " --since 2023-12-31 --until 2024-01-02";
    // Taken before any lock is held, as the measure for the runs below; without a good one their
    // comparison would mean nothing, hence the assertion.
    const run_result free = run_report(arguments);
    ASSERT_EQ(free.status, 0) << free.err;
    using std::chrono::milliseconds;
    // Within the report's wait of two seconds, and after it, while a second read would still wait.
    for (const milliseconds held : {milliseconds(500), milliseconds(2600), milliseconds(3200)}) {
        sqlite3* opened = nullptr;
        ASSERT_EQ(sqlite3_open(fixture.c_str(), &opened), SQLITE_OK);
        // Declared before the thread, because locals are destroyed in reverse order: swapped, the
        // connection would close while the thread could still be about to commit on it.
        const db_ptr writer(opened);
        // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first read or
        // write; so the file is already locked when the report starts.
        ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        // Joined as the loop's turn ends, before the writer closes.
        const std::jthread letting_go([&] {
            std::this_thread::sleep_for(held);
            // Nothing was written in the transaction, so the commit just releases the lock and the
            // rows stay those of the first run.
            sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr);
        });
        const run_result run = run_report(arguments);
        // Success is demanded of the 500 ms turn alone, well inside the two seconds. At 2600 and
        // 3200 ms the outcome depends on how fast the report starts, so either is accepted and
        // checked below.
        if (held < milliseconds(1000)) {
            EXPECT_EQ(run.status, 0) << held.count() << " ms: " << run.err;
        }
        // Success counts only with the very output of the unlocked run: an empty or partial table
        // with status 0 fails here.
        if (run.status == 0) {
            EXPECT_EQ(run.out, free.out) << held.count() << " ms";
        } else {
            EXPECT_EQ(run.status, 1) << held.count() << " ms";
            // Compared whole, not searched: a second message, or a complaint of a missing table
            // from a read that failed, would not pass.
            EXPECT_EQ(run.err, "brindlemoor-report: " + fixture + ": database is locked\n") << held.count() << " ms";
        }
    }
}

// Help that was asked for is a success, so it is looked for on standard output with status 0,
// unlike the errors above.
TEST_F(Report, HelpDocumentsEveryOption) {
    const run_result run = run_report("--help");
    EXPECT_EQ(run.status, 0);
    // Kept by hand: a new option is checked once it is added here. Entries include the
    // placeholder, so renaming PATH or FILE in the help fails too; the last two are not options
    // but must also be explained.
    for (const char* option : {"--db PATH", "--sample-log PATH", "--hours N", "--since DATE", "--until DATE",
                               "--outages", "--outage-minutes M", "--loss-threshold P", "--svg FILE", "--output FILE", "--html FILE", "--format F", "--by P",
                               "--help", "NO_COLOR", "Exit status"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

}  // namespace
