#!/bin/sh
# The README's run command as a user runs it: twice, then again after a stop, and the tree it
# installs. It runs in mounts and a network namespace of its own: the install, the directories
# and the database land on empty file systems over /usr/local, /var/log and /srv that vanish
# with the test, and a fake ping first on PATH answers, so the production target is never probed.
#
# The service runs on the real clock, as it would for its users: nothing here depends on whether
# its hour gate fires while the test runs.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$source_dir/scripts/lib.sh"
enter_namespaces BRINDLEMOOR_SANDBOXED "--mount --net --fork $(as_root_in_namespace)" "$0" "$@"

mount --make-rprivate /
ip link set lo up
# A source tree below one of the directories hidden next stays in reach through a bind mount.
case "$source_dir/" in
    /usr/local/* | /var/log/* | /srv/*)
        reach=$(mktemp -d)
        mount --bind "$source_dir" "$reach"
        source_dir=$reach
        ;;
esac
for dir in /usr/local /var/log /srv; do mount -t tmpfs tmpfs "$dir"; done
# Without systemd running here, the run command starts the service directly.
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
# The service's user is made in a copy of /etc that vanishes with the test.
etc_changes=$(mktemp -d)
mount -t tmpfs tmpfs "$etc_changes"
mkdir "$etc_changes/upper" "$etc_changes/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$etc_changes/upper,workdir=$etc_changes/work" /etc

# Where the service's user can run it.
fake_bin=$(mktemp -d)
chmod 0755 "$fake_bin"
echo 'echo "64 bytes from 1.1.1.1: icmp_seq=1 ttl=58 time=12.3 ms"' | fake_ping "$fake_bin"
PATH="$fake_bin:$PATH"

binary=/usr/local/sbin/brindlemoor
status=/var/log/brindlemoor/status.log
sample_log=/var/log/brindlemoor/all-ping.log

fail() { echo "FAIL: $*" >&2; exit 1; }
gone() { [ ! -d "/proc/$1" ] || [ "$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
# The service processes of this install alone: its binary, in this test's own mounts.
running() {
    for p in $(pgrep -x brindlemoor); do
        [ "$(readlink "/proc/$p/exe")" = "$binary" ] && [ "$(readlink "/proc/$p/ns/mnt")" = "$(readlink /proc/self/ns/mnt)" ] &&
            ! gone "$p" && echo "$p"
    done
    true
}
stop_service() {
    printf STOP > "$status"
    for _ in $(seq 100); do gone "$1" && return 0; sleep 0.1; done
    fail "the service did not stop"
}
dest=$(mktemp -d)
cleanup() {
    for p in $(running) ${stale-}; do kill -9 "$p"; done
    rm -rf "$fake_bin" "$dest"
    for dir in "$etc_changes" ${reach-}; do remove_mount_point "$dir"; done
}
trap cleanup EXIT

# Under a hardened host's umask: what the install makes must still be readable, and the service's
# to run.
run() { (umask 077 && "$source_dir/scripts/run.sh") 2>&1 || fail "the run command failed"; }

echo "== first run, over an older install's files of root's and a stale pid file"
mkdir -p /var/log/brindlemoor /srv/brindlemoor
echo 12.3 > "$sample_log"
sqlite3 /srv/brindlemoor/brindlemoor.db < "$source_dir/schema/hourly-report.sql"
sleep 600 &
stale=$!
printf %s "$stale" > /var/log/brindlemoor/pid.log
run
id brindlemoor > /dev/null || fail "no user brindlemoor"
first=$(cat /var/log/brindlemoor/pid.log)
[ "$(running)" = "$first" ] || fail "expected one service process, found: $(running)"
kill "$stale"
stale=

echo "== second run, while it runs"
out=$(run)
echo "$out"
echo "$out" | grep -q "already running" || fail "the second run did not see the running service"
[ "$(running)" = "$first" ] || fail "a second copy started: $(running)"

# Three records, each the fake ping's answer, in the log as it stands: at the top of the hour the
# service sums it up and begins it anew.
answered() {
    [ "$(grep -c . "$sample_log" 2>/dev/null)" -ge 3 ] && [ "$(sort -u "$sample_log" 2>/dev/null)" = 12.3 ] &&
        [ "$(stat -c %U "$sample_log" 2>/dev/null)" = brindlemoor ]
}
for _ in $(seq 50); do answered && break; sleep 0.1; done
answered || fail "the fake ping did not answer every probe, or the log is not the service's: $(ls -l "$sample_log")"

echo "== the service's user, capability and session"
proc_status() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$first/status"; }
[ "$(proc_status Uid | cut -f1)" = "$(id -u brindlemoor)" ] || fail "it runs as user $(proc_status Uid)"
[ "$(proc_status Gid | cut -f1)" = "$(id -g brindlemoor)" ] || fail "it runs as group $(proc_status Gid)"
# CAP_NET_RAW, number 13, and nothing else, for good.
for set in CapAmb CapPrm CapEff CapBnd; do
    [ "$(proc_status $set)" = 0000000000002000 ] || fail "$set is $(proc_status $set), not CAP_NET_RAW alone"
done
[ "$(proc_status NoNewPrivs)" = 1 ] || fail "it may gain privileges"
[ "$(ps -o sid= -p "$first")" != "$(ps -o sid= -p $$)" ] || fail "it shares the session of its launcher's shell"
for file in "$status" /var/log/brindlemoor/pid.log /var/log/brindlemoor/last-ping.log /srv/brindlemoor/brindlemoor.db; do
    [ "$(stat -c %U "$file")" = brindlemoor ] || fail "$file belongs to $(stat -c %U "$file")"
done
nobody_report=$(setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    /usr/local/bin/brindlemoor-report --format csv 2>&1) || fail "another user cannot read the report: $nobody_report"

echo "== installed tree"
for entry in "755 brindlemoor /var/log/brindlemoor" "755 brindlemoor /srv/brindlemoor" \
             "755 root /usr/local/sbin" "755 root /usr/local/libexec/brindlemoor" \
             "755 root /usr/local/share/brindlemoor" "755 root /usr/local/lib/systemd/system" \
             "755 root $binary" "755 root /usr/local/libexec/brindlemoor/prepare" \
             "755 root /usr/local/libexec/brindlemoor/link-metrics" \
             "755 root /usr/local/bin/brindlemoor-report" \
             "644 root /usr/local/share/brindlemoor/hourly-report.sql" \
             "644 root /usr/local/lib/systemd/system/brindlemoor.service" \
             "644 root /usr/local/lib/tmpfiles.d/brindlemoor.conf" \
             "644 root /usr/local/lib/sysusers.d/brindlemoor.conf"; do
    path=${entry#* * }
    [ "$(stat -c '%a %U' "$path")" = "${entry% *}" ] || fail "$path is $(stat -c '%a %U' "$path"), not ${entry% *}"
done
tables=$(sqlite3 /srv/brindlemoor/brindlemoor.db .tables | xargs)
[ "$tables" = "HourlyDistribution HourlyReport Outage" ] || fail "the database's tables are: $tables"
verify=$(systemd-analyze verify /usr/local/lib/systemd/system/brindlemoor.service 2>&1) || fail "verify: $verify"
[ -z "$verify" ] || fail "verify: $verify"

echo "== stop, then run again with the STOP still in the control file"
stop_service "$first"
run
second=$(cat /var/log/brindlemoor/pid.log)
[ "$second" != "$first" ] && [ "$(running)" = "$second" ] || fail "the service did not start again"
[ "$(cat "$status")" = RUN ] || fail "the control file holds $(cat "$status")"

echo "== run again over a service of another build: it is restarted on this one"
# Another build's binary, in place of the running one's, as an upgrade finds it.
cp "$binary" "$binary.older" && printf '\0' >> "$binary.older" && mv "$binary.older" "$binary"
out=$(run)
echo "$out"
echo "$out" | grep -q "running an older build" || fail "the run command did not say it restarted the service"
third=$(cat /var/log/brindlemoor/pid.log)
gone "$second" && [ "$third" != "$second" ] && [ "$(running)" = "$third" ] || fail "the service was not restarted"
echo "$out" | grep -qF "stop it with: runuser -u brindlemoor -- sh -c 'printf STOP > $status'" ||
    fail "the stop command, as root, is not the service user's"
stop_service "$third"

echo "== install into a DESTDIR"
DESTDIR="$dest" cmake --install "$source_dir/build/release" > /dev/null
listing=$(cd "$dest" && find . -type f -printf '%m %p\n' | sort)
expected="644 ./usr/local/lib/systemd/system/brindlemoor-metrics.service
644 ./usr/local/lib/systemd/system/brindlemoor-metrics.timer
644 ./usr/local/lib/systemd/system/brindlemoor.service
644 ./usr/local/lib/sysusers.d/brindlemoor.conf
644 ./usr/local/lib/tmpfiles.d/brindlemoor.conf
644 ./usr/local/share/brindlemoor/hourly-report.sql
644 ./usr/local/share/man/man1/brindlemoor-report.1
644 ./usr/local/share/man/man8/brindlemoor.8
755 ./usr/local/bin/brindlemoor-report
755 ./usr/local/libexec/brindlemoor/link-metrics
755 ./usr/local/libexec/brindlemoor/prepare
755 ./usr/local/sbin/brindlemoor"
[ "$listing" = "$expected" ] || fail "DESTDIR holds:
$listing"
echo "1 passed, 0 failed"
