#!/bin/sh
# Benchmark: the hourly statistics (the hourly row and its distribution) against mawk computing
# the specified summary of the same log (and gawk beside it where it is installed), each the best
# of five runs; the report over a year and over ten years of rows, its exports of ten years against
# sqlite3's of the same join; the service's own CPU time per cycle against its probes', the
# cycle's overhead beyond the probe and the pause, and its resident memory. It uses a test build
# (files under the build tree, probe target 127.0.0.1) and runs in a network namespace of its own
# with the real ping.
#
#   ./scripts/benchmark.sh [CYCLES]
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
cycles=${1:-300}

if [ "${BRINDLEMOOR_SANDBOXED-}" != 1 ]; then
    ./scripts/install-deps.sh --test
    cmake -S . -B build/test -DBRINDLEMOOR_TESTS=ON > /dev/null
    cmake --build build/test -j "$(nproc)" > /dev/null
fi
enter_namespaces BRINDLEMOOR_SANDBOXED "--net $(as_root_in_namespace)" "$0" "$@"
ip link set lo up

build=build/test
bench=$build/brindlemoor_bench
status=$(setting BRINDLEMOOR_STATUS_FILE)
pid_file=$(setting BRINDLEMOOR_PID_FILE)
sample_log=$(setting BRINDLEMOOR_SAMPLE_LOG)
db=$(setting BRINDLEMOOR_DB_FILE)
reset() {
    rm -rf "$(dirname "$status")" "$(dirname "$db")"
    mkdir -p "$(dirname "$status")" "$(dirname "$db")"
    sqlite3 "$db" < schema/hourly-report.sql
}
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

smaller() { calc %.6f "$1 < $2 ? $1 : $2"; }

# The six values of the hourly row, as the statistics compute them.
summary='BEGIN { min = 100 }
    $0 == "LOSS" { loss++; next }
    { v = $0 + 0; if (v < 0.1) next; valid++; total += v
      if (v > max) max = v; if (v < min) min = v; if (v > 100) over++ }
    END { printf "%d %d %d %f %f %f\n", over, loss, valid, total / valid, max, min }'
# mawk by name, Debian's default awk; gawk, where it is installed, beside it.
awks=mawk
if command -v gawk > /dev/null; then awks="mawk gawk"; fi
echo "## Hourly statistics against awk"
echo
header="| log lines | statistics, both rows, s |" rule="|---:|---:|"
for name in $awks; do header="$header $name, s | $name / statistics |" rule="$rule---:|---:|"; done
echo "$header statistics' peak resident memory, kB |"
echo "$rule---:|"
for lines in 40000 2000000; do
    reset
    "$bench" generate "$lines"
    cp "$sample_log" "$sample_log.copy"
    stats_s=99
    for _ in 1 2 3 4 5; do
        set -- $("$bench" stats)
        stats_s=$(smaller "$1" "$stats_s") stats_kb=$2
    done
    line="| $lines | $stats_s |"
    for name in $awks; do
        awk_s=99
        for _ in 1 2 3 4 5; do
            start=$(now)
            "$name" "$summary" "$sample_log.copy" > /dev/null
            awk_s=$(smaller "$(calc %.6f "$(now) - $start")" "$awk_s")
        done
        line="$line $awk_s | $(calc %.1f "$awk_s / $stats_s") |"
    done
    echo "$line $stats_kb |"
done

echo
echo "## The report command over a year of rows (8,760)"
echo
year=$(dirname "$db")/year.db
sqlite3 "$year" < schema/hourly-report.sql
sqlite3 "$year" "
    WITH RECURSIVE hours(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM hours WHERE n < 8760),
    stamps(n, at) AS (SELECT n, datetime('2023-01-01', '+' || n || ' hours') FROM hours)
    INSERT INTO HourlyReport
    SELECT 40 + n % 50, 9.5, 14 + n % 7, n % 5, CASE WHEN n % 500 = 0 THEN 360 ELSE n % 3 END,
           CASE WHEN n % 500 = 0 THEN 0 ELSE 34000 END,
           strftime('%Y', at) || '-' || CAST(strftime('%m', at) AS INTEGER) || '-' ||
               CAST(strftime('%d', at) AS INTEGER),
           CAST(strftime('%H', at) AS INTEGER)
    FROM stamps;
    UPDATE HourlyReport SET max_latency_ms = NULL, min_latency_ms = NULL, mean_latency_ms = NULL
    WHERE replies = 0;"
echo "| output | seconds |"
echo "|---|---:|"
for output in "table" "csv" "json" "outages" "svg"; do
    case $output in
        outages) arguments=--outages ;;
        svg) arguments="--svg $(dirname "$db")/year.svg" ;;
        *) arguments="--format $output" ;;
    esac
    start=$(now)
    # shellcheck disable=SC2086  # the arguments are meant to split
    "$build/brindlemoor-report" --db "$year" --since 2023-01-01 --until 2023-12-31 $arguments > /dev/null
    echo "| $output | $(calc %.3f "$(now) - $start") |"
done

echo
echo "## The README's join of the two tables over ten years of rows (87,600)"
echo
ten=$(dirname "$db")/ten-years.db
# Ten years of hours from 2023 on with their distributions and probe times, or the last of them
# from the given hour on.
rows_sql() {  # first hour, database
    sqlite3 "$2" < schema/hourly-report.sql
    sqlite3 "$2" "
        WITH RECURSIVE hours(n) AS (SELECT $1 UNION ALL SELECT n + 1 FROM hours WHERE n < 87600),
        stamps(n, at) AS (SELECT n, datetime('2023-01-01', '+' || n || ' hours') FROM hours)
        INSERT INTO HourlyReport
        SELECT 40 + n % 50, 9.5, 14 + n % 7, n % 5, n % 3, 34000,
               strftime('%Y', at) || '-' || CAST(strftime('%m', at) AS INTEGER) || '-' ||
                   CAST(strftime('%d', at) AS INTEGER),
               CAST(strftime('%H', at) AS INTEGER)
        FROM stamps;
        INSERT INTO HourlyDistribution (report_rowid, stamp_utc, utc_offset_s, median_latency_ms, p90_latency_ms,
            p95_latency_ms, p99_latency_ms, stddev_latency_ms, jitter_ms, histogram, first_probe_utc,
            last_probe_utc, probe_s, down_s, no_reply_s, failed_probes, failed_s, min_latency_ms, report_date,
            report_hour, replies, losses)
        SELECT rowid, 1672531200 + ($1 - 1 + rowid) * 3600, 0, 14, 16, 17, 20, 2, 1.5,
               '1000:' || substr(replace(hex(zeroblob(100)), '00', '340,'), 1, 399),
               1672531200 + ($1 - 2 + rowid) * 3600, 1672531200 + ($1 - 1 + rowid) * 3600, 3600, 0, 10, 0, 0,
               9.5, report_date, report_hour, replies, losses
        FROM HourlyReport;"
}
rows_sql 1 "$ten"
start=$(now)
sqlite3 "$ten" "SELECT count(d.median_latency_ms) FROM HourlyReport AS r LEFT JOIN HourlyDistribution AS d
                USING (report_date, report_hour, replies, losses)" > /dev/null
echo "| query | seconds |"
echo "|---|---:|"
echo "| LEFT JOIN of every row with its distribution | $(calc %.3f "$(now) - $start") |"

echo
echo "## The report over ten years of rows against the last two days alone"
echo
rows_sql 87552 "$ten.two-days"
at_end() {
    env TZ=UTC LD_PRELOAD="$(setting FAKETIME_LIBRARY)" FAKETIME="@2032-12-29 00:20:00" "$@"
}
measure() {  # database, then the report's arguments: seconds and peak resident kB
    # shellcheck disable=SC2086  # the arguments are meant to split
    at_end /usr/bin/time -f "%e %M" -o "$ten.time" "$build/brindlemoor-report" --db "$1" $2 > "$ten.out"
    cat "$ten.time"
}
seconds_of() {  # database, then the report's arguments
    start=$(now)
    # shellcheck disable=SC2086  # the arguments are meant to split
    at_end "$build/brindlemoor-report" --db "$1" $2 > /dev/null
    calc %.4f "$(now) - $start"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Seven runs of each, taken in turn, so that the machine's drift falls on both alike: the medians
# of each and of the ratios of the pairs.
compare() {  # database and arguments of the one, database and arguments of the other
    : > "$ten.a"; : > "$ten.b"; : > "$ten.ratio"
    for _ in 1 2 3 4 5 6 7; do
        a=$(seconds_of "$1" "$2") b=$(seconds_of "$3" "$4")
        echo "$a" >> "$ten.a"; echo "$b" >> "$ten.b"; calc %.4f "$a / $b" >> "$ten.ratio"; echo >> "$ten.ratio"
    done
    echo "$(median < "$ten.a") $(median < "$ten.b") $(grep . "$ten.ratio" | median)"
}
echo "| output | ten years: s (median of 7), peak kB | two days: s (median of 7), peak kB | ten / two days (median of the pairs) |"
echo "|---|---:|---:|---:|"
for arguments in "" "--format prometheus" "--since 2023-01-01" "--since 2023-01-01 --format csv" \
                 "--since 2023-01-01 --format json" "--since 2023-01-01 --outages" "--since 2023-01-01 --by week" \
                 "--since 2023-01-01 --svg $ten.svg" "--since 2023-01-01 --html $ten.html"; do
    set -- $(compare "$ten" "$arguments" "$ten.two-days" "$arguments") $(measure "$ten" "$arguments") \
           $(measure "$ten.two-days" "$arguments")
    label=$(echo "${arguments:-(the last 24 hours)}" | sed "s|$ten[.]|FILE.|")
    echo "| \`$label\` | $1, $5 | $2, $7 | $3 |"
done
set -- $(compare "$ten" "--since 2023-01-02 --until 2023-01-03" "$ten" "--since 2032-12-27 --until 2032-12-28")
echo "| ten years: a day ten years back against the day before the last | $1 | $2 | $3 |"
start=$(now)
sqlite3 "$ten" "SELECT * FROM HourlyReport AS r LEFT JOIN HourlyDistribution AS d
                     USING (report_date, report_hour, replies, losses) WHERE r.rowid > 87600 - 24" > /dev/null
echo "| \`sqlite3\`, the last 24 rows and their distributions | $(calc %.3f "$(now) - $start") | | |"
start=$(now)
sqlite3 "$ten" "SELECT * FROM HourlyReport AS r LEFT JOIN HourlyDistribution AS d
                     USING (report_date, report_hour, replies, losses)" > /dev/null
echo "| \`sqlite3\`, every row and its distribution | $(calc %.3f "$(now) - $start") | | |"

echo
echo "## Ten years of hours for scripts, streamed, against sqlite3's of the same join"
echo
# sqlite3's own CSV and JSON of the README's join, every column of both tables.
join="SELECT * FROM HourlyReport AS r LEFT JOIN HourlyDistribution AS d USING (report_date, report_hour, replies, losses)"
sqlite_seconds() {  # the format
    start=$(now)
    sqlite3 "-$1" "$ten" "$join" > /dev/null
    calc %.4f "$(now) - $start"
}
echo "| format | report: s (median of 7), peak kB | sqlite3: s (median of 7), peak kB | report / sqlite3 (median of the pairs) |"
echo "|---|---:|---:|---:|"
for format in csv json; do
    : > "$ten.a"; : > "$ten.b"; : > "$ten.ratio"
    for _ in 1 2 3 4 5 6 7; do
        a=$(seconds_of "$ten" "--since 2023-01-01 --format $format") b=$(sqlite_seconds "$format")
        echo "$a" >> "$ten.a"; echo "$b" >> "$ten.b"; calc %.4f "$a / $b" >> "$ten.ratio"; echo >> "$ten.ratio"
    done
    report_kb=$(measure "$ten" "--since 2023-01-01 --format $format" | cut -d ' ' -f 2)
    /usr/bin/time -f "%M" -o "$ten.time" sqlite3 "-$format" "$ten" "$join" > /dev/null
    echo "| $format | $(median < "$ten.a"), $report_kb | $(median < "$ten.b"), $(cat "$ten.time") |" \
         "$(grep . "$ten.ratio" | median) |"
done

echo
echo "## The running service, $cycles cycles with the real ping of 127.0.0.1"
echo
reset
set -- $("$bench" probe 100)
probe_s=$1
reset
printf RUN > "$status"
"$build/brindlemoor" || [ $? -eq 2 ]
for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.1; done
pid=$(cat "$pid_file")
records() { grep -c . "$sample_log" 2>/dev/null || echo 0; }
wait_for_records() { while [ "$(records)" -lt "$1" ]; do sleep 0.05; done; }
# The service's own CPU time in ns, precise; its waited-for children's in clock ticks (cutime
# and cstime, fields 16 and 17 of its stat line).
own_ns() { cut -d' ' -f1 "/proc/$pid/schedstat"; }
children_ticks() { sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f14-15 | tr ' ' +; }
memory_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$pid/status"; }

# Memory settles over the first hundred cycles, as the allocator first touches its pages.
wait_for_records 100
own_start=$(own_ns); children_start=$(($(children_ticks)))
first_records=$(records); first_time=$(now); first_rss=$(memory_kb VmRSS); first_anon=$(memory_kb RssAnon)
wait_for_records $((cycles + 100))
own_end=$(own_ns); children_end=$(($(children_ticks)))
last_records=$(records); last_time=$(now); last_rss=$(memory_kb VmRSS); last_anon=$(memory_kb RssAnon)
peak_rss=$(memory_kb VmHWM)
printf STOP > "$status"

n=$((last_records - first_records))
tick_ms=$(calc %.6f "1000 / $(getconf CLK_TCK)")
own_ms=$(calc %.4f "($own_end - $own_start) / 1000000 / $n")
children_ms=$(calc %.4f "($children_end - $children_start) * $tick_ms / $n")
period_ms=$(calc %.3f "($last_time - $first_time) * 1000 / $n")
pause_ms=$(calc %.3f "$(setting BRINDLEMOOR_PAUSE_US) / 1000")
echo "| measure | value |"
echo "|---|---:|"
echo "| service's own CPU per cycle | $own_ms ms |"
echo "| its probes' CPU per cycle (shell and ping) | $children_ms ms |"
echo "| own / probes | $(calc %.2f "100 * $own_ms / $children_ms") % |"
echo "| cycle period | $period_ms ms |"
echo "| probe step alone (shell, ping, extraction, record) | $(calc %.3f "$probe_s * 1000") ms |"
echo "| period - probe - pause | $(calc %.3f "$period_ms - $probe_s * 1000 - $pause_ms") ms |"
echo "| resident memory after 100 cycles, at the end, peak | $first_rss kB, $last_rss kB, $peak_rss kB |"
echo "| of it heap and stack, after 100 cycles and at the end | $first_anon kB, $last_anon kB |"
