#!/bin/sh
# The service on a real link (tests/link.sh): 20 ms each way, give or take 5, every 50th echo
# request lost, and one outage of a minute and a half. Its clock starts at 14:56:30, so that the
# hour's row comes at 15:00 after three and a half minutes of real time; ping and a peer beside
# it, which probes the same link with "ping -D -i 0.2" at the far host's second address (whose
# echo requests the loss spares), run on the real clock. The row must agree with what the test
# set and with what the peer saw, and the report must name the outage with its start and length.
# Then, with ping gone from PATH, every probe of an hour is a failed probe.
#
#   tests/link-test.sh SOURCE_DIR BUILD_DIR FAKETIME_LIBRARY [WAIT_S]
#
# BUILD_DIR gets a test build whose target is the far host, with ping's reply wait WAIT_S
# (default 1; empty for ping's own wait).
set -eu
source_dir=$1
build=$2
faketime_library=$3
wait_s=${4-1}
. "$source_dir/scripts/lib.sh"
. "$source_dir/tests/link.sh"

if [ "${BRINDLEMOOR_LINK_NAMESPACES-}" != 1 ]; then
    cmake -S "$source_dir" -B "$build" -DBRINDLEMOOR_TESTS=ON -DBRINDLEMOOR_PING_TARGET="$link_far_address" \
        -DBRINDLEMOOR_PING_WAIT_S="$wait_s" > /dev/null
    cmake --build "$build" --target brindlemoor brindlemoor-report -j "$(nproc)" > /dev/null
fi
link_enter "$0" "$@"

status=$(setting BRINDLEMOOR_STATUS_FILE)
pid_file=$(setting BRINDLEMOOR_PID_FILE)
db=$(setting BRINDLEMOOR_DB_FILE)

fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
    if [ -n "${peer-}" ]; then kill "$peer" 2>/dev/null || true; fi
    if [ -s "$pid_file" ]; then kill -KILL "$(cat "$pid_file")" 2>/dev/null || true; fi
    link_destroy
    remove_faketime_files "$launchers"
    rm -f "$launchers"
}
launchers=$(mktemp)
trap cleanup EXIT

link_create 20 5
rm -rf "$(dirname "$status")" "$(dirname "$db")"
mkdir -p "$(dirname "$status")" "$(dirname "$db")"
sqlite3 "$db" < "$source_dir/schema/hourly-report.sql"

# ping on the real clock: it times its round trip by it.
mkdir "$link_dir/bin"
printf '%s\n' 'unset LD_PRELOAD' 'exec /usr/bin/ping "$@"' | fake_ping "$link_dir/bin"

# The service's clock runs this many seconds off the real one, from a local (UTC) time on.
offset_to() { echo $(($(date -u -d "$1" +%s) - $(date +%s))); }
# Runs the service on the near host, on a clock offset so, with this PATH.
start_service() {
    printf RUN > "$status"
    rm -f "$pid_file"
    # libfaketime shares its clock through a semaphore that the first process to load it makes,
    # and removes as it ends: the launcher would, and the service's shells then fail at random.
    # A shell that makes it and becomes the launcher never ends as that first process.
    near env PATH="$2" TZ=UTC LD_PRELOAD="$faketime_library" FAKETIME="$1" NO_FAKE_STAT=1 \
        /bin/sh -c 'echo $$ >> "$1"; exec "$0"' "$build/brindlemoor" "$launchers" || [ $? -eq 2 ] ||
        fail "the service did not start"
    for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.1; done
}
stop_service() {
    pid=$(cat "$pid_file")
    printf STOP > "$status"
    for _ in $(seq 200); do [ -d "/proc/$pid" ] || return 0; sleep 0.1; done
    fail "the service did not stop"
}
# Sleeps until the real time at which the service's clock shows this time.
until_service_time() {
    at=$(($(date -u -d "$1" +%s) - offset))
    while [ "$(date +%s)" -lt "$at" ]; do sleep 0.2; done
}
# A read that meets the service committing waits for it.
row() { sqlite3 -cmd ".timeout 5000" "$db" "SELECT $1 FROM HourlyReport AS r JOIN HourlyDistribution AS d ON d.report_rowid = r.rowid
                       WHERE r.report_hour = $2"; }
wait_for_row() {
    for _ in $(seq 300); do [ -n "$(row 1 "$1")" ] && return 0; sleep 0.1; done
    fail "no row for hour $1"
}
# Whether a <= b, for decimal numbers.
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'; }

echo "== three and a half minutes up to 15:00 on the link, with an outage of a minute and a half"
link_drop_every 50
near_in_background ping -D -i 0.2 -W 1 "$link_peer_address" > "$link_dir/peer.log" 2>&1
peer=$!
offset=$(offset_to "2023-07-14 14:56:30")
start_service "$offset" "$link_dir/bin:/usr/bin:/bin"
# No loss of its own at either edge of the outage: it would make the outage look longer.
until_service_time "2023-07-14 14:57:00"
link_drop_none
sleep 2
outage_start=$(date +%s.%N)
link_down
sleep 90
outage_end=$(date +%s.%N)
link_up
sleep 2
link_drop_every 50
# What the row will be made of, to show its runs without a reply if a check fails.
until_service_time "2023-07-14 14:59:59"
cp "$(setting BRINDLEMOOR_PROBE_TIMES)" "$link_dir/times"
until_service_time "2023-07-14 15:00:00"
wait_for_row 15
kill "$peer"
wait "$peer" || true
peer=

set -- $(row "r.mean_latency_ms, d.median_latency_ms, d.p95_latency_ms, d.down_s, d.no_reply_s,
              d.longest_gap_start_utc, d.longest_gap_s, d.failed_probes, d.first_probe_utc, d.last_probe_utc,
              r.replies, r.losses, d.probe_s" 15 | tr '|' ' ')
mean=$1 median=$2 p95=$3 down=$4 no_reply=$5 gap_start=$6 gap=$7 failed=$8 first=$9
shift 9
last=$1 replies=$2 losses=$3 probe_s=$4
echo "row: $replies replies, $losses losses over $probe_s s; mean $mean, median $median, p95 $p95 ms;" \
     "down $down s, no reply $no_reply s, longest gap $gap s from $gap_start; failed $failed"

# The peer's replies of the same span of real time, by nearest rank as the service's.
awk -v from="$(awk -v t="$first" -v o="$offset" 'BEGIN { printf "%.3f", t - o }')" \
    -v to="$(awk -v t="$last" -v o="$offset" 'BEGIN { printf "%.3f", t - o }')" '
    /time=/ { t = substr($1, 2, length($1) - 2) + 0; if (t < from || t > to) next
              sub(/.*time=/, ""); print $1 }' "$link_dir/peer.log" | sort -g > "$link_dir/peer.times"
peer_count=$(wc -l < "$link_dir/peer.times")
rank() { sed -n "$(awk -v n="$peer_count" -v q="$1" 'BEGIN { r = int(n * q); if (r < n * q) r++; print r }')p" \
    "$link_dir/peer.times"; }
peer_mean=$(awk '{ s += $1 } END { printf "%.4f", s / NR }' "$link_dir/peer.times")
peer_median=$(rank 0.5)
peer_p95=$(rank 0.95)
echo "peer: $peer_count replies; mean $peer_mean, median $peer_median, p95 $peer_p95 ms"
[ "$peer_count" -ge 500 ] || fail "the peer saw only $peer_count replies"
for pair in "mean $mean $peer_mean" "median $median $peer_median" "p95 $p95 $peer_p95"; do
    set -- $pair
    awk -v a="$2" -v b="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= 0.03 * b) }' ||
        fail "the $1 is $2 ms, the peer's $3 ms: more than 3 % apart"
done

runs() { awk '$3 == "N" { if (!n) s = $1; n++; e = $1 + $2; next } n > 1 { print n " probes from " s " for " e - s " ms" } { n = 0 }' \
    "$link_dir/times"; }
# The outage as the service's clock tells it, and as the peer saw it.
outage_s=$(awk -v a="$outage_start" -v b="$outage_end" 'BEGIN { printf "%.3f", b - a }')
service_start=$(awk -v t="$outage_start" -v o="$offset" 'BEGIN { printf "%.3f", t + o }')
# The service sees the outage a probe at a time: it may begin up to a reply's cycle and a one-way
# delay late, and end up to one wait late, as the service learns of the end at its next probe.
least=$(awk -v o="$outage_s" 'BEGIN { printf "%.3f", o - 0.25 }')
most=$(awk -v o="$outage_s" -v w="${wait_s:-10}" 'BEGIN { printf "%.3f", o + w + 0.2 }')
at_most "$least" "$gap" && at_most "$gap" "$most" ||
    fail "the longest gap is $gap s, the outage $outage_s s, the wait ${wait_s:-10} s"
at_most "$least" "$down" && at_most "$down" "$most" ||
    fail "the downtime is $down s, the outage $outage_s s, the wait ${wait_s:-10} s; runs without a reply:
$(runs)"
awk -v a="$gap_start" -v b="$service_start" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= 0.5) }' ||
    fail "the longest gap starts at $gap_start, the outage at $service_start"
peer_gap=$(awk '/time=/ { t = substr($1, 2, length($1) - 2) + 0; if (p && t - p > g) g = t - p; p = t }
               END { printf "%.3f", g }' "$link_dir/peer.log")
at_most "$outage_s" "$peer_gap" || fail "the peer's longest gap is $peer_gap s, the outage $outage_s s"
echo "outage: $outage_s s from $service_start; the peer's longest gap $peer_gap s"
echo "runs of two or more probes without a reply:
$(runs)"
# The scattered losses, one in 50 echo requests, took their time without reply, a wait each, and
# are no downtime: at least five of them beside the outage.
at_most "$(awk -v d="$down" -v w="${wait_s:-10}" 'BEGIN { print d + 5 * w }')" "$no_reply" ||
    fail "the time without reply, $no_reply s, holds few scattered losses beyond the downtime, $down s"
[ "$failed" -eq 0 ] || fail "$failed failed probes"

echo "== the outage kept as one, and the report names it, from when the line went down to when it came back"
# From the longest gap's start, its first lost probe, to the first reply, which follows the gap's
# last cycle; on this link, with no gateway between.
# shellcheck disable=SC2046  # the fields are meant to split
set -- $(sqlite3 -cmd ".timeout 5000" -separator ' ' "$db" "SELECT start_utc, end_utc, seen FROM Outage")
[ "$#" -eq 4 ] && [ "$3 $4" = "no gateway" ] || fail "the outages kept: $*"
awk -v s="$1" -v e="$2" -v t="$gap_start" -v g="$gap" 'BEGIN { exit !(s - t < 0.001 && t - s < 0.001 &&
                                                                      e >= t + g - 0.001 && e <= t + g + 1) }' ||
    fail "the outage kept runs from $1 to $2, the longest gap $gap s from $gap_start"
outages=$(TZ=UTC "$build/brindlemoor-report" --db "$db" --since "2023-07-14 14:00" --until "2023-07-14 15:00" --outages)
echo "$outages"
from=$(date -u -d "@${1%.*}" +%H:%M:%S)
to=$(date -u -d "@$(awk -v e="$2" 'BEGIN { printf "%d", e == int(e) ? e : int(e) + 1 }')" +%H:%M:%S)
minutes=$(awk -v s="$1" -v e="$2" 'BEGIN { printf "%.1f", (e - s) / 60 }')
echo "$outages" | grep -q "^2023-07-14 $from  2023-07-14 $to      1 *$minutes .*  no gateway$" ||
    fail "the report does not name the outage from $from to $to, $minutes minutes down, with no gateway"

echo "== an hour without ping on PATH"
stop_service
mkdir "$link_dir/no-ping"
ln -s /usr/bin/rm "$link_dir/no-ping/rm"
start_service "$(offset_to "2023-07-14 16:59:50")" "$link_dir/no-ping"
wait_for_row 17
stop_service
set -- $(row "r.losses, r.replies, d.failed_probes, d.down_s, d.no_reply_s, d.failed_s > 5" 17 | tr '|' ' ')
[ "$2" -eq 0 ] && [ "$3" -eq "$1" ] && [ "$1" -gt 0 ] || fail "$1 losses, $2 replies, $3 failed probes"
[ "$4" = 0.0 ] && [ "$5" = 0.0 ] && [ "$6" = 1 ] || fail "down $4 s, no reply $5 s, failed for more than 5 s: $6"
reason=$(row d.last_failure 17)
[ "$reason" = "sh: 1: ping: not found" ] || fail "the last failure is '$reason'"
# The records of 15:00 on, before the stop, went into the row of their own hour.
[ -n "$(row 1 16)" ] || fail "no row for 16:00"
echo "1 passed, 0 failed"
