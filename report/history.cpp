// The hourly rows of the report database, read back for people and placed on real time.
#include "history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "format-text.hpp"
#include "latency-sketch.hpp"
#include "report-table.hpp"
#include "sqlite-handles.hpp"

using namespace std::chrono;

namespace {

// The service writes while a report reads: wait a little for its insert, never hold it long.
constexpr int busy_timeout_ms = 2000;

// The columns of a row as selected: the rowid, HourlyReport's eight by position, and where the
// table exists the columns of HourlyDistribution that the report reads.
enum column { rowid_column, max_column, min_column, mean_column, over_100_column, loss_records_column,
              replies_column, date_column, hour_column, column_count,
              stamp_column = column_count, offset_column, median_column, p90_column, p95_column, p99_column,
              stddev_column, jitter_column, histogram_column, first_probe_column, last_probe_column, probe_s_column,
              down_s_column, no_reply_s_column, longest_gap_start_column, longest_gap_s_column, failed_probes_column,
              failed_s_column, last_failure_column, distribution_rowid_column };

// HourlyReport's columns are the operator's, of any names: every statement names its eight by
// position, as row lists them, and no generated column of the operator's among them.
// The rows of HourlyReport AS r that a read takes: those of the range of rowids ?1 to ?2; with
// outliers, also those of the distributions stored from ?3 to ?4.
std::string rows_of_read(bool outliers) {
    return std::string(" WHERE r.rowid BETWEEN ?1 AND ?2") +
           (outliers ? " OR r.rowid IN (SELECT report_rowid FROM HourlyDistribution WHERE stamp_utc BETWEEN ?3 AND ?4)"
                     : "");
}
// Those rows alone, or each with the distributions of its values.
std::string rows_only(const std::vector<std::string>& row, bool outliers) {
    return "SELECT r.rowid, " + hourly_report_list(row, "r.") + " FROM HourlyReport AS r" + rows_of_read(outliers) +
           " ORDER BY r.rowid";
}
std::string rows_with_distributions(const std::vector<std::string>& row, bool outliers) {
    return "SELECT r.rowid, " + hourly_report_list(row, "r.") +
           ", d.stamp_utc, d.utc_offset_s, d.median_latency_ms, d.p90_latency_ms, "
           "d.p95_latency_ms, d.p99_latency_ms, d.stddev_latency_ms, d.jitter_ms, d.histogram, d.first_probe_utc, "
           "d.last_probe_utc, d.probe_s, d.down_s, d.no_reply_s, d.longest_gap_start_utc, d.longest_gap_s, "
           "d.failed_probes, d.failed_s, d.last_failure, d.rowid "
           "FROM HourlyReport AS r LEFT JOIN HourlyDistribution AS d ON d.report_date = r." + row[date_position] +
           " AND d.report_hour = r." + row[hour_position] + " AND d.replies = r." + row[replies_position] +
           " AND d.losses = r." + row[loss_records_position] + rows_of_read(outliers) + " ORDER BY r.rowid, d.rowid";
}
// Their local dates and hours alone, in stamp_column's order.
enum stamp_column { stamp_rowid_column, stamp_date_column, stamp_hour_column };
std::string stamps_of_rows(const std::vector<std::string>& row, bool outliers) {
    return "SELECT r.rowid, r." + row[date_position] + ", r." + row[hour_position] + " FROM HourlyReport AS r" +
           rows_of_read(outliers) + " ORDER BY r.rowid";
}

// No place on Earth is further than 18 hours from UTC.
constexpr long long widest_offset_s = 18 * 3600;

// Why the database cannot be read, in a line that says what to do about it.
std::string read_failure(sqlite3* db, const std::string& path) {
    if (sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
        return path + ": an interrupted write left a hot journal (" + path +
               "-journal) that a read-only reader cannot roll back; it clears when brindlemoor starts or "
               "stores its next row: restart the service to clear it now";
    }
    return path + ": " + sqlite3_errmsg(db);
}

bool has_table(sqlite3* db, const std::string& name) {
    return integer_of(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name).has_value();
}

const char* text_of(sqlite3_stmt* statement, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

// The column's name and value, for saying what is wrong with it.
std::string shown(sqlite3_stmt* statement, int column) {
    const char* text = text_of(statement, column);
    return text ? format_text("%s '%s'", sqlite3_column_name(statement, column), text)
                : format_text("%s NULL", sqlite3_column_name(statement, column));
}

// A number written as text by some other tool: all of the text, and nothing else, is the number.
template <typename Number>
std::optional<Number> clean_number(const char* text) {
    if (!text) return std::nullopt;
    const char* end = text + std::strlen(text);
    Number value{};
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || stop == text) return std::nullopt;
    return value;
}

// A whole number, stored as an integer, as a whole real or as clean text.
bool read_integer(sqlite3_stmt* statement, int column, long long& value, std::string& why) {
    std::optional<long long> read;
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        read = sqlite3_column_int64(statement, column);
        break;
    case SQLITE_FLOAT: {
        const double real = sqlite3_column_double(statement, column);
        if (real == std::floor(real) && real >= -0x1p63 && real < 0x1p63) read = static_cast<long long>(real);
        break;
    }
    case SQLITE_TEXT:
        read = clean_number<long long>(text_of(statement, column));
        break;
    }
    if (read) {
        value = *read;
        return true;
    }
    why = shown(statement, column) + " is no whole number";
    return false;
}

// A count: a whole number of at least 0.
bool read_count(sqlite3_stmt* statement, int column, long long& count, std::string& why) {
    long long value = 0;
    if (!read_integer(statement, column, value, why) || value < 0) {
        why = shown(statement, column) + " is no count";
        return false;
    }
    count = value;
    return true;
}

// A latency: NULL, or a finite number of milliseconds of at least 0, maybe written as clean text.
bool read_latency(sqlite3_stmt* statement, int column, std::optional<double>& latency, std::string& why) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        latency.reset();
        return true;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        latency = sqlite3_column_double(statement, column);
        break;
    case SQLITE_TEXT:
        latency = clean_number<double>(text_of(statement, column));
        break;
    default:
        latency.reset();
    }
    if (latency && std::isfinite(*latency) && *latency >= 0) return true;
    why = shown(statement, column) + " is no round-trip time";
    return false;
}

// A time of the probe times, Unix seconds from 1970 to the end of 9999, or a duration no longer:
// beyond them no clock reads, and no sum of them overflows.
bool read_seconds(sqlite3_stmt* statement, int column, double& value, std::string& why, const char* what) {
    std::optional<double> read;
    std::string no_number;
    if (read_latency(statement, column, read, no_number) && read && *read <= static_cast<double>(latest_stamp_s)) {
        value = *read;
        return true;
    }
    why = shown(statement, column) + " is no " + what;
    return false;
}
bool read_time(sqlite3_stmt* statement, int column, double& value, std::string& why) {
    return read_seconds(statement, column, value, why, "time from 1970 to 9999");
}
bool read_duration(sqlite3_stmt* statement, int column, double& value, std::string& why) {
    return read_seconds(statement, column, value, why, "duration in seconds");
}

// The probe times of a distribution, where it has them: every column is set but the longest
// gap's (where there was none) and the last failure, or none is.
bool read_probe_times(sqlite3_stmt* statement, std::optional<probe_time_columns>& time, std::string& why) {
    time.reset();
    if (sqlite3_column_type(statement, first_probe_column) == SQLITE_NULL) return true;
    probe_time_columns read;
    if (!read_time(statement, first_probe_column, read.first_probe_utc, why) ||
        !read_time(statement, last_probe_column, read.last_probe_utc, why) ||
        !read_duration(statement, probe_s_column, read.probe_s, why) ||
        !read_duration(statement, down_s_column, read.down_s, why) ||
        !read_duration(statement, no_reply_s_column, read.no_reply_s, why) ||
        !read_count(statement, failed_probes_column, read.failed_probes, why) ||
        !read_duration(statement, failed_s_column, read.failed_s, why))
        return false;
    if (read.last_probe_utc < read.first_probe_utc) {
        why = shown(statement, last_probe_column) + " is before " + shown(statement, first_probe_column);
        return false;
    }
    if (sqlite3_column_type(statement, longest_gap_start_column) != SQLITE_NULL) {
        double start = 0;
        if (!read_time(statement, longest_gap_start_column, start, why) ||
            !read_duration(statement, longest_gap_s_column, read.longest_gap_s, why))
            return false;
        if (start + read.longest_gap_s > static_cast<double>(latest_stamp_s)) {
            why = shown(statement, longest_gap_s_column) + " from " + shown(statement, longest_gap_start_column) +
                  " ends after 9999";
            return false;
        }
        read.longest_gap_start_utc = start;
    }
    if (const char* failure = text_of(statement, last_failure_column)) read.last_failure = failure;
    time = std::move(read);
    return true;
}

// The service writes dates as 2023-7-14; other tools' 2023-07-14 read too.
std::optional<date> read_date(sqlite3_stmt* statement, int column, std::string& why) {
    const char* text = sqlite3_column_type(statement, column) == SQLITE_TEXT ? text_of(statement, column) : nullptr;
    int numbers[3] = {};
    const char* at = text;
    for (int i = 0; text && i < 3; ++i) {
        const char* end = at + std::strlen(at);
        const auto [stop, error] = std::from_chars(at, end, numbers[i]);
        const char expected = i < 2 ? '-' : '\0';
        if (error != std::errc() || stop == at || *stop != expected || numbers[i] < 1) {
            text = nullptr;
            break;
        }
        at = stop + 1;
    }
    const date day = year(numbers[0]) / numbers[1] / numbers[2];
    if (text && numbers[0] <= 9999 && day.ok()) return day;
    why = shown(statement, column) + " is no date";
    return std::nullopt;
}

// The local date and hour that a row's stamp, in the columns date_at and hour_at, names; empty
// where it names none.
std::optional<std::pair<date, int>> read_stamp(sqlite3_stmt* statement, int date_at, int hour_at) {
    std::string why;
    long long hour = 0;
    const std::optional<date> day = read_date(statement, date_at, why);
    if (!day || !read_count(statement, hour_at, hour, why) || hour > 23) return std::nullopt;
    return std::pair{*day, static_cast<int>(hour)};
}

// One row, placed on real time: of the instants of its stamp, the first after previous, where
// the row stored before it is, or the last.
std::optional<hour_row> read_row(sqlite3_stmt* statement, const instant* previous, std::string& why) {
    hour_row row;
    row.rowid = sqlite3_column_int64(statement, rowid_column);
    long long hour = 0;
    if (!read_count(statement, over_100_column, row.over_100, why) ||
        !read_count(statement, loss_records_column, row.loss_records, why) ||
        !read_count(statement, replies_column, row.replies, why) || !read_count(statement, hour_column, hour, why) ||
        !read_latency(statement, max_column, row.max_ms, why) || !read_latency(statement, min_column, row.min_ms, why) ||
        !read_latency(statement, mean_column, row.mean_ms, why))
        return std::nullopt;
    if (row.max_ms.has_value() != row.mean_ms.has_value() || row.min_ms.has_value() != row.mean_ms.has_value()) {
        why = "its latencies are NULL in part: " + shown(statement, max_column) + ", " +
              shown(statement, min_column) + ", " + shown(statement, mean_column);
        return std::nullopt;
    }
    if (row.mean_ms.has_value() != (row.replies > 0)) {
        why = row.replies > 0 ? "it has replies but no latencies" : "it has latencies but no valid reply";
        return std::nullopt;
    }
    if (long long sum; __builtin_add_overflow(row.replies, row.loss_records, &sum)) {
        why = "its replies and losses add up to more than a count can hold";
        return std::nullopt;
    }
    if (row.over_100 > row.replies) {
        why = "it has more replies over 100 ms than replies";
        return std::nullopt;
    }
    if (hour > 23) {
        why = shown(statement, hour_column) + " is no hour of the day";
        return std::nullopt;
    }
    const std::optional<date> day = read_date(statement, date_column, why);
    if (!day) return std::nullopt;
    const std::vector<instant> stamps = instants_at(*day, static_cast<int>(hour));
    if (stamps.empty()) {
        why = format_date(*day) + format_text(" %02lld:00", hour) + " is no local time here: the clock skipped it";
        return std::nullopt;
    }
    const auto after = previous ? std::ranges::upper_bound(stamps, *previous) : stamps.begin();
    row.end = after != stamps.end() ? *after : stamps.back();
    return row;
}

// Whether the distribution's stamp is a time the clock can show: Unix seconds from 1970 to the
// end of 9999. One in milliseconds, or beyond, would put its row where no window finds it.
bool stamp_placeable(sqlite3_stmt* statement, std::string& why) {
    long long stamp = 0;
    std::string no_number;  // then the distribution is not its row's, which it says itself
    if (!read_integer(statement, stamp_column, stamp, no_number) || (stamp >= 0 && stamp <= latest_stamp_s)) return true;
    why = shown(statement, stamp_column) + " cannot be placed: it is no time in seconds from 1970 to 9999";
    return false;
}

// The row's distribution, if the query gave one: the instant it was stored, and its figures.
// Returns false, with why, for a distribution that cannot be the row's. Probe times that are none
// are left out of it, and untimed says why.
bool read_distribution(sqlite3_stmt* statement, const hour_row& row,
                       std::optional<std::pair<instant, hour_distribution>>& found, std::string& why,
                       std::string& untimed) {
    found.reset();
    if (sqlite3_column_count(statement) == column_count || sqlite3_column_type(statement, stamp_column) == SQLITE_NULL)
        return true;
    long long stamp = 0, offset = 0;
    hour_distribution distribution;
    if (!read_count(statement, stamp_column, stamp, why) || !read_integer(statement, offset_column, offset, why) ||
        !read_latency(statement, median_column, distribution.median_ms, why) ||
        !read_latency(statement, p90_column, distribution.p90_ms, why) ||
        !read_latency(statement, p95_column, distribution.p95_ms, why) ||
        !read_latency(statement, p99_column, distribution.p99_ms, why) ||
        !read_latency(statement, stddev_column, distribution.stddev_ms, why) ||
        !read_latency(statement, jitter_column, distribution.jitter_ms, why))
        return false;
    if (offset < -widest_offset_s || offset > widest_offset_s) {
        why = shown(statement, offset_column) + " is no UTC offset";
        return false;
    }
    const char* histogram = sqlite3_column_type(statement, histogram_column) == SQLITE_TEXT
                                ? text_of(statement, histogram_column) : nullptr;
    const std::optional<std::uint64_t> counted = histogram ? encoded_sketch_total(histogram) : std::nullopt;
    if (!counted) {
        why = shown(statement, histogram_column) + " is no histogram";
        return false;
    }
    if (*counted != static_cast<std::uint64_t>(row.replies)) {
        why = "its histogram counts " + std::to_string(*counted) + " replies, the row " + std::to_string(row.replies);
        return false;
    }
    if (!read_probe_times(statement, distribution.time, untimed)) distribution.time.reset();
    if (distribution.time && distribution.time->failed_probes > row.loss_records) {
        why = "it has more failed probes than its row has loss records";
        return false;
    }
    distribution.histogram = histogram;
    // Stored before the service kept them within the hour's range, a bucket's middle may lie beyond it.
    if (row.min_ms && row.max_ms) {
        for (std::optional<double>* q : {&distribution.median_ms, &distribution.p90_ms, &distribution.p95_ms,
                                         &distribution.p99_ms})
            if (*q) **q = std::clamp(**q, *row.min_ms, *row.max_ms);
    }
    // The top of the local hour at which it was stored, as the service's clock read it then.
    const long long local = stamp + offset;
    found = {instant(seconds(stamp - (local % 3600 + 3600) % 3600)), std::move(distribution)};
    return true;
}

// The first row at or after rowid whose stamp names a time, by the earliest instant it names;
// empty if none of the next few does.
std::optional<std::pair<long long, instant>> stamp_from(sqlite3* db, const std::vector<std::string>& row,
                                                         long long rowid) {
    const statement_ptr statement = prepare(
        db, "SELECT rowid, " + hourly_report_list(row) + " FROM HourlyReport WHERE rowid >= ? ORDER BY rowid LIMIT 16",
        rowid);
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        const std::optional<std::pair<date, int>> stamp = read_stamp(statement.get(), date_column, hour_column);
        if (!stamp) continue;
        const std::vector<instant> at = instants_at(stamp->first, stamp->second);
        if (!at.empty()) return std::pair{sqlite3_column_int64(statement.get(), rowid_column), at.front()};
    }
    return std::nullopt;
}

// The smallest rowid in [low, high] whose row is stamped at or after when, by bisection over the
// rowids of rows stored in time order.
long long first_rowid_from(sqlite3* db, const std::vector<std::string>& row, long long low, long long high,
                           instant when) {
    while (low < high) {
        const long long middle = low + (high - low) / 2;
        const auto found = stamp_from(db, row, middle);
        if (!found || found->first > high) high = middle;
        else if (found->second < when) low = found->first + 1;
        else high = middle;
    }
    return low;
}

// Distributions name the top of their hour, at most this long after it, the time an hour's store
// may take.
constexpr long long stamp_margin_s = 3600;
// Rows without a distribution are placed by their local date and hour: clocks set back place them
// up to a day from it.
constexpr hours stamp_margin(25);
// The latest of the rows without a distribution is among the last stored, also where the clock was set back.
constexpr long long latest_rows = 72;

// The rows a read takes: those of a closed range of rowids, and those of the distributions stored
// within a closed range of Unix seconds.
struct rows_read {
    long long first_rowid = 0, last_rowid = -1;
    long long first_stamp = 0, last_stamp = -1;
};

// The rowids of the rows wanted of those in [lowest, highest] that were stored in time order, as a
// closed range: found by bisection over their stamps.
std::pair<long long, long long> rowids_in_order(sqlite3* db, const std::vector<std::string>& row,
                                                const rows_wanted& wanted, long long lowest, long long highest) {
    if (wanted.latest_only) return {std::max(lowest, highest - latest_rows), highest};
    std::pair<long long, long long> range{lowest, highest};
    if (wanted.from) range.first = first_rowid_from(db, row, lowest, highest, *wanted.from - stamp_margin);
    if (wanted.to) range.second = first_rowid_from(db, row, range.first, highest + 1, *wanted.to + stamp_margin);
    return range;
}

// The rows of the rows wanted. The hours' distributions are found by their stamps, through an index,
// whatever the order they were stored in, and name their rows: the read holds the rows of the
// window's distributions, and the rows between those of the distributions just before and just
// after it, which may have none. Rows stored before the first distribution are in time order, and
// found by bisection; so are all where there is no distribution to go by. Where the rows have been
// renumbered since their distributions were stored, every row.
rows_read rows_to_read(sqlite3* db, const std::vector<std::string>& row, const rows_wanted& wanted,
                       bool distributions) {
    const std::optional<long long> lowest = integer_of(db, "SELECT min(rowid) FROM HourlyReport");
    const std::optional<long long> highest = integer_of(db, "SELECT max(rowid) FROM HourlyReport");
    if (!lowest || !highest) return {};
    const std::optional<long long> first_paired =
        distributions ? integer_of(db, "SELECT min(rowid) FROM HourlyDistribution") : std::nullopt;
    if (!first_paired) {
        const auto [first, last] = rowids_in_order(db, row, wanted, *lowest, *highest);
        return {first, last};
    }
    if (!distributions_name_their_rows(db)) return {*lowest, *highest};
    // Of distributions whose stamps name a time: another would place its neighbours anywhere.
    const auto rowid_of = [&](const char* sql, auto... values) {
        return integer_of(db, std::string("SELECT report_rowid FROM HourlyDistribution WHERE ") + sql, values...);
    };
    const long long first_row = *rowid_of("rowid = ?", *first_paired);
    const auto seconds_of = [](instant when) { return static_cast<long long>(when.time_since_epoch().count()); };

    if (wanted.latest_only) {
        // The latest hour is no later than now, and among the rows from the latest distribution's on.
        const std::optional<long long> latest =
            rowid_of("stamp_utc BETWEEN 0 AND ? ORDER BY stamp_utc DESC LIMIT 1", seconds_of(now()));
        return {latest.value_or(first_row), *highest};
    }
    const long long from = wanted.from ? seconds_of(*wanted.from) : 0;
    const long long to = wanted.to ? seconds_of(*wanted.to) + stamp_margin_s : latest_stamp_s;
    const std::optional<long long> before =
        rowid_of("stamp_utc BETWEEN 0 AND ? ORDER BY stamp_utc DESC LIMIT 1", from - 1);
    const std::optional<long long> after =
        rowid_of("stamp_utc BETWEEN ? AND ? ORDER BY stamp_utc LIMIT 1", to + 1, latest_stamp_s);
    rows_read read{before ? *before + 1
                          : rowids_in_order(db, row, wanted, *lowest, std::max(*lowest, first_row - 1)).first,
                   after ? *after - 1 : *highest};
    // The window's rows stored out of order, far from their neighbours, are read one by one.
    const statement_ptr window = prepare(db, "SELECT min(report_rowid), max(report_rowid) FROM HourlyDistribution "
                                             "WHERE stamp_utc BETWEEN ? AND ?", from, to);
    if (window && sqlite3_step(window.get()) == SQLITE_ROW && sqlite3_column_type(window.get(), 0) != SQLITE_NULL &&
        (sqlite3_column_int64(window.get(), 0) < read.first_rowid ||
         sqlite3_column_int64(window.get(), 1) > read.last_rowid)) {
        read.first_stamp = from;
        read.last_stamp = to;
    }
    return read;
}

}  // namespace

instant start_of(const hour_row& row) { return row.start.value_or(row.end - hours(1)); }

const probe_time_columns* time_of(const hour_row& row) {
    return row.distribution && row.distribution->time ? &*row.distribution->time : nullptr;
}

long long probes(const hour_row& row) { return row.replies + row.loss_records; }

long long failed_probes(const hour_row& row) {
    const probe_time_columns* time = time_of(row);
    return time ? time->failed_probes : 0;
}

long long line_losses(const hour_row& row) { return row.loss_records - failed_probes(row); }

double loss_percent(const hour_row& row) { return loss_percent(line_losses(row), row.replies + line_losses(row)); }

bool not_measured(const hour_row& row) { return probes(row) > 0 && failed_probes(row) == probes(row); }

double no_reply_share(const hour_row& row) {
    const probe_time_columns* time = time_of(row);
    if (!time) return loss_percent(row) / 100;
    const double measured_s = time->probe_s - time->failed_s;
    return measured_s > 0 ? std::clamp(time->no_reply_s / measured_s, 0.0, 1.0) : 0.0;
}

long long add_counts(long long a, long long b) {
    long long sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<long long>::max() : sum;
}

double loss_percent(long long losses, long long probes) {
    return probes == 0 ? 0.0 : 100.0 * static_cast<double>(losses) / static_cast<double>(probes);
}

std::string covered_label(const hour_row& row) {
    instant from = start_of(row), to = row.end;
    if (const probe_time_columns* time = time_of(row)) {
        // To the minute: a probe that began at 09:54:40 covers the hour from 09:54 on.
        const instant first(floor<minutes>(seconds(static_cast<long long>(time->first_probe_utc))));
        const instant last(ceil<minutes>(seconds(static_cast<long long>(std::ceil(time->last_probe_utc)))));
        if (first - from > minutes(1) && first < to) from = first;
        if (to - last > minutes(1) && last > from) to = last;
    }
    return hour_span_label(start_of(row), from, to);
}

namespace {

// The database at path, opened read-only, with a table HourlyReport of eight stored columns, whose
// names go to row; null, and a one-line reason in error, if it has none.
db_ptr open_history(const std::string& path, std::vector<std::string>& row, std::string& error) {
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    db_ptr db(opened);
    if (result != SQLITE_OK) {
        // SQLite calls a directory "disk I/O error".
        std::error_code none;
        const std::string reason = std::filesystem::is_directory(path, none) ? "a directory, not a database file"
                                   : db                                       ? sqlite3_errmsg(db.get())
                                                                              : sqlite3_errstr(result);
        error = "cannot open database " + path + ": " + reason;
        if (!std::filesystem::exists(path, none))
            error += "; brindlemoor makes it when it starts: see whether it runs with 'systemctl status brindlemoor'";
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    // The whole read, from the table's columns to the outages, is one read transaction that ends
    // as the database closes: a writer that holds the file locked past the timeout, as a long
    // VACUUM may, fails the read at its start and is said so, and no later step of it (a table
    // without columns, none of distributions or outages) is taken for what the file holds.
    const bool read = sqlite3_exec(db.get(), "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
                      SQLITE_OK;
    if (read) row = hourly_report_columns(db.get());
    if (!read || !prepare(db.get(), "SELECT 1 FROM HourlyReport")) {
        const std::string reason = sqlite3_errmsg(db.get());
        error = reason.starts_with("no such table") ? path + " has no table HourlyReport" : read_failure(db.get(), path);
        return nullptr;
    }
    if (row.size() != hourly_report_width) {
        error = path + ": table HourlyReport has " + std::to_string(row.size()) + " columns, not 8";
        return nullptr;
    }
    return db;
}

// The statement of the rows of range that sql_of gives, for row's columns, with its parameters.
statement_ptr prepare_read(sqlite3* db, std::string (*sql_of)(const std::vector<std::string>&, bool),
                           const std::vector<std::string>& row, const rows_read& range) {
    if (range.first_stamp > range.last_stamp) return prepare(db, sql_of(row, false), range.first_rowid, range.last_rowid);
    return prepare(db, sql_of(row, true), range.first_rowid, range.last_rowid, range.first_stamp, range.last_stamp);
}

// The statement that reads the rows of range, with their distributions where their table exists;
// a database from before it has none, and one that cannot be read is said so in read.
statement_ptr rows_statement(sqlite3* db, const std::vector<std::string>& row, const rows_read& range,
                             const std::string& path, history& read) {
    if (has_table(db, "HourlyDistribution")) {
        if (statement_ptr joined = prepare_read(db, rows_with_distributions, row, range)) return joined;
        read.skipped.push_back(path + ": table HourlyDistribution cannot be read (" + sqlite3_errmsg(db) +
                               "): the hours are shown without it");
    }
    // Without the distributions, their outliers are unknown.
    return prepare(db, rows_only(row, false), range.first_rowid, range.last_rowid);
}

// What a distribution that the statement gives with its row makes of the row.
enum class pairing { done, unpaired, row_skipped };

// Pairs the row with the distribution the statement gives, unless that is another row's already;
// a distribution of a stamp that no clock shows skips its row, and one that cannot be the row's
// leaves it without, why said in why.
pairing pair_row(sqlite3_stmt* statement, hour_row& row, std::set<long long>& paired, const rows_wanted& wanted,
                 std::string& why, std::string& untimed) {
    const long long distribution_rowid = sqlite3_column_int64(statement, distribution_rowid_column);
    if (sqlite3_column_type(statement, distribution_rowid_column) == SQLITE_NULL || paired.contains(distribution_rowid))
        return pairing::done;
    if (!stamp_placeable(statement, why)) return pairing::row_skipped;
    std::optional<std::pair<instant, hour_distribution>> distribution;
    if (!read_distribution(statement, row, distribution, why, untimed)) return pairing::unpaired;
    if (distribution) {
        paired.insert(distribution_rowid);
        std::tie(row.end, row.distribution) = std::move(*distribution);
        if (wanted.histograms) {
            wanted.histograms(row, row.distribution->histogram);
            std::string().swap(row.distribution->histogram);
        }
    }
    return pairing::done;
}

// Rows read in the order stored, passed on to wanted.each_row in time order: none that is still to
// be read lands more than lag before the latest one read, so each earlier than that goes at once,
// and the others wait, those of one instant in the order stored. Without each_row, all are kept
// in the history, to be sorted once read.
class in_time_order {
public:
    in_time_order(const rows_wanted& wanted, seconds lag, history& read) : wanted_(wanted), lag_(lag), read_(read) {}
    in_time_order(const in_time_order&) = delete;
    ~in_time_order() {
        for (auto& [end, row] : waiting_) wanted_.each_row(std::move(row));
    }
    void add(hour_row&& row) {
        if (!wanted_.each_row) {
            read_.rows.push_back(std::move(row));
            return;
        }
        latest_ = std::max(latest_, row.end);
        waiting_.emplace(row.end, std::move(row));
        while (!waiting_.empty() && waiting_.begin()->first < latest_ - lag_) {
            wanted_.each_row(std::move(waiting_.begin()->second));
            waiting_.erase(waiting_.begin());
        }
    }

private:
    const rows_wanted& wanted_;
    const seconds lag_;
    history& read_;
    instant latest_ = instant::min();
    std::multimap<instant, hour_row> waiting_;
};

// Reads every row that the statement gives into read, or on to wanted.each_row. A row comes once
// for each distribution of its date, hour and counts, in the order stored; two rows alike (the
// clock set back) take one each, in order. Rows land no more than lag before those stored before
// them. Returns false if the statement fails.
bool read_rows(sqlite3_stmt* statement, const std::string& path, const rows_wanted& wanted, seconds lag,
               history& read) {
    const auto say = [&](long long rowid, const std::string& what) {
        read.skipped.push_back(path + ": row " + std::to_string(rowid) + what);
    };
    std::set<long long> paired;
    std::optional<hour_row> row;
    std::optional<instant> previous;  // where the row read before it is
    std::string unpaired;  // why a distribution that was the row's by its values cannot be
    in_time_order ordered(wanted, lag, read);
    const auto finish_row = [&] {
        if (!unpaired.empty()) say(row->rowid, " shown without its distribution: " + unpaired);
        previous = row->end;
        ordered.add(std::move(*row));
        row.reset();
        unpaired.clear();
    };
    long long skipped_rowid = -1;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        const long long rowid = sqlite3_column_int64(statement, rowid_column);
        if (rowid == skipped_rowid) continue;
        std::string why;
        if (!row || row->rowid != rowid) {
            if (row) finish_row();
            row = read_row(statement, previous ? &*previous : nullptr, why);
            if (!row) {
                say(rowid, " skipped: " + why);
                skipped_rowid = rowid;
                continue;
            }
        }
        if (row->distribution || sqlite3_column_count(statement) == column_count) continue;
        std::string untimed;
        const pairing paired_so = pair_row(statement, *row, paired, wanted, why, untimed);
        if (!untimed.empty()) say(rowid, ": its probe times are left out: " + untimed);
        if (paired_so == pairing::row_skipped) {
            say(rowid, " skipped: " + why);
            skipped_rowid = rowid;
            row.reset();
        }
        unpaired = paired_so == pairing::unpaired ? why : "";
    }
    if (row) finish_row();
    return step == SQLITE_DONE;
}

// The outages that overlap the window ?1 to ?2, however early they began: none began earlier before
// it than the longest of them lasted, and an index of their lengths tells that at once. Found by
// their starts, through their index.
constexpr char outages_of_window[] =
    "SELECT rowid, start_utc, end_utc, lost_probes, seen, gateway, gateway_probes, gateway_replies FROM Outage "
    "WHERE start_utc >= ?1 - coalesce((SELECT max(end_utc - start_utc) FROM Outage), 0) AND start_utc < ?2 "
    "AND end_utc > ?1 ORDER BY start_utc";
enum outage_column { outage_rowid_column, outage_start_column, outage_end_column, lost_probes_column, seen_column,
                     gateway_column, gateway_probes_column, gateway_replies_column };

// An outage of table Outage, or why it is none.
std::optional<kept_outage> read_outage(sqlite3_stmt* statement, std::string& why) {
    kept_outage outage;
    if (!read_time(statement, outage_start_column, outage.start_utc, why) ||
        !read_time(statement, outage_end_column, outage.end_utc, why) ||
        !read_count(statement, lost_probes_column, outage.lost_probes, why) ||
        !read_count(statement, gateway_probes_column, outage.gateway_probes, why) ||
        !read_count(statement, gateway_replies_column, outage.gateway_replies, why))
        return std::nullopt;
    if (outage.end_utc < outage.start_utc) {
        why = "it ends before it starts";
        return std::nullopt;
    }
    const char* seen = text_of(statement, seen_column);
    static const char* const places[] = {"beyond the gateway", "at the gateway",    "mixed",
                                         "no gateway",         "no route",          "name not resolved",
                                         "gateway not asked"};
    if (!seen || std::ranges::none_of(places, [&](const char* place) { return std::strcmp(seen, place) == 0; })) {
        why = shown(statement, seen_column) + " is no place an outage is seen";
        return std::nullopt;
    }
    outage.seen = seen;
    if (const char* gateway = text_of(statement, gateway_column)) outage.gateway = gateway;
    return outage;
}

// Reads the outages of the window into read, where the database has table Outage.
void read_outages(sqlite3* db, const std::string& path, const rows_wanted& wanted, history& read) {
    if (wanted.latest_only || !has_table(db, "Outage")) return;
    const auto seconds_of = [](const std::optional<instant>& edge, double otherwise) {
        return edge ? static_cast<double>(edge->time_since_epoch().count()) : otherwise;
    };
    const statement_ptr statement = prepare(db, outages_of_window, seconds_of(wanted.from, 0),
                                            seconds_of(wanted.to, static_cast<double>(latest_stamp_s)));
    if (!statement) {
        read.skipped.push_back(path + ": table Outage cannot be read (" + sqlite3_errmsg(db) +
                               "): its outages are left out");
        return;
    }
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        std::string why;
        if (std::optional<kept_outage> outage = read_outage(statement.get(), why)) read.outages.push_back(std::move(*outage));
        else read.skipped.push_back(path + ": outage " +
                                    std::to_string(sqlite3_column_int64(statement.get(), outage_rowid_column)) +
                                    " skipped: " + why);
    }
}

// How far before a row stored earlier a row of the read may land: as far as its local date and
// hour lie before the latest of theirs, and a day more, as far as a time zone ever moved its
// offset; no less than a day. Read from the rows' dates and hours alone, in the order stored.
seconds disorder_of(sqlite3* db, const std::vector<std::string>& row, const rows_read& range) {
    seconds lag = stamp_margin;
    std::optional<hours> latest;  // local hours since 1970, as the clock read them
    const statement_ptr stamps = prepare_read(db, stamps_of_rows, row, range);
    while (stamps && sqlite3_step(stamps.get()) == SQLITE_ROW) {
        const std::optional<std::pair<date, int>> stamp = read_stamp(stamps.get(), stamp_date_column, stamp_hour_column);
        if (!stamp) continue;
        const hours local = sys_days(stamp->first).time_since_epoch() + hours(stamp->second);
        if (latest && local < *latest) lag = std::max(lag, seconds(*latest - local) + stamp_margin);
        latest = std::max(latest.value_or(local), local);
    }
    return lag;
}

}  // namespace

std::optional<history> read_history(const std::string& path, std::string& error, const rows_wanted& wanted) {
    std::vector<std::string> row;
    const db_ptr db = open_history(path, row, error);
    if (!db) return std::nullopt;
    const bool distributions = has_table(db.get(), "HourlyDistribution");
    const rows_read range = rows_to_read(db.get(), row, wanted, distributions);
    history read;
    // Rowids are dense but for deleted rows: as many rows as the range, at most, and the hour so
    // far that an output may add after them.
    if (long long span = 0; !wanted.each_row && !__builtin_sub_overflow(range.last_rowid, range.first_rowid, &span) &&
                            span >= 0 && span < 100'000'000)
        read.rows.reserve(static_cast<size_t>(span + 2));
    const seconds lag = wanted.each_row ? disorder_of(db.get(), row, range) : stamp_margin;
    const statement_ptr statement = rows_statement(db.get(), row, range, path, read);
    if (!statement || !read_rows(statement.get(), path, wanted, lag, read)) {
        error = "cannot read table HourlyReport: " + read_failure(db.get(), path);
        return std::nullopt;
    }
    std::ranges::stable_sort(read.rows, {}, &hour_row::end);
    read_outages(db.get(), path, wanted, read);
    return read;
}

void keep_within(std::vector<hour_row>& rows, instant from, instant to) {
    std::erase_if(rows, [&](const hour_row& row) { return start_of(row) < from || row.end > to; });
}
