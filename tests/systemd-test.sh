#!/bin/sh
# The installed service under a real systemd: the run command's systemd branch, a row at the top
# of the hour, stop, start, a crash, a reboot, and the exposure of the sandbox. It boots a
# throwaway container (tests/systemd-container.sh) whose only network is its loopback, where the
# run command builds the service with the production paths and a loopback target.
#
#   tests/systemd-test.sh FAKETIME_LIBRARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/systemd-container.sh"
container_enter "$0" "$@"
faketime_library=$1

fail() {
    echo "FAIL: $*" >&2
    # What the service's journal says, while the container still runs.
    inside journalctl --unit brindlemoor --no-pager --lines 30 >&2 || true
    exit 1
}
trap container_destroy EXIT

container_create
mkdir "$root/root/brindlemoor"
tar -C "$(dirname "$here")" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/root/brindlemoor" -xf -

# The service's clock, and not ping's, starts where a step says: far from the top of the hour
# unless a step needs it.
pin_clock() {
    mkdir -p "$root/etc/systemd/system/brindlemoor.service.d"
    cat > "$root/etc/systemd/system/brindlemoor.service.d/clock.conf" <<DROPIN
[Service]
Environment=LD_PRELOAD=$faketime_library "FAKETIME=@$1" FAKETIME_SKIP_CMDS=ping
DROPIN
    if [ -n "${container_init-}" ]; then inside systemctl daemon-reload; fi
}
mid_hour="2023-07-14 10:20:00"
pin_clock "$mid_hour"

log_dir=/var/log/brindlemoor
db=/srv/brindlemoor/brindlemoor.db
main_pid() { inside systemctl show --property MainPID --value brindlemoor; }
records() { grep -c . "$root$log_dir/all-ping.log" 2>/dev/null || echo 0; }
wait_until() {  # seconds, then a command
    limit=$1
    shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}
has_records() { [ "$(records)" -ge "$1" ]; }
# Active, with the process in the pid file as its main process, and probing.
check_running() {
    [ "$(inside systemctl is-active brindlemoor)" = active ] || fail "$1: the service is not active"
    pid=$(main_pid)
    [ "$pid" != 0 ] && [ "$(cat "$root$log_dir/pid.log")" = "$pid" ] ||
        fail "$1: main process $pid, pid file $(cat "$root$log_dir/pid.log")"
    seen=$(records)
    wait_until 10 has_records $((seen + 3)) || fail "$1: no probes"
}
journal_cursor() { inside journalctl --unit brindlemoor --lines 0 --show-cursor --quiet | sed -n 's/^-- cursor: //p'; }
journal_since() { inside journalctl --unit brindlemoor --no-pager --output cat --after-cursor "$1"; }

container_boot

echo "== the run command's systemd branch"
inside /root/brindlemoor/scripts/run.sh -DBRINDLEMOOR_PING_TARGET=127.0.0.1 || fail "the run command failed"
[ "$(inside systemctl is-enabled brindlemoor)" = enabled ] || fail "the service is not enabled"
check_running "after the run command"
bad=$(grep -Evx '[0-9]+(\.[0-9]+)?' "$root$log_dir/all-ping.log" || true)
[ -z "$bad" ] || fail "records that are no round-trip time: $bad"
inside setpriv --reuid=nobody --regid=nogroup --clear-groups -- brindlemoor-report --format csv > /dev/null ||
    fail "another user cannot read the report"

echo "== the exposure of its sandbox"
inside systemd-analyze security --no-pager brindlemoor | grep -v '^✓'
exposure=$(inside systemd-analyze security --no-pager brindlemoor | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure $exposure, above 2.0"

echo "== a row at the top of the hour"
pin_clock "2023-07-14 14:59:57"
inside systemctl restart brindlemoor
row() { inside sqlite3 "$db" "SELECT report_date, report_hour FROM HourlyReport WHERE report_hour = 15"; }
has_row() { [ -n "$(row)" ]; }
wait_until 15 has_row || fail "no row at 15:00"
[ "$(row)" = "2023-7-14|15" ] || fail "the row is $(row)"
pin_clock "$mid_hour"
inside systemctl restart brindlemoor

echo "== stop"
cursor=$(journal_cursor)
started=$(date +%s%N)
inside systemctl stop brindlemoor
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
[ "$elapsed_ms" -lt 3000 ] || fail "the stop took $elapsed_ms ms"
[ "$(inside systemctl is-active brindlemoor)" = inactive ] || fail "the service is $(inside systemctl is-active brindlemoor)"
journal=$(journal_since "$cursor")
echo "$journal"
echo "$journal" | grep -q "Deactivated successfully" || fail "no clean end in the journal"
! echo "$journal" | grep -Eiq 'fail|error|code=' || fail "a failure in the journal"
[ ! -e "$root$log_dir/pid.log" ] || fail "the pid file is left behind"

echo "== start after a stop"
inside systemctl start brindlemoor
check_running "after a start"

echo "== a crash is followed by a restart"
crashed=$(main_pid)
inside kill -KILL "$crashed"
restarted() { [ "$(inside systemctl is-active brindlemoor)" = active ] && [ "$(main_pid)" != "$crashed" ]; }
wait_until 15 restarted || fail "no restart after the crash of $crashed"
check_running "after the restart"

echo "== a reboot with the directories missing"
inside systemctl stop brindlemoor
inside rm -rf "$log_dir" /srv/brindlemoor
container_reboot
check_running "after the reboot"
# Made at boot, before the service began to start, whose preparation would make them too.
activated=$(date -d "$(inside systemctl show --timestamp=us+utc --property InactiveExitTimestamp --value \
    brindlemoor)" +%s.%N)
for dir in "$log_dir" /srv/brindlemoor; do
    [ "$(inside stat -c '%a %U %G' "$dir")" = "755 brindlemoor brindlemoor" ] ||
        fail "$dir is $(inside stat -c '%a %U %G' "$dir")"
    awk -v made="$(inside stat -c %.9W "$dir")" -v activated="$activated" 'BEGIN { exit !(made < activated) }' ||
        fail "$dir was not made at boot"
done
echo "1 passed, 0 failed"
