#!/bin/sh
# Soak test: runs the service of a test build for many cycles with a fast fake ping, across a top
# of the hour, and checks that its open descriptors, heap and stack do not grow past what they were
# after the first cycles (the first hourly row included), that it leaves no zombie child, and that
# every probe left exactly one record, in the sample log or in a stored row. With --valgrind the
# service runs under valgrind's memcheck, whose summaries, written as each process ends, must show
# no error and no leak.
#
#   tests/soak.sh BUILD_DIR [CYCLES] [--valgrind]
#
# The test run uses a few hundred cycles; a long soak, of about ten hours, is:
#   tests/soak.sh build/test 350000
set -eu
. "$(dirname "$0")/../scripts/lib.sh"

build=$(cd "$1" && pwd)
cycles=${2:-300}
[ "$cycles" -ge 150 ] || { echo "soak: at least 150 cycles" >&2; exit 2; }
valgrind=
[ "${3-}" = --valgrind ] && valgrind=1
status=$(setting BRINDLEMOOR_STATUS_FILE)
pid_file=$(setting BRINDLEMOOR_PID_FILE)
sample_log=$(setting BRINDLEMOOR_SAMPLE_LOG)
db=$(setting BRINDLEMOOR_DB_FILE)
faketime_library=$(setting FAKETIME_LIBRARY)
case "$(setting BRINDLEMOOR_PING_TARGET)" in
    127.*) ;;
    *) echo "soak: $build is no test build (its probe target is not on this host)" >&2; exit 2 ;;
esac

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap '[ -n "${pid-}" ] && kill -9 "$pid" 2>/dev/null; remove_faketime_files "$work/launcher"; rm -rf "$work"' EXIT

log_dir=$(dirname "$status")
db_dir=$(dirname "$db")
rm -rf "$log_dir" "$db_dir"
mkdir -p "$log_dir" "$db_dir" "$work/bin"
sqlite3 "$db" < "$(dirname "$0")/../schema/hourly-report.sql"
printf RUN > "$status"
fake_ping "$work/bin" <<PING
n=\$((\$(cat $work/calls 2>/dev/null || echo 0) + 1))
echo \$n > $work/calls.new && mv $work/calls.new $work/calls
echo "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=\$n.5 ms"
PING

calls() { cat "$work/calls" 2>/dev/null || echo 0; }
# What the service holds while it sleeps between two steps, not in the middle of one: the fewest
# of a few looks.
fewest() {
    least=
    for _ in 1 2 3 4 5; do
        n=$("$@")
        [ -z "$least" ] || [ "$n" -lt "$least" ] && least=$n
        sleep 0.03
    done
    echo "$least"
}
descriptors() { ls "/proc/$pid/fd" | wc -l; }
# Heap and stack: what a leak would grow. Pages of code come and go with the paths a cycle takes.
memory_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$pid/status"; }
zombies() { ps --ppid "$pid" -o stat= | grep -c '^Z' || true; }
# A cycle takes a little over 100 ms, under valgrind a little more: a minute to spare.
deadline=$(($(date +%s) + cycles / 2 + 60))
wait_for_calls() {
    while [ "$(calls)" -lt "$1" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "only $(calls) of $1 probes before the deadline"
        sleep 0.2
    done
}
gone() { [ ! -d "/proc/$1" ] || [ "$(ps -o stat= -p "$1")" = Z ]; }

command=$build/brindlemoor
report=$work/valgrind.log
if [ -n "$valgrind" ]; then
    # Descriptor 3, opened below: the launcher and the service write to one log, line by line
    # marked with their process ids. The shells of the probes leave valgrind when they start ping.
    command="valgrind --log-fd=3 --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all $command"
fi
# The first top of the hour comes after eight seconds, before the hundredth probe, however slowly
# a busy host starts the service (under valgrind, too); a network namespace of its own keeps every
# probe on this host.
sh -c 'echo $$ > "$1"; shift; exec "$@"' sh "$work/launcher" \
    env PATH="$work/bin:/usr/bin:/bin" TZ=Europe/Berlin LD_PRELOAD="$faketime_library" \
    FAKETIME="@2023-07-14 14:59:52" \
    unshare --net $(as_root_in_namespace) -- sh -c 'ip link set lo up && exec "$@"' sh $command 3> "$report" || [ $? -eq 2 ]
for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.1; done
pid=$(cat "$pid_file")

# Memory settles once the first row has been stored.
wait_for_calls 100
early_fds=$(fewest descriptors)
early_anon=$(fewest memory_kb RssAnon)
early_rss=$(fewest memory_kb VmRSS)
wait_for_calls "$cycles"
late_fds=$(fewest descriptors)
late_anon=$(fewest memory_kb RssAnon)
late_rss=$(fewest memory_kb VmRSS)
late_zombies=$(( $(zombies) + $(zombies) + $(zombies) ))
printf STOP > "$status"
for _ in $(seq 100); do gone "$pid" && break; sleep 0.1; done
gone "$pid" || fail "the service still runs 10 s after STOP"
pid_done=$pid
pid=

echo "cycles: $(calls); descriptors: $early_fds then $late_fds;" \
     "resident memory: $early_rss kB then $late_rss kB, of it heap and stack: $early_anon kB then $late_anon kB"
# A leak only grows them: a heap may hand a page back to the system.
[ "$late_fds" -le "$early_fds" ] || fail "open descriptors grew from $early_fds to $late_fds"
[ -n "$valgrind" ] || [ "$late_anon" -le "$early_anon" ] || fail "heap and stack grew from $early_anon to $late_anon kB"
[ "$late_zombies" -eq 0 ] || fail "zombie children of $pid_done"

rows=$(sqlite3 "$db" "SELECT count(*) FROM HourlyReport")
stored=$(sqlite3 "$db" "SELECT coalesce(sum(replies + losses), 0) FROM HourlyReport")
left=$(grep -c . "$sample_log" || true)
echo "rows: $rows holding $stored probes; sample log: $left records"
[ "$rows" -ge 1 ] || fail "no row stored at the top of the hour"
[ $((stored + left)) -eq "$(calls)" ] || fail "$(calls) probes, but $stored in rows and $left in the sample log"

if [ -n "$valgrind" ]; then
    clean="ERROR SUMMARY: 0 errors from 0 contexts"
    grep -q "^==$pid_done== $clean" "$report" || { cat "$report" >&2; fail "no clean summary from the service"; }
    summaries=$(grep -c "ERROR SUMMARY" "$report" || true)
    [ "$summaries" -eq 2 ] || { cat "$report" >&2; fail "$summaries summaries, not the launcher's and the service's"; }
    [ "$(grep -c "$clean" "$report")" -eq 2 ] || { cat "$report" >&2; fail "valgrind found errors or leaks"; }
    echo "valgrind: no error, no leak, in the launcher and the service"
fi
echo "1 passed, 0 failed"
