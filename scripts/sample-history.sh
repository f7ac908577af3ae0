#!/bin/sh
# Makes docs/sample-history.sql, the day of rows that the README's samples show, with the service
# itself: a build of its own runs a day, from 2024-03-04 12:00 to 2024-03-05 12:00 (UTC), on a
# clock a hundred times as fast, in a network namespace of its own whose only route to the target,
# 198.18.9.2, leads through a gateway, 198.18.8.254, on a link to no one. A fake ping plays the
# line and the gateway: replies of some 14 ms, slower in the evening, a probe in 300 lost, and
# four outages, one for each place the line breaks (mixed, beyond the gateway, at it, and no
# route, the route gone for a minute and a half). It runs for some fifteen minutes; its hours hold fewer
# probes than a real line's, as each probe of the fast clock takes as long as one of the real one.
#
#   scripts/sample-history.sh
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=build/sample
target=198.18.9.2
gateway=198.18.8.254

if [ "${BRINDLEMOOR_SAMPLE_NAMESPACES-}" != 1 ]; then
    ./scripts/install-deps.sh --test
    cmake -S . -B "$build" -DBRINDLEMOOR_TESTS=ON -DBRINDLEMOOR_PING_TARGET="$target" \
        -DBRINDLEMOOR_GATEWAY_RANGES=198.18.8.0/24 > /dev/null
    cmake --build "$build" --target brindlemoor -j "$(nproc)" > /dev/null
fi
enter_namespaces BRINDLEMOOR_SAMPLE_NAMESPACES "--net --mount --propagation private" "$0" "$@"

status=$(setting BRINDLEMOOR_STATUS_FILE)
pid_file=$(setting BRINDLEMOOR_PID_FILE)
db=$(setting BRINDLEMOOR_DB_FILE)
probe_times=$(setting BRINDLEMOOR_PROBE_TIMES)
faketime_library=$(setting FAKETIME_LIBRARY)
work=$(mktemp -d)
cleanup() {
    if [ -s "$pid_file" ]; then kill -KILL "$(cat "$pid_file")" 2>/dev/null || true; fi
    remove_faketime_files "$work/launcher"
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip link add sample0 type veth peer name sample1
ip link set sample1 up
ip link set sample0 up
ip addr add 198.18.8.1/24 dev sample0
ip route add default via "$gateway"

# The line and its gateway, by the service's clock, which the start of the latest probe in its
# probe times tells; on the real clock, a hundredth of the service's, its waits. A reply's
# round-trip time comes from a call count, scrambled.
day=1709510400  # 2024-03-04 00:00 UTC
fake_ping "$work" <<PING
unset LD_PRELOAD
for address; do :; done
n=0 s=43200
[ ! -f "$work/calls" ] || read -r n < "$work/calls"
n=\$((n + 1))
echo "\$n" > "$work/calls"
# A new hour's first probe has no time before it: the one before, of the hour before.
latest=\$(tail -n 1 "$probe_times" 2> /dev/null || true)
if [ -n "\$latest" ]; then s=\$(( \${latest%% *} / 1000 - $day )); elif [ -f "$work/time" ]; then read -r s < "$work/time"; fi
echo "\$s" > "$work/time"
r=\$(( (n * 1103515245 + 12345) % 2147483648 ))
between() { [ "\$s" -ge "\$1" ] && [ "\$s" -lt "\$2" ]; }
no_reply() { sleep "\$1"; echo "PING \$address"; exit 1; }  # ping's wait, on the real clock
reply() { printf 'PING %s\n64 bytes from %s: icmp_seq=1 ttl=60 time=%d.%02d ms\n' "\$address" "\$address" \$((\$1 / 100)) \$((\$1 % 100)); exit 0; }
if [ "\$address" = $gateway ]; then
    # At the gateway from 05:10 to 05:12:30; answering every other time from 14:30 to 14:31.
    if between 105000 105150 || { between 52200 52260 && [ \$((s / 10 % 2)) -eq 0 ]; }; then no_reply 0.01; fi
    reply \$((40 + r % 60))
fi
# No route from 09:20 to 09:21:30 on 5 March: the link's route is gone, and ping says so.
if between 120000 120090; then
    [ -e "$work/no-route" ] || ip route del default
    : > "$work/no-route"
    echo 'ping: connect: Network is unreachable' >&2
    exit 2
fi
if [ -e "$work/no-route" ]; then
    ip route add default via $gateway
    rm "$work/no-route"
fi
# Outages: mixed at 14:30 on 4 March, beyond the gateway from 01:40 to 01:43 on 5 March, at it
# from 05:10 to 05:12:30.
if between 52200 52260 || between 92400 92580 || between 105000 105150; then no_reply 0.1; fi
[ \$((r % 300)) -ne 7 ] || no_reply 0.1
# The evening, 18:00 to 22:00, is slower, and more often so.
if between 64800 79200; then
    [ \$((r % 60)) -ne 3 ] || reply \$((12000 + r % 9000))
    reply \$((1500 + r % 800))
fi
[ \$((r % 500)) -ne 5 ] || reply \$((11000 + r % 8000))
reply \$((1350 + r % 300))
PING

rm -rf "$(dirname "$status")" "$(dirname "$db")"
mkdir -p "$(dirname "$status")" "$(dirname "$db")"
printf RUN > "$status"
# A shell that loads libfaketime first and becomes the launcher keeps its shared clock alive.
env PATH="$work:/usr/sbin:/usr/bin:/sbin:/bin" TZ=UTC LD_PRELOAD="$faketime_library" \
    FAKETIME="@2024-03-04 12:00:30 x100" NO_FAKE_STAT=1 /bin/sh -c 'echo $$ > "$1"; exec "$0"' "$build/brindlemoor" \
    "$work/launcher" || [ $? -eq 2 ]
for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.1; done
# Until the row of 12:00 on 5 March is stored.
rows() { sqlite3 -cmd ".timeout 5000" "$db" "SELECT count(*) FROM HourlyReport WHERE $1"; }
while [ "$(rows "report_date = '2024-3-5' AND report_hour = 12")" -eq 0 ]; do sleep 5; done
printf STOP > "$status"
for _ in $(seq 100); do [ -d "/proc/$(cat "$pid_file")" ] || break; sleep 0.1; done

{
    echo "-- A day of rows as brindlemoor stored them, for the README's samples: a run of the service"
    echo "-- itself from 2024-03-04 12:00 to 2024-03-05 12:00 (UTC) on a fast clock, a fake line and"
    echo "-- gateway behind it (scripts/sample-history.sh makes it); scripts/readme-samples.sh reads it."
    for table in HourlyReport HourlyDistribution Outage; do
        sqlite3 -cmd ".mode insert $table" "$db" "SELECT * FROM $table ORDER BY rowid"
    done
} > docs/sample-history.sql
echo "docs/sample-history.sql: $(rows 1) rows, $(sqlite3 "$db" "SELECT count(*) FROM Outage") outages"
