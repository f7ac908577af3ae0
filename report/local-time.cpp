// Local wall-clock time in the host's time zone, and the instants behind it. The calendar is
// <chrono>'s; the time zone goes through localtime_r.
#include "local-time.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "format-text.hpp"

using namespace std::chrono;

wall_time to_local(instant when) {
    const std::time_t seconds = when.time_since_epoch().count();
    std::tm local{};
    localtime_r(&seconds, &local);
    return {year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday, local.tm_hour, local.tm_min,
            static_cast<int>(local.tm_gmtoff)};
}

instant now() { return instant(seconds(std::time(nullptr))); }

std::vector<instant> instants_at(date day, int hour) {
    // The clock's reading taken as UTC, less the offsets in force a day before and a day after:
    // localtime_r looks the zone up once, where mktime would look at its file again at every call.
    // The other instant of a repeated hour lies half an hour or an hour away; a time that reads
    // back as some other was skipped.
    const instant reading = sys_days(day) + hours(hour);
    std::vector<instant> found;
    for (const int offset_s : {to_local(reading - days(1)).utc_offset_s, to_local(reading + days(1)).utc_offset_s}) {
        for (const minutes away : {-60min, -30min, 0min, 30min, 60min}) {
            const instant at = reading - seconds(offset_s) + away;
            const wall_time back = to_local(at);
            if (back.day == day && back.hour == hour && back.minute == 0 && std::ranges::find(found, at) == found.end())
                found.push_back(at);
        }
    }
    std::ranges::sort(found);
    return found;
}

instant start_of_hour(instant when) {
    // Offsets are whole minutes: the second of the minute is the same everywhere.
    return floor<minutes>(when) - minutes(to_local(when).minute);
}

instant start_of_day(date day) {
    for (int hour = 0; hour < 24; ++hour) {
        const std::vector<instant> at = instants_at(day, hour);
        if (!at.empty()) return at.front();
    }
    return sys_days(day);  // no hour of the day exists: not on this planet's calendars
}

bool offset_changes_on(date day) {
    const instant next = start_of_day(sys_days(day) + days(1));
    return to_local(start_of_day(day)).utc_offset_s != to_local(next - seconds(1)).utc_offset_s;
}

std::string format_offset(int utc_offset_s) {
    const int minutes = std::abs(utc_offset_s) / 60;
    return format_text("%c%02d:%02d", utc_offset_s < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

namespace {

// Appends the number in at least two digits: an export writes years of times, and printf's
// parsing of its format would be most of the work.
void append_two_digits(std::string& text, long long number) {
    if (number < 10) text += '0';
    text += std::to_string(number);
}

// The local time of when, to the minute or the second, with its offset as asked.
std::string local_text(instant when, offset_shown offset, char separator, bool to_second) {
    // No time is shown beyond the end of 9999: an edge rounded up from its last second stays in it.
    when = std::min(when, instant(seconds(latest_stamp_s)));
    const wall_time local = to_local(when);
    std::string text = format_date(local.day);
    text += separator;
    append_two_digits(text, local.hour);
    text += ':';
    append_two_digits(text, local.minute);
    if (to_second) {
        // Offsets are whole minutes: the local second is UTC's.
        text += ':';
        append_two_digits(text, (when.time_since_epoch().count() % 60 + 60) % 60);
    }
    if (offset == offset_shown::always || (offset == offset_shown::on_change_days && offset_changes_on(local.day))) {
        if (separator != 'T') text += ' ';
        text += format_offset(local.utc_offset_s);
    }
    return text;
}

}  // namespace

std::string format_date(date day) {
    // Years of the calendar from 1 to 9999, in four digits.
    const int year_number = static_cast<int>(day.year());
    std::string text = std::to_string(year_number);
    text.insert(0, text.size() < 4 ? 4 - text.size() : 0, '0');
    text += '-';
    append_two_digits(text, static_cast<unsigned>(day.month()));
    text += '-';
    append_two_digits(text, static_cast<unsigned>(day.day()));
    return text;
}

std::string format_local(instant when, offset_shown offset, char separator) {
    return local_text(when, offset, separator, false);
}

std::string format_local_to_second(instant when, offset_shown offset) { return local_text(when, offset, ' ', true); }

std::string hour_span_label(instant hour_start, instant from, instant to) {
    const wall_time start = to_local(hour_start);
    int end_minute = start.hour * 60 + start.minute + static_cast<int>(duration_cast<minutes>(to - hour_start).count());
    // Midnight ends the start's day as 24:00; a later end is a time of the next day.
    if (end_minute > 24 * 60) end_minute -= 24 * 60;
    std::string label = format_local(from) + format_text("\u2013%02d:%02d", end_minute / 60, end_minute % 60);
    if (offset_changes_on(start.day)) label += format_text(" %s", format_offset(start.utc_offset_s).c_str());
    return label;
}
