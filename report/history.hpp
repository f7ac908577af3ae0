// The hourly rows of the report database, read back for people and placed on real time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hour-record.hpp"
#include "local-time.hpp"

// An hour's row, with its distribution where it has one, placed on real time.
struct hour_row : hour_figures {
    long long rowid = 0;
    instant end;  // when the row was stored: it covers the hour of real time before it
    std::optional<instant> start;  // the hour so far: the top of its hour, less than an hour before its end
    std::optional<hour_distribution> distribution;  // rows from before the table have none
};

instant start_of(const hour_row& row);
// The time of its probes, where it has it.
const probe_time_columns* time_of(const hour_row& row);
// Every probe of the hour, failed ones too.
long long probes(const hour_row& row);
// The probes that could not probe: the row counts them as losses, but they tell nothing of the line.
long long failed_probes(const hour_row& row);
// The line's losses and its share of the probes that probed it, 0 to 100.
long long line_losses(const hour_row& row);
double loss_percent(const hour_row& row);
// Whether the hour has probes and every one of them failed.
bool not_measured(const hour_row& row);
// The share of the time it measured the line without a reply, 0 to 1: by the time of its probes
// where the row has it, else by its probes.
double no_reply_share(const hour_row& row);

// Adds counts of several rows; a sum too large to hold stays at the largest count there is.
long long add_counts(long long a, long long b);

// The share of probes without a reply, 0 to 100; 0 without probes.
double loss_percent(long long losses, long long probes);

// "2023-07-14 14:00–15:00" for the hour a row covers, its end in the offset of its start; on a
// day whose UTC offset changes, with that offset: "2024-10-27 02:00–03:00 +01:00". Where its
// probes began or ended more than a minute inside the hour, the part they cover:
// "2023-07-14 09:54–10:00".
std::string covered_label(const hour_row& row);

// An outage as the service kept it, in table Outage: a run of lost probes, to the millisecond,
// with where it was seen.
struct kept_outage {
    double start_utc = 0, end_utc = 0;  // Unix seconds
    long long lost_probes = 0;
    // "beyond the gateway", "at the gateway", "mixed", "no gateway", "no route", "name not resolved",
    // "gateway not asked"
    std::string seen;
    std::optional<std::string> gateway;
    long long gateway_probes = 0, gateway_replies = 0;
};

struct history {
    std::vector<hour_row> rows;        // in time order; rows of one instant in the order stored
    std::vector<kept_outage> outages;  // those that overlap the window, by their start; none before the table
    std::vector<std::string> skipped;  // a line for each row that could not be read, and why
};

// The rows a report needs: those of a window, with a margin, or the latest ones; all by default.
struct rows_wanted {
    std::optional<instant> from, to;
    bool latest_only = false;
    // Where set, each row's histogram goes here as its row is read, in the order stored, and is
    // not kept: years of histograms take more memory than their rows.
    std::function<void(const hour_row&, const std::string&)> histograms;
    // Where set, each row goes here in time order, as soon as no row still to be read can come
    // before it, and none is kept in the history: an export of years holds a few rows at a time.
    std::function<void(hour_row&&)> each_row;
};

// Reads the rows wanted of table HourlyReport from the database at path, opened read-only, with its
// row of HourlyDistribution where there is one, and the outages of the window from table Outage.
// A row or an outage whose values are impossible is skipped, an impossible distribution dropped
// from its row, and each said so. A row with a distribution
// is placed by the instant it was stored; one without, by its stamp, a local date and hour:
// where the clock went back through that hour, rowid order tells its two instants apart.
// Returns nullopt and a one-line reason in error if the database or its table cannot be read.
// Rows are stored in time order, so those of a window are found by their rowid, and only they
// are read.
std::optional<history> read_history(const std::string& path, std::string& error, const rows_wanted& wanted = {});

// Keeps the rows whose covered hour lies within [from, to], in place.
void keep_within(std::vector<hour_row>& rows, instant from, instant to);
