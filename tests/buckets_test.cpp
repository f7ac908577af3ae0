// Days and weeks: hours consolidated, their percentiles from the hours' histograms merged.
#include <gtest/gtest.h>

#include "buckets.hpp"
#include "history.hpp"
#include "report_harness.hpp"

using namespace report;

namespace {

using Report = report_test;
TEST_F(Report, ConsolidatesDaysAndWeeks) {
    const std::vector<hour_row> rows = read_fixture();
    const std::vector<bucket> days = consolidate(rows, period::day, {}, merge_histograms(rows, period::day));
    ASSERT_EQ(days.size(), 2u);
    const bucket& last_day = days[0];
    EXPECT_EQ(format_local(last_day.start), "2023-12-31 00:00");
    EXPECT_EQ(format_local(last_day.end), "2024-01-01 00:00");
    EXPECT_EQ(last_day.rows, 4);
    EXPECT_EQ(last_day.min_ms, 9.8);
    EXPECT_EQ(last_day.max_ms, 250.0);
    // The mean weighs each hour's by its replies; the outage hour has none.
    EXPECT_NEAR(*last_day.mean_ms, (14.2 * 35000 + 13.9 * 35100 + 31.5 * 31500) / (35000 + 35100 + 31500), 1e-9);
    EXPECT_EQ(last_day.losses, 12 + 3500 + 360);
    EXPECT_EQ(probes(last_day), 35012 + 35100 + 35000 + 360);
    EXPECT_TRUE(last_day.outage);
    EXPECT_TRUE(days[1].outage) << "the 60 % hour";
    EXPECT_FALSE(consolidate({rows.back()}, period::day, {}, {}).front().outage);

    // 2023-12-31 is a Sunday: two weeks.
    const std::vector<bucket> weeks = consolidate(rows, period::week, {}, merge_histograms(rows, period::week));
    ASSERT_EQ(weeks.size(), 2u);
    EXPECT_EQ(format_local(weeks[0].start), "2023-12-25 00:00");
    EXPECT_EQ(format_local(weeks[1].start), "2024-01-01 00:00");
    EXPECT_EQ(weeks[1].rows, 3);
}

}  // namespace
