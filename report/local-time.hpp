// Local wall-clock time in the host's time zone, and the instants behind it. The calendar is
// <chrono>'s; the time zone goes through localtime_r.
#pragma once

#include <chrono>
#include <string>
#include <vector>

using instant = std::chrono::sys_seconds;
using date = std::chrono::year_month_day;

// The end of the year 9999, in Unix seconds: the last time a row's date can name.
inline constexpr long long latest_stamp_s = 253402300799;

struct wall_time {
    date day;
    int hour = 0, minute = 0;
    int utc_offset_s = 0;  // east of UTC
};

wall_time to_local(instant when);

// The current instant, by the system clock.
instant now();

// The instants at which the local clock shows hour:00 on day, earliest first: none where the
// clock skipped that hour, two where it went back through it.
std::vector<instant> instants_at(date day, int hour);

// The latest local top of the hour, at or before when.
instant start_of_hour(instant when);

// The first instant of the local day.
instant start_of_day(date day);

// Whether the UTC offset changes during the local day.
bool offset_changes_on(date day);

// "+01:00", "-03:30".
std::string format_offset(int utc_offset_s);

enum class offset_shown { never, on_change_days, always };

// "2024-03-31 01:00", with separator 'T' "2024-03-31T01:00"; with the offset "2024-03-31 01:00
// +01:00", or "2024-03-31T01:00+01:00". On change days: where the day's UTC offset changes.
std::string format_local(instant when, offset_shown offset = offset_shown::never, char separator = ' ');

// The same to the second: "2024-03-31 01:00:07".
std::string format_local_to_second(instant when, offset_shown offset = offset_shown::never);

// "2024-03-31".
std::string format_date(date day);

// The label of a span of the hour that starts at hour_start: "2024-03-31 09:54–10:00". The end
// is in the start's offset, so an hour in which the clock went back still reads as one, and one
// that ends at midnight keeps the start's date ("23:00–24:00"), one that ends past it reads the
// next day's time ("23:30–00:30"); on a day whose offset changes, the start's offset follows.
std::string hour_span_label(instant hour_start, instant from, instant to);
