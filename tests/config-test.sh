#!/bin/sh
# The build refuses paths, probe targets and gateway ranges that would not stay plain words of the
# service's shell command lines, its unit and its source, naming the setting, and accepts every kind
# of target that ping takes.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# Configures a build with the -D options after the first two arguments, and checks that it was
# accepted or refused as expected, a refusal with the text that names why.
check() {
    expected=$1 named=$2
    shift 2
    rm -rf "$work/build"
    if cmake -S "$source_dir" -B "$work/build" "$@" > "$work/out" 2>&1; then result=accepted; else result=refused; fi
    if [ "$result" != "$expected" ] || { [ "$result" = refused ] && ! grep -q "$named" "$work/out"; }; then
        echo "FAIL: $* was $result, not $expected:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
}
while IFS='|' read -r expected setting value; do
    check "$expected" "$setting must be" "-D$setting=$value"
done <<'CASES'
refused|BRINDLEMOOR_SAMPLE_LOG|/var/log/brindle moor/all-ping.log
refused|BRINDLEMOOR_LAST_PING_FILE|/var/log/brindlemoor/last-ping.log;rm -rf /
refused|BRINDLEMOOR_DB_FILE|/srv/$(id)/brindlemoor.db
refused|BRINDLEMOOR_STATUS_FILE|/var/log/brindlemoor/status.log > /etc/passwd
refused|BRINDLEMOOR_PID_FILE|var/log/brindlemoor/pid.log
refused|BRINDLEMOOR_PID_FILE|-rf
refused|BRINDLEMOOR_SAMPLE_LOG|/var/log/brindlemoor/*.log
refused|BRINDLEMOOR_PING_TARGET|1.1.1.1; reboot
refused|BRINDLEMOOR_PING_TARGET|-f
refused|BRINDLEMOOR_PING_TARGET|256.1.1.1
refused|BRINDLEMOOR_PING_TARGET|1.2.3
refused|BRINDLEMOOR_PING_TARGET|dns quad9 net
refused|BRINDLEMOOR_PING_TARGET|-host.example
refused|BRINDLEMOOR_PING_TARGET|
refused|BRINDLEMOOR_PROBE_TIMES|/var/log/brindlemoor/times;reboot
refused|BRINDLEMOOR_PING_WAIT_S|0
refused|BRINDLEMOOR_PING_WAIT_S|1 -f
refused|BRINDLEMOOR_PING_WAIT_S|100
accepted|BRINDLEMOOR_PING_WAIT_S|2
refused|BRINDLEMOOR_OUTAGE_FILE|/var/log/brindlemoor/outage.log;reboot
refused|BRINDLEMOOR_GATEWAY_RANGES|
refused|BRINDLEMOOR_GATEWAY_RANGES|192.168.0.0
refused|BRINDLEMOOR_GATEWAY_RANGES|10.0.0.0/8 0.0.0.0/0
refused|BRINDLEMOOR_GATEWAY_RANGES|10.0.0.0/8";int x = {"
refused|BRINDLEMOOR_GATEWAY_RANGES|10.0.0.0/129
accepted|BRINDLEMOOR_GATEWAY_RANGES|192.168.0.0/16;fd00::/8
accepted|BRINDLEMOOR_SAMPLE_LOG|/var/log/brindle-moor_2/all+ping.log
accepted|BRINDLEMOOR_PING_TARGET|9.9.9.9
accepted|BRINDLEMOOR_PING_TARGET|2606:4700:4700::1111
accepted|BRINDLEMOOR_PING_TARGET|::1
accepted|BRINDLEMOOR_PING_TARGET|dns.quad9.net
CASES

# A test build probes this host, or test hosts of its own: no public address, no name outside .test.
for case in refused:9.9.9.9 refused:dns.quad9.net refused:test.example refused:2001:20::1 refused:2001:db8::1 \
    accepted:198.18.2.2 accepted:2001:2::2 accepted:2001:2:0:2::2 accepted:target.test; do
    check "${case%%:*}" "BRINDLEMOOR_TESTS needs" -DBRINDLEMOOR_TESTS=ON "-DBRINDLEMOOR_PING_TARGET=${case#*:}"
done

[ "$failures" -eq 0 ] || exit 1
echo "1 passed, 0 failed"
