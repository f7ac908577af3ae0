// The hourly row's statement.
#include <gtest/gtest.h>

#include <cmath>

#include "db-sqlite.hpp"

namespace {

std::tm local_time(int year, int month, int day, int hour) {
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    return when;
}

TEST(ReportStatement, CarriesSummaryDateAndHour) {
    const struct {
        const char* name;
        int over_100, losses, valid;
        double mean, maximum, minimum;
        std::tm when;
        const char* statement;
    } cases[] = {
        {"summer afternoon", 1, 1, 3, 208.1 / 3, 150.2, 12.3, local_time(2023, 7, 14, 15),
         "INSERT INTO HourlyReport VALUES (150.200000,12.300000,69.366667,1,1,3,'2023-7-14',15)"},
        {"new year", 0, 0, 2, 20.0, 30.0, 10.0, local_time(2024, 1, 1, 0),
         "INSERT INTO HourlyReport VALUES (30.000000,10.000000,20.000000,0,0,2,'2024-1-1',0)"},
        {"only losses", 0, 36000, 0, std::nan(""), 0.0, 100.0, local_time(2023, 12, 31, 23),
         "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,36000,0,'2023-12-31',23)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_hourly_report(c.over_100, c.losses, c.valid, c.mean, c.maximum, c.minimum, c.when),
                  c.statement)
            << c.name;
    }
}

TEST(ReportStatement, IsNeverCutShort) {
    const std::string statement = format_hourly_report(2, 0, 2, 1.5e308, 1.7e308, 1.3e308, local_time(2023, 7, 14, 15));
    EXPECT_GT(statement.size(), 900u);
    EXPECT_TRUE(statement.ends_with(",2,0,2,'2023-7-14',15)")) << statement;
}

}  // namespace
