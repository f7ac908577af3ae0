// A row of the report database as anyone with sqlite3 can write it into the tables as the service
// makes them, each value typed as SQLite keeps it (NULL, integer, real, text or blob, of any size
// or sign), with a distribution and the time of its probes, and outages: the report's reader skips
// what is impossible with a message, places the rest on real time, and every output takes what it
// read.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "chart.hpp"
#include "export.hpp"
#include "fuzz-input.hpp"
#include "history.hpp"
#include "schema.hpp"
#include "sqlite-handles.hpp"
#include "text.hpp"

namespace {

// The columns of HourlyDistribution in the order the input fills them: the distribution, its row's
// values, then the time of its probes.
constexpr char distribution[] =
    "INSERT INTO HourlyDistribution (report_rowid, stamp_utc, utc_offset_s, median_latency_ms, p90_latency_ms, "
    "p95_latency_ms, p99_latency_ms, stddev_latency_ms, jitter_ms, histogram, report_date, report_hour, replies, "
    "losses, first_probe_utc, last_probe_utc, probe_s, down_s, no_reply_s, longest_gap_start_utc, longest_gap_s, "
    "failed_probes, failed_s, last_failure, min_latency_ms) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// An outage, where it was seen among the columns: the fourth.
constexpr char outage[] = "INSERT INTO Outage VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr int seen_parameter = 4;

// The input read as typed values: a byte for the type (0 NULL, 1 integer, 2 real, 3 text, 4 blob,
// modulo 5), then 8 bytes, big-endian, of an integer or a real, or a byte of length and that
// many bytes of text or blob.
class values {
public:
    values(const std::uint8_t* data, size_t size) : at(data), end(data + size) {}
    // Where an outage was seen: one of the places the service writes, or, for a seventh of the
    // bytes, any typed value.
    void bind_place(sqlite3_stmt* statement, int index) {
        static const char* const places[] = {"beyond the gateway", "at the gateway", "mixed", "no gateway", "no route",
                                             "gateway not asked"};
        const int place = take_byte() % 7;
        if (place == 6) return bind_next(statement, index);
        sqlite3_bind_text(statement, index, places[place], -1, SQLITE_STATIC);
    }
    void bind_next(sqlite3_stmt* statement, int index) {
        const int type = take_byte() % 5;
        switch (type) {
        case 0: sqlite3_bind_null(statement, index); return;
        case 1: sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(take_word())); return;
        case 2: {
            const std::uint64_t word = take_word();
            double real;
            std::memcpy(&real, &word, sizeof real);
            sqlite3_bind_double(statement, index, real);
            return;
        }
        case 3:
        case 4: {
            const bool text = type == 3;
            const size_t length = std::min<size_t>(take_byte(), static_cast<size_t>(end - at));
            if (text) sqlite3_bind_text(statement, index, reinterpret_cast<const char*>(at), static_cast<int>(length),
                                        SQLITE_TRANSIENT);
            else sqlite3_bind_blob(statement, index, at, static_cast<int>(length), SQLITE_TRANSIENT);
            at += length;
        }
        }
    }
    bool empty() const { return at == end; }

private:
    std::uint8_t take_byte() { return at < end ? *at++ : 0; }
    std::uint64_t take_word() {
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word = word << 8 | take_byte();
        return word;
    }
    const std::uint8_t* at;
    const std::uint8_t* end;
};

// Inserts a row of the input's values; one that the table's types or constraints refuse is not stored.
void insert(sqlite3* db, const char* sql, values& from) {
    sqlite3_stmt* prepared = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr) == SQLITE_OK);
    const statement_ptr statement(prepared);
    for (int index = 1; index <= sqlite3_bind_parameter_count(prepared); ++index) {
        if (sql == outage && index == seen_parameter) from.bind_place(prepared, index);
        else from.bind_next(prepared, index);
    }
    sqlite3_step(prepared);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const fuzz::scratch_file database(".db");
    const std::string& path = database.path();
    std::filesystem::remove(path);
    {
        sqlite3* opened = nullptr;
        FUZZ_CHECK(sqlite3_open(path.c_str(), &opened) == SQLITE_OK);
        const db_ptr db(opened);
        // The tables as the service makes them.
        FUZZ_CHECK(sqlite3_exec(opened, schema_sql, nullptr, nullptr, nullptr) == SQLITE_OK);
        // Up to three rows, each with a distribution.
        values from(data, size);
        for (int row = 0; row < 3 && !from.empty(); ++row) {
            insert(opened, "INSERT INTO HourlyReport VALUES (?, ?, ?, ?, ?, ?, ?, ?)", from);
            insert(opened, distribution, from);
        }
        for (int kept = 0; kept < 2 && !from.empty(); ++kept) insert(opened, outage, from);
    }
    std::string error;
    const std::optional<history> read = read_history(path, error);
    FUZZ_CHECK(read.has_value());
    // Read as an export streams them, the same rows come in the same order.
    std::vector<std::pair<long long, instant>> streamed;
    rows_wanted each;
    each.each_row = [&](hour_row&& row) { streamed.emplace_back(row.rowid, row.end); };
    FUZZ_CHECK(read_history(path, error, each).has_value());
    FUZZ_CHECK(std::ranges::equal(streamed, read->rows, {}, {},
                                  [](const hour_row& row) { return std::pair(row.rowid, row.end); }));
    for (const std::string& skipped : read->skipped) FUZZ_CHECK(!skipped.empty());
    for (const hour_row& row : read->rows) {
        FUZZ_CHECK(row.over_100 >= 0 && row.loss_records >= 0 && row.replies >= 0 && row.over_100 <= row.replies);
        FUZZ_CHECK(row.mean_ms.has_value() == (row.replies > 0));
        // Times that a clock can read, each span ending after it begins.
        if (const probe_time_columns* time = time_of(row)) {
            FUZZ_CHECK(time->first_probe_utc >= 0 && time->first_probe_utc <= time->last_probe_utc &&
                       time->last_probe_utc <= 253402300799.0);
            for (const double duration : {time->probe_s, time->down_s, time->no_reply_s, time->failed_s,
                                          time->longest_gap_s})
                FUZZ_CHECK(duration >= 0 && duration <= 253402300799.0);
            if (time->longest_gap_start_utc)
                FUZZ_CHECK(*time->longest_gap_start_utc >= 0 &&
                           *time->longest_gap_start_utc + time->longest_gap_s <= 253402300799.0);
        }
    }
    for (const kept_outage& kept : read->outages) {
        FUZZ_CHECK(kept.start_utc >= 0 && kept.start_utc <= kept.end_utc && kept.end_utc <= 253402300799.0);
        FUZZ_CHECK(kept.lost_probes >= 0 && kept.gateway_probes >= 0 && kept.gateway_replies >= 0 && !kept.seen.empty());
    }
    // The outages, kept and of hours, in every form.
    const std::vector<outage_span> spans = find_outages(read->rows, read->outages, outage_rule{});
    for (const outage_span& span : spans) FUZZ_CHECK(span.start <= span.end);
    std::ostringstream outages_csv, outages_json;
    write_outages_csv(outages_csv, spans);
    write_outages_json(outages_json, spans);
    FUZZ_CHECK(!format_outages(spans, outage_rule{}, false).empty());
    // Every output of what was read, over a window that holds it all.
    if (read->rows.empty()) return 0;
    const instant from = start_of(read->rows.front()), to = read->rows.back().end;
    // A window of centuries is the user's to ask for, and takes its time: not the fuzzer's.
    if (from >= to || to - from > std::chrono::days(400)) return 0;
    std::vector<hour_row> rows = read->rows;
    keep_within(rows, from, to);
    std::ostringstream csv, json;
    for (const auto& [out, format] :
         {std::pair<std::ostream*, rows_format>{&csv, rows_format::csv}, {&json, rows_format::json}}) {
        rows_writer writer(*out, format);
        for (const hour_row& row : rows) writer.add(row);
    }
    FUZZ_CHECK(!csv.str().empty() && !json.str().empty());
    std::ostringstream table;
    write_table(table, rows, std::nullopt, from, to, outage_rule{}, false);
    FUZZ_CHECK(!table.str().empty());
    latest_prometheus(read->rows, std::nullopt, false);
    FUZZ_CHECK(render_chart(rows, from, to, outage_rule{}, merge_histograms(rows, chart_period(from, to)))
                   .ends_with("</svg>\n"));
    return 0;
}
