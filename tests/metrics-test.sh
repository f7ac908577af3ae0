#!/bin/sh
# The report's metrics as Prometheus's own tools read them, Debian's, whatever else the host runs:
# promtool accepts them, and node_exporter's textfile collector serves every gauge with its value.
# It runs in a network namespace of its own, the exporter on its loopback.
#
#   tests/metrics-test.sh REPORT_COMMAND PID_FILE
#
# PID_FILE is the build's pid file, where the report looks for a running service.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"
enter_namespaces BRINDLEMOOR_SANDBOXED --net "$0" "$@"
ip link set lo up
report=$1
pid_file=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap '[ -n "${exporter-}" ] && kill "$exporter" 2>/dev/null; [ -n "${running-}" ] && kill "$running"; rm -f "$pid_file"; rm -rf "$work"' EXIT

# A day of rows with their distributions, and an hour so far of four replies and a loss, which a
# running service (a process of its name, in its pid file) is writing.
cp /bin/sleep "$work/brindlemoor"
"$work/brindlemoor" 60 > /dev/null 2>&1 &
running=$!
mkdir -p "$(dirname "$pid_file")"
echo "$running" > "$pid_file"
sqlite3 "$work/history.db" < "$source_dir/schema/hourly-report.sql"
sqlite3 "$work/history.db" < "$source_dir/docs/sample-history.sql"
printf '12.5\nLOSS\n14.5\n13.0\n15.0\n' > "$work/all-ping.log"
mkdir "$work/textfiles"
metrics=$work/textfiles/brindlemoor.prom
"$report" --db "$work/history.db" --sample-log "$work/all-ping.log" --format prometheus > "$metrics"

echo "== promtool check metrics"
/usr/bin/promtool check metrics < "$metrics" || fail "promtool found fault with the metrics"

echo "== node_exporter's textfile collector"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/prometheus-node-exporter --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$work/textfiles" --web.listen-address="127.0.0.1:$port" \
    > "$work/exporter.log" 2>&1 &
exporter=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/metrics" > "$work/served" && break; sleep 0.1; done
[ -s "$work/served" ] || { cat "$work/exporter.log" >&2; fail "node_exporter served nothing"; }
# What node_exporter serves of each gauge of the file: the same value.
count=0
while read -r name value; do
    case $name in "#"*) continue ;; esac
    served=$(grep -F "$name " "$work/served" | grep -v '^#' | head -n 1 | cut -d' ' -f2)
    awk -v a="$value" -v b="$served" 'BEGIN { exit !(b != "" && a + 0 == b + 0) }' ||
        fail "node_exporter serves $name as '$served', not $value"
    count=$((count + 1))
done < "$metrics"
for gauge in brindlemoor_hour_probes brindlemoor_current_hour_probes 'brindlemoor_hour_latency_seconds{stat="p99"}' \
             brindlemoor_hour_jitter_seconds; do
    grep -qF "$gauge " "$work/served" || fail "node_exporter does not serve $gauge"
done
grep -q '^brindlemoor_current_hour_probes 5$' "$work/served" || fail "the hour so far is not its five probes"
grep -q '^brindlemoor_service_up 1$' "$work/served" || fail "the running service is not up"
echo "$count samples served as the report wrote them"

kill "$exporter"
wait "$exporter" || true
exporter=
echo "1 passed, 0 failed"
