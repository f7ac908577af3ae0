// Probe times: their lines, and the hour's time that a sequence of them adds up to.
#include <gtest/gtest.h>

#include <vector>

#include "probe-times.hpp"

namespace {

TEST(ProbeTimes, LinesReadBackAsWritten) {
    const struct {
        probe_time time;
        const char* line;
    } cases[] = {
        {{1689339600123, 105, probe_outcome::reply, ""}, "1689339600123 105 R\n"},
        {{1689339600123, 10100, probe_outcome::no_reply, ""}, "1689339600123 10100 N\n"},
        {{5, 3, probe_outcome::failed, "ping: connect: Network is unreachable"},
         "5 3 F ping: connect: Network is unreachable\n"},
        {{5, 3, probe_outcome::failed, ""}, "5 3 F \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_probe_time(c.time), c.line);
        const std::string line = c.line;
        const std::optional<probe_time> read = parse_probe_time(line.data(), line.size());
        ASSERT_TRUE(read) << c.line;
        EXPECT_EQ(read->start_ms, c.time.start_ms) << c.line;
        EXPECT_EQ(read->cycle_ms, c.time.cycle_ms) << c.line;
        EXPECT_EQ(read->outcome, c.time.outcome) << c.line;
        EXPECT_EQ(read->failure, c.time.failure) << c.line;
    }
    // A failure's text stays on its line, printable and short.
    const std::string written =
        format_probe_time({1, 2, probe_outcome::failed, "sh: \x1b[31mred\tline\nsecond line" + std::string(500, 'x')});
    EXPECT_TRUE(written.starts_with("1 2 F sh: ?[31mred?line\n")) << written;

    for (const char* bad : {"", "\n", "12", "12 5", "12 5 ", "12 5 X", "12 5 RR", "-1 5 R", "12 -5 N", "a 5 R",
                            "12 5 Rest", "12 5 Fno blank", "12  5 R", "99999999999999999999 5 R",
                            "253402300800000 5 R", "12 604800001 N"}) {
        const std::string line = bad;
        EXPECT_FALSE(parse_probe_time(line.data(), line.size())) << "'" << bad << "'";
    }
}

// A cycle of the hour: its start in ms from the first, its length and its outcome.
struct cycle {
    std::int64_t start_ms, cycle_ms;
    char outcome;
};

hour_time add_up(const std::vector<cycle>& cycles, const std::optional<open_run>& continued,
                 std::optional<open_run>& left_open) {
    hour_time hour = start_hour_time(continued);
    for (const cycle& c : cycles)
        add_probe_time(hour, {1000000 + c.start_ms, c.cycle_ms, static_cast<probe_outcome>(c.outcome),
                              c.outcome == 'F' ? "ping: not found" : ""});
    left_open = finish_hour_time(hour);
    return hour;
}

TEST(ProbeTimes, AddUpTheHoursTime) {
    const struct {
        const char* name;
        std::vector<cycle> cycles;
        std::optional<open_run> continued;  // a run of the hour before, ending at 1000000 ms
        std::int64_t probe_ms, down_ms, no_reply_ms, gap_start_ms, gap_ms, failed_ms;
        long long failed;
        std::optional<long long> open_probes;  // the run still going on at the end, if any
    } cases[] = {
        {"replies", {{0, 110, 'R'}, {110, 110, 'R'}, {220, 110, 'R'}}, {}, 330, 0, 0, -1, 0, 0, 0, {}},
        // One lost probe costs ping's whole wait, but the line was up.
        {"a single loss is no downtime", {{0, 110, 'R'}, {110, 10100, 'N'}, {10210, 110, 'R'}}, {},
         10320, 0, 10100, 110, 10100, 0, 0, {}},
        {"a run of three is", {{0, 110, 'R'}, {110, 10100, 'N'}, {10210, 10100, 'N'}, {20310, 10100, 'N'},
                               {30410, 110, 'R'}},
         {}, 30520, 30300, 30300, 110, 30300, 0, 0, {}},
        // The service stopped between the two: nothing is known of the time between.
        {"a gap breaks a run", {{0, 10100, 'N'}, {600000, 10100, 'N'}, {610100, 110, 'R'}}, {},
         20310, 0, 20200, 0, 10100, 0, 0, {}},
        {"failed probes are no loss", {{0, 10100, 'N'}, {10100, 5, 'F'}, {10105, 5, 'F'}, {10110, 10100, 'N'}}, {},
         20210, 0, 20200, 0, 10100, 10, 2, 1},
        {"the longest of two runs", {{0, 10100, 'N'}, {10100, 10100, 'N'}, {20200, 110, 'R'}, {20310, 10100, 'N'},
                                     {30410, 10100, 'N'}, {40510, 10100, 'N'}},
         {}, 50610, 50500, 50500, 20310, 30300, 0, 0, 3},
        // The first probe continues a run of the hour before: together they are two.
        {"a run from the hour before", {{0, 10100, 'N'}, {10100, 110, 'R'}}, open_run{1000000, 1},
         10210, 10100, 10100, 0, 10100, 0, 0, {}},
        {"a run of the hour before long past", {{0, 10100, 'N'}, {10100, 110, 'R'}}, open_run{900000, 1},
         10210, 0, 10100, 0, 10100, 0, 0, {}},
        // Set back by half a second within the run: it ends where it got furthest, never before it began.
        {"a clock set back within a run", {{0, 1000, 'N'}, {500, 100, 'N'}, {600, 500, 'R'}}, {},
         1600, 1000, 1100, 0, 1000, 0, 0, {}},
        {"a reply first ends the hour before's run", {{0, 110, 'R'}, {110, 10100, 'N'}, {10210, 110, 'R'}},
         open_run{1000000, 4}, 10320, 0, 10100, 110, 10100, 0, 0, {}},
    };
    for (const auto& c : cases) {
        std::optional<open_run> open;
        const hour_time hour = add_up(c.cycles, c.continued, open);
        EXPECT_EQ(hour.first_start_ms, 1000000 + c.cycles.front().start_ms) << c.name;
        EXPECT_EQ(hour.last_end_ms, 1000000 + c.cycles.back().start_ms + c.cycles.back().cycle_ms) << c.name;
        EXPECT_EQ(hour.probe_ms, c.probe_ms) << c.name;
        EXPECT_EQ(hour.down_ms, c.down_ms) << c.name;
        EXPECT_EQ(hour.no_reply_ms, c.no_reply_ms) << c.name;
        if (c.gap_start_ms < 0) {
            EXPECT_FALSE(hour.longest_gap_start_ms) << c.name;
        } else {
            EXPECT_EQ(hour.longest_gap_start_ms, 1000000 + c.gap_start_ms) << c.name;
        }
        EXPECT_EQ(hour.longest_gap_ms, c.gap_ms) << c.name;
        EXPECT_EQ(hour.failed, c.failed) << c.name;
        EXPECT_EQ(hour.failed_ms, c.failed_ms) << c.name;
        EXPECT_EQ(hour.last_failure.has_value(), c.failed > 0) << c.name;
        EXPECT_EQ(open.has_value(), c.open_probes.has_value()) << c.name;
        if (open && c.open_probes) {
            EXPECT_EQ(open->probes, *c.open_probes) << c.name;
            EXPECT_EQ(open->end_ms, *hour.last_end_ms) << c.name;
        }
    }
}

}  // namespace
