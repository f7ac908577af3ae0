#!/bin/sh
# The installed service under a real systemd: the run command's systemd branch, a row at the top
# of the hour, what the journal says, stop, start, a crash, a restart after a failure, twenty
# starts that systemd finds ready, a link planted by the service's user that root must not
# follow, a reboot, one onto a database's file system that mounts only when wanted, and the
# exposure of the sandbox. It boots a throwaway container (tests/systemd-container.sh) whose only
# network is its loopback, where the run command builds the service with the production paths
# and a loopback target.
#
#   tests/systemd-test.sh FAKETIME_LIBRARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib.sh"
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
# A place of the test's own in the container, wherever this tree was cloned.
tree=$(mktemp -d "$root/opt/brindlemoor-source.XXXXXX")
tar -C "$(dirname "$here")" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
tree=${tree#"$root"}

# The service's clock, and not ping's, starts where a step says: far from the top of the hour
# unless a step needs it.
pin_clock() { container_pin_clock "$faketime_library" /usr/local/sbin/brindlemoor "$1"; }
mid_hour="2023-07-14 10:20:00"
pin_clock "$mid_hour"

log_dir=/var/log/brindlemoor
db=/srv/brindlemoor/brindlemoor.db
main_pid() { inside systemctl show --property MainPID --value brindlemoor; }
check_active() { [ "$(inside systemctl is-active brindlemoor)" = active ]; }
records() { grep -c . "$root$log_dir/all-ping.log" 2>/dev/null || echo 0; }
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
said() { journal_since "$cursor" | grep -qE "$1"; }

container_boot

echo "== the run command's systemd branch"
inside "$tree/scripts/run.sh" -DBRINDLEMOOR_PING_TARGET=127.0.0.1 || fail "the run command failed"
[ "$(inside systemctl is-enabled brindlemoor)" = enabled ] || fail "the service is not enabled"
check_running "after the run command"
bad=$(grep -Evx '[0-9]+(\.[0-9]+)?' "$root$log_dir/all-ping.log" || true)
[ -z "$bad" ] || fail "records that are no round-trip time: $bad"
inside setpriv --reuid=nobody --regid=nogroup --clear-groups -- brindlemoor-report --format csv > /dev/null ||
    fail "another user cannot read the report"
journal=$(inside journalctl --unit brindlemoor --no-pager --output cat)
for line in "starting, version 1.0: probing 127.0.0.1 with \"ping -c 1\"" \
            "made the tables of $db, layout 6"; do
    echo "$journal" | grep -qF "$line" || fail "the journal does not say: $line"
done

echo "== the run command again, by a user with sudo, without D-Bus, with another option: the new build runs"
# systemctl reaches systemd over D-Bus but for root, who has its private socket. Until the step
# ends: logind, and the reboot below, want D-Bus.
inside systemctl mask --runtime --now --quiet dbus.socket dbus.service 2> /dev/null || true
# Debian has a group operator: the user is someone's.
inside useradd --create-home --shell /bin/sh carol
echo 'carol ALL=(ALL) NOPASSWD: ALL' > "$root/etc/sudoers.d/carol"
chmod 0440 "$root/etc/sudoers.d/carol"
inside chown -R carol: "$tree"
before=$(main_pid)
cursor=$(journal_cursor)
inside runuser -u carol -- "$tree/scripts/run.sh" -DBRINDLEMOOR_PING_TARGET=127.0.0.1 \
    -DBRINDLEMOOR_PAUSE_US=150000 > "$container_work/run-as-carol.log" 2>&1 ||
    { cat "$container_work/run-as-carol.log" >&2; fail "the run command failed for a user with sudo"; }
grep -q "restarted it on the new one" "$container_work/run-as-carol.log" ||
    fail "the run command did not restart the service: $(tail -3 "$container_work/run-as-carol.log")"
check_running "after the run command by a user with sudo"
[ "$(main_pid)" != "$before" ] || fail "the service runs in the process of the old build"
case $(inside readlink "/proc/$(main_pid)/exe") in *deleted*) fail "the process runs a binary that is gone" ;; esac
said "a pause of 150000 us after each probe" || fail "the new build does not run: $(journal_since "$cursor")"
inside systemctl unmask --runtime --quiet dbus.socket dbus.service
inside systemctl start dbus.socket

echo "== the exposure of its sandbox, and of the metrics' timer"
for unit in brindlemoor brindlemoor-metrics; do
    inside systemd-analyze security --no-pager "$unit" | grep -v '^✓'
    exposure=$(inside systemd-analyze security --no-pager "$unit" |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.5) }' || fail "$unit: exposure $exposure, above 1.5"
done

echo "== the metrics for node_exporter, written whole by the service's user and linked in"
[ "$(inside systemctl is-enabled brindlemoor-metrics.timer)" = enabled ] || fail "the metrics' timer is not enabled"
inside systemctl start brindlemoor-metrics.service || fail "the metrics could not be written"
textfile=/var/lib/prometheus/node-exporter/brindlemoor.prom
metrics=/srv/brindlemoor/metrics/brindlemoor.prom
[ "$(inside readlink "$textfile")" = "$metrics" ] || fail "no link in the textfile directory"
[ "$(inside stat -c '%U %a' "$metrics")" = "brindlemoor 644" ] || fail "the metrics are $(inside stat -c '%U %a' "$metrics")"
grep -q '^brindlemoor_service_up 1$' "$root$metrics" || fail "the metrics do not see the service"
# Its one directory is all it may write: the database is read-only to it.
writable=$(inside systemctl show -P ReadWritePaths brindlemoor-metrics.service)
[ "$writable" = /srv/brindlemoor/metrics ] || fail "the metrics' unit may write $writable"
# Where no node_exporter is, the timer stays off, and its service writes nothing.
inside rm -r /var/lib/prometheus/node-exporter
written=$(stat -c "%i %Y" "$root$metrics")
inside systemctl restart brindlemoor-metrics.timer
[ "$(inside systemctl is-active brindlemoor-metrics.timer)" = inactive ] || fail "the timer runs without node_exporter"
inside systemctl start brindlemoor-metrics.service
[ "$(inside systemctl show -P ConditionResult brindlemoor-metrics.service)" = no ] &&
    [ "$(stat -c "%i %Y" "$root$metrics")" = "$written" ] || fail "the metrics were written without node_exporter"

echo "== a row at the top of the hour"
pin_clock "2023-07-14 14:59:57"
cursor=$(journal_cursor)
inside systemctl restart brindlemoor
row() { inside sqlite3 "$db" "SELECT report_date, report_hour FROM HourlyReport WHERE report_hour = 15"; }
has_row() { [ -n "$(row)" ]; }
wait_until 15 has_row || fail "no row at 15:00"
[ "$(row)" = "2023-7-14|15" ] || fail "the row is $(row)"
wait_until 5 said "stored the row of 2023-7-14 15:00: [0-9]+ replies, 0 lost probes and 0 failed probes, 0.0 % lost, 0.0 s down" ||
    fail "the journal does not tell the hour's row"
pin_clock "$mid_hour"
inside systemctl restart brindlemoor

echo "== probes that fail, once told as they begin and once as they end"
cursor=$(journal_cursor)
inside chmod 0 /usr/bin/ping
wait_until 10 said "probes fail: sh: 1: ping: Permission denied" || fail "no line as probes fail"
inside chmod 0755 /usr/bin/ping
wait_until 10 said "probes work again, after [0-9]+ that failed" || fail "no line as probes work again"
[ "$(journal_since "$cursor" | grep -c "probes fail")" -eq 1 ] || fail "more than one line for a run of failed probes"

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
echo "$journal" | grep -qF "stopping: the control file $log_dir/status.log says STOP" || fail "no reason for the stop"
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

echo "== a database it cannot use: a failure, and systemd restarts it"
cursor=$(journal_cursor)
restarts=$(inside systemctl show --property NRestarts --value brindlemoor)
inside systemctl stop brindlemoor
inside sh -c "head -c 8192 /dev/zero | tr '\\0' x > $db"
inside systemctl start brindlemoor || true
wait_until 15 said "stopping: cannot read $db: file is not a database" || fail "no line for the failure"
failed_restart() { [ "$(inside systemctl show --property NRestarts --value brindlemoor)" -gt "$restarts" ]; }
wait_until 15 failed_restart || fail "systemd did not restart it after the failure"
journal_since "$cursor" | grep -qF "brindlemoor: cannot read $db: file is not a database" ||
    fail "the launcher did not say why"
inside rm "$db"
wait_until 15 check_active || fail "it did not run again once the database was gone"
check_running "after the failure"

echo "== twenty starts that systemd finds ready"
cursor=$(journal_cursor)
# Faster than systemd's limit on starts allows, which each round resets.
for _ in $(seq 10); do
    inside systemctl reset-failed brindlemoor
    inside systemctl restart brindlemoor
    inside systemctl stop brindlemoor
    inside systemctl start brindlemoor
done
! journal_since "$cursor" | grep -E "Failed to parse PID|Can't open PID file" || fail "systemd did not find the pid file"
check_running "after twenty starts"

echo "== a link the service's user plants, which root must not follow"
printf 'root alone\n' > "$root/root/victim"
chmod 0600 "$root/root/victim"
inside setpriv --reuid=brindlemoor --regid=brindlemoor --clear-groups -- \
    sh -c "ln -s /root/victim $log_dir/planted && ln -s /root/victim /srv/brindlemoor/planted"
inside systemctl restart brindlemoor
inside systemd-tmpfiles --create
check_running "with the links planted"
[ "$(stat -c '%U %a' "$root/root/victim")" = "root 600" ] && [ "$(cat "$root/root/victim")" = "root alone" ] ||
    fail "root followed the planted link: $(stat -c '%U %a' "$root/root/victim")"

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

echo "== a reboot with the database on a file system of its own, which nothing else mounts"
# As a disk that mounts late would be: the service waits for it, and writes nothing below its
# mount point.
echo "tmpfs /srv/brindlemoor tmpfs noauto,mode=0755,uid=$(inside id -u brindlemoor),gid=$(inside id -g brindlemoor) 0 0" \
    >> "$root/etc/fstab"
inside systemctl stop brindlemoor
container_reboot
check_running "after the reboot with the database's own file system"
[ "$(inside findmnt --noheadings --output FSTYPE --target $db)" = tmpfs ] ||
    fail "the database is not on its own file system: $(inside findmnt --noheadings --target $db)"
echo "1 passed, 0 failed"
