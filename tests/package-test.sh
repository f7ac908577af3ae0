#!/bin/sh
# The Debian package's life cycle under a real systemd: built with dpkg-buildpackage and checked
# by lintian on this host, then, in a throwaway container (tests/systemd-container.sh), installed
# with apt-get, upgraded by a newer build, removed and purged. The package is built to probe
# 127.0.0.1, the container's own loopback.
#
#   tests/package-test.sh FAKETIME_LIBRARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/systemd-container.sh"
container_enter "$0" "$@"
faketime_library=$1

fail() {
    echo "FAIL: $*" >&2
    inside journalctl --unit brindlemoor --no-pager --lines 30 >&2 || true
    tail -n 3 "$root/var/log/brindlemoor/"all-ping*.log >&2 || true
    exit 1
}
trap container_destroy EXIT

container_create
packages=$(mktemp -d "$root/opt/brindlemoor-packages.XXXXXX")
source_tree=$packages/brindlemoor
mkdir "$source_tree"
tar -C "$(dirname "$here")" --exclude=./build --exclude=./.git -cf - . | tar -C "$source_tree" -xf -

build_package() {
    (cd "$source_tree" &&
        BRINDLEMOOR_PING_TARGET=127.0.0.1 DEB_BUILD_OPTIONS="parallel=$(nproc)" \
            dpkg-buildpackage -us -uc -b > "$packages/build-$1.log" 2>&1) ||
        { tail -30 "$packages/build-$1.log" >&2; fail "dpkg-buildpackage failed for $1"; }
}

echo "== the package builds, and lintian finds no error or warning"
build_package 1.0
chmod 0755 "$packages"
lintian_output=$(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent \
    lintian "$packages/brindlemoor_1.0_amd64.changes" 2>&1) || true
echo "$lintian_output"
! echo "$lintian_output" | grep -E '^[EW]: ' || fail "lintian has errors or warnings"
# A newer build of the same code, as an upgrade brings.
{
    printf 'brindlemoor (1.0+upgrade1) unstable; urgency=medium\n\n  * A newer build, for the upgrade test.\n\n'
    printf ' -- %s  %s\n\n' "$(sed -n 's/^Maintainer: //p' "$source_tree/debian/control")" "$(date -R)"
    cat "$source_tree/debian/changelog"
} > "$packages/changelog" && mv "$packages/changelog" "$source_tree/debian/changelog"
build_package 1.0+upgrade1
packages=${packages#"$root"}

log_dir=/var/log/brindlemoor
db=/var/lib/brindlemoor/brindlemoor.db
main_pid() { inside systemctl show --property MainPID --value brindlemoor; }
rows() { inside sqlite3 "$db" "SELECT * FROM HourlyReport ORDER BY rowid" 2>/dev/null; }
has_rows() { [ -n "$(rows)" ]; }
running_as_user() {
    pid=$(main_pid)
    [ "$(inside systemctl is-active brindlemoor)" = active ] && [ "$pid" != 0 ] &&
        [ "$(inside ps -o user= -p "$pid")" = brindlemoor ]
}
apt_get() {
    inside sh -c 'cd "$0" && DEBIAN_FRONTEND=noninteractive apt-get -q -y "$@"' "$packages" "$@" \
        > "$container_work/apt.log" 2>&1 || { cat "$container_work/apt.log" >&2; return 1; }
}
# What a package may leave in the file system, as piuparts compares it: dpkg's and apt's own
# records and those of PackageKit, which apt tells of every change, caches, the system's own logs,
# and the backups of the user database.
files() {
    inside find /etc /usr /var /srv /opt -xdev 2>/dev/null | sort |
        grep -Ev '^/var/(lib/dpkg|lib/apt|lib/PackageKit|cache|log/(apt|dpkg\.log|journal|alternatives\.log))(/|$)' |
        grep -Ev '^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^/etc/\.pwd\.lock$' |
        grep -v "^$packages"
}

# The service's clock starts before the top of the hour, so that the first install stores a row.
container_pin_clock "$faketime_library" /usr/sbin/brindlemoor "2023-07-14 10:59:45"
rm -f "$root/usr/sbin/policy-rc.d"
container_boot
files > "$container_work/files-before"

echo "== install: the service runs as its user"
apt_get install ./brindlemoor_1.0_amd64.deb || fail "apt-get install failed"
wait_until 10 running_as_user || fail "the service does not run as brindlemoor"
probing() { grep -q . "$root$log_dir/all-ping.log" 2>/dev/null; }
wait_until 10 probing || fail "no probe in $log_dir/all-ping.log"
[ "$(inside systemctl is-enabled brindlemoor)" = enabled ] || fail "the service is not enabled"
[ "$(inside systemctl is-enabled brindlemoor-metrics.timer)" = enabled ] || fail "the metrics' timer is not enabled"
wait_until 30 has_rows || fail "no row at the top of the hour"
# Loopback answers in less than the 0.1 ms that a valid reply takes: the row tells its probes by their time.
[ "$(inside sqlite3 "$db" "SELECT report_hour, probe_s > 10 FROM HourlyDistribution")" = "11|1" ] ||
    fail "the row is $(rows)"
for dir in "$log_dir" /var/lib/brindlemoor; do
    [ "$(inside stat -c '%a %U' "$dir")" = "755 brindlemoor" ] || fail "$dir is $(inside stat -c '%a %U' "$dir")"
done
[ ! -e "$root/srv/brindlemoor" ] || fail "the package made /srv/brindlemoor"
inside brindlemoor-report --format csv > /dev/null || fail "the report cannot read $db"
inside man -w brindlemoor brindlemoor-report > /dev/null || fail "no man pages"
inside systemctl start brindlemoor-metrics.service || fail "the metrics could not be written"
[ -s "$root/var/lib/brindlemoor/metrics/brindlemoor.prom" ] || fail "no metrics beside the database"

echo "== upgrade: restarted on the new binary, every row kept"
kept=$(rows)
old_pid=$(main_pid)
container_pin_clock "$faketime_library" /usr/sbin/brindlemoor "2023-07-14 11:20:00"
apt_get install ./brindlemoor_1.0+upgrade1_amd64.deb || fail "the upgrade failed"
[ "$(inside dpkg-query -W -f '${Version}' brindlemoor)" = 1.0+upgrade1 ] || fail "the newer build is not installed"
wait_until 10 running_as_user || fail "the service does not run after the upgrade"
new_pid=$(main_pid)
[ "$new_pid" != "$old_pid" ] || fail "the service was not restarted: still process $old_pid"
[ "$(inside readlink "/proc/$new_pid/exe")" = /usr/sbin/brindlemoor ] ||
    fail "the service runs $(inside readlink "/proc/$new_pid/exe")"
[ "$(rows | head -n "$(echo "$kept" | wc -l)")" = "$kept" ] || fail "rows were lost in the upgrade"

echo "== remove: stopped, its data kept"
apt_get remove brindlemoor || fail "apt-get remove failed"
[ "$(inside systemctl is-active brindlemoor)" != active ] || fail "the service still runs"
[ ! -e "$root/usr/sbin/brindlemoor" ] || fail "the binary is still there"
[ "$(rows | head -n "$(echo "$kept" | wc -l)")" = "$kept" ] || fail "the removal lost rows"
inside id brindlemoor > /dev/null || fail "the user went with the removal"

echo "== purge: its data gone, and no file of its own left"
apt_get purge brindlemoor || fail "apt-get purge failed"
for dir in "$log_dir" /var/lib/brindlemoor; do
    [ ! -e "$root$dir" ] || fail "$dir is left after the purge"
done
files > "$container_work/files-after"
left=$(diff "$container_work/files-before" "$container_work/files-after") ||
    fail "the purge leaves the file system changed:
$left"
echo "1 passed, 0 failed"
