#!/bin/sh
# The Debian package's life cycle under a real systemd: built with dpkg-buildpackage and checked
# by lintian on this host, then, in a throwaway container (tests/systemd-container.sh), installed
# with apt-get, upgraded by a newer build, removed and purged, and upgraded again from a build
# with the units where earlier builds put them. The package is built to probe 127.0.0.1, the
# container's own loopback.
#
#   tests/package-test.sh FAKETIME_LIBRARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib.sh"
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

# The README's two commands of the package, as it gives them: the build, and the install.
readme_commands=$(sed -n '/<!-- package commands -->/,/<!-- end of package commands -->/s/^    //p' \
    "$source_tree/README.md")
[ "$(echo "$readme_commands" | wc -l)" -eq 2 ] || fail "the README gives no two package commands: $readme_commands"
# Runs one in the container, in the source tree, without a terminal, the package built to probe the
# container's own loopback.
readme_command() {  # which, 1 or 2
    inside env BRINDLEMOOR_PING_TARGET=127.0.0.1 DEB_BUILD_OPTIONS="parallel=$(nproc)" DEBIAN_FRONTEND= \
        sh -c 'cd "$0" && eval "$1"' "${source_tree#"$root"}" "$(echo "$readme_commands" | sed -n "$1p")" \
        < /dev/null > "$container_work/readme-$1.log" 2>&1 || { tail -30 "$container_work/readme-$1.log" >&2; return 1; }
}
build_package() {
    (cd "$source_tree" &&
        BRINDLEMOOR_PING_TARGET=127.0.0.1 DEB_BUILD_OPTIONS="parallel=$(nproc)" \
            dpkg-buildpackage -us -uc -b > "$packages/build-$1.log" 2>&1) ||
        { tail -30 "$packages/build-$1.log" >&2; fail "dpkg-buildpackage failed for $1"; }
}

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
    inside sh -c 'cd "$0" && DEBIAN_FRONTEND=noninteractive apt-get -q -y "$@"' "${packages#"$root"}" "$@" \
        > "$container_work/apt.log" 2>&1 || { cat "$container_work/apt.log" >&2; return 1; }
}
# Only the service's start, and the timer's, are told: nothing of its oneshot service.
quiet() { ! grep -E "not starting it|not running, not starting" "$1" >&2; }
# Installs the package $1 over the one installed: quietly, the service restarted as its user.
# $2 names the upgrade in what fails.
upgrade_to() {
    old_pid=$(main_pid)
    apt_get install "./$1" || fail "$2 failed"
    quiet "$container_work/apt.log" || fail "$2 says more than the service's restart"
    wait_until 10 running_as_user || fail "the service does not run after $2"
    [ "$(main_pid)" != "$old_pid" ] || fail "$2 did not restart the service: still process $old_pid"
}
# What a package may leave in the file system, as piuparts compares it: dpkg's and apt's own
# records and those of PackageKit, which apt tells of every change, caches, the system's own logs,
# and the backups of the user database.
files() {
    inside find /etc /usr /var /srv /opt -xdev 2>/dev/null | sort |
        grep -Ev '^/var/(lib/dpkg|lib/apt|lib/PackageKit|cache|log/(apt|dpkg\.log|journal|alternatives\.log))(/|$)' |
        grep -Ev '^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^/etc/\.pwd\.lock$' |
        grep -v "^${packages#"$root"}"
}
# After a purge, the file system is as it was before the first install. $1 names the purge.
nothing_left() {
    left=$(files | diff "$container_work/files-before" -) || fail "$1 leaves the file system changed:
$left"
}

# The service's clock starts before the top of the hour, so that the first install stores a row.
container_pin_clock "$faketime_library" /usr/sbin/brindlemoor "2023-07-14 10:59:45"
rm -f "$root/usr/sbin/policy-rc.d"
# A brand-new root but for its package lists, which the README's commands must fetch.
find "$root/var/lib/apt/lists" -mindepth 1 -maxdepth 1 ! -name partial ! -name lock -exec rm -rf {} +
container_boot

echo "== the README's build command, as pasted; lintian finds no error or warning"
readme_command 1 || fail "the README's build command failed"
# lintian runs as nobody, on a copy that nobody can read wherever this tree is, and fails the
# test if it cannot run.
lint=$(mktemp -d)
cp "$packages"/brindlemoor*_1.0_*.deb "$packages"/brindlemoor_1.0_amd64.buildinfo \
    "$packages"/brindlemoor_1.0_amd64.changes "$lint"
chmod 0755 "$lint"
chmod 0644 "$lint"/*
# lintian's own temporary files, which it may leave, go with the copy.
mkdir "$lint/tmp"
chown nobody:nogroup "$lint/tmp"
lintian_status=0
# From a directory nobody can read: this tree's may be in a home of 0700.
lintian_output=$(cd "$lint" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME=/nonexistent TMPDIR="$lint/tmp" lintian --fail-on error,warning "$lint/brindlemoor_1.0_amd64.changes" \
    2>&1) || lintian_status=$?
rm -rf "$lint"
echo "$lintian_output"
[ "$lintian_status" -eq 0 ] || fail "lintian failed with status $lintian_status"
! echo "$lintian_output" | grep -E '^[EW]: ' || fail "lintian has errors or warnings"
# A newer build of the same code, as an upgrade brings.
{
    printf 'brindlemoor (1.0+upgrade1) unstable; urgency=medium\n\n  * A newer build, for the upgrade test.\n\n'
    printf ' -- %s  %s\n\n' "$(sed -n 's/^Maintainer: //p' "$source_tree/debian/control")" "$(date -R)"
    cat "$source_tree/debian/changelog"
} > "$packages/changelog" && mv "$packages/changelog" "$source_tree/debian/changelog"
build_package 1.0+upgrade1
files > "$container_work/files-before"

echo "== the README's install command, as pasted: the service runs as its user"
readme_command 2 || fail "the README's install command failed"
quiet "$container_work/readme-2.log" || fail "the install says more than the service's start"
wait_until 10 running_as_user || fail "the service does not run as brindlemoor"
probing() { grep -q . "$root$log_dir/all-ping.log" 2>/dev/null; }
wait_until 10 probing || fail "no probe in $log_dir/all-ping.log"
[ "$(inside systemctl is-enabled brindlemoor)" = enabled ] || fail "the service is not enabled"
[ "$(inside systemctl is-enabled brindlemoor-metrics.timer)" = enabled ] || fail "the metrics' timer is not enabled"
[ "$(inside systemctl is-active brindlemoor-metrics.timer)" = active ] || fail "the metrics' timer is not started"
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
# The link into node_exporter's textfile directory, made at install: no unit of the package acts
# as root on it.
[ "$(inside readlink /var/lib/prometheus/node-exporter/brindlemoor.prom)" = /var/lib/brindlemoor/metrics/brindlemoor.prom ] ||
    fail "no link in the textfile directory"
! grep -rq 'ExecStart[A-Za-z]*=[+!]' "$root/lib/systemd/system/brindlemoor.service" \
    "$root"/lib/systemd/system/brindlemoor-metrics.* || fail "a unit of the package runs a step as root"
inside systemctl start brindlemoor-metrics.service || fail "the metrics could not be written"
[ -s "$root/var/lib/brindlemoor/metrics/brindlemoor.prom" ] || fail "no metrics beside the database"
# The install from source is the package's alternative: the run command refuses to go beside it.
inside "${source_tree#"$root"}/scripts/run.sh" > "$container_work/run.log" 2>&1 < /dev/null &&
    fail "the run command installs beside the package"
grep -q "brindlemoor is installed as a Debian package" "$container_work/run.log" ||
    { cat "$container_work/run.log" >&2; fail "the run command does not say why it refuses"; }

echo "== upgrade: restarted on the new binary, every row kept"
kept=$(rows)
container_pin_clock "$faketime_library" /usr/sbin/brindlemoor "2023-07-14 11:20:00"
upgrade_to brindlemoor_1.0+upgrade1_amd64.deb "the upgrade"
[ "$(inside dpkg-query -W -f '${Version}' brindlemoor)" = 1.0+upgrade1 ] || fail "the newer build is not installed"
new_pid=$(main_pid)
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
nothing_left "the purge"

echo "== an upgrade from a build with the units in /lib/systemd/system: the units kept, the service restarted"
# Builds before Debian 13 put the units there on every release; a release whose systemd looks in
# /usr/lib/systemd/system, which /lib links to, has them move within one upgrade.
former=$packages/former
dpkg-deb -R "$packages/brindlemoor_1.0_amd64.deb" "$former"
if [ -d "$former/usr/lib/systemd/system" ]; then
    mkdir -p "$former/lib/systemd"
    mv "$former/usr/lib/systemd/system" "$former/lib/systemd/system"
    sed -i 's| usr/lib/systemd/system/| lib/systemd/system/|' "$former/DEBIAN/md5sums"
fi
sed -i 's/^Version: .*/Version: 0.9/' "$former/DEBIAN/control"
dpkg-deb --root-owner-group -b "$former" "$packages/brindlemoor_0.9_amd64.deb" > /dev/null
apt_get install ./brindlemoor_0.9_amd64.deb || fail "the former build does not install"
wait_until 10 running_as_user || fail "the former build does not run"
upgrade_to brindlemoor_1.0_amd64.deb "the upgrade from the former build"
units=$(inside dpkg -L brindlemoor | grep '/systemd/system/brindlemoor')
[ "$(echo "$units" | wc -l)" -eq 3 ] || fail "the upgrade from the former build lists the units $units"
for path in $units; do
    [ -f "$root$path" ] || fail "the upgrade from the former build lost $path"
    [ "$(inside systemctl show --property LoadState --value "${path##*/}")" = loaded ] ||
        fail "systemd cannot load ${path##*/} after the upgrade from the former build"
done
[ "$(inside systemctl is-enabled brindlemoor)" = enabled ] || fail "the upgrade from the former build disabled the service"
apt_get purge brindlemoor || fail "the purge after the upgrade from the former build failed"
nothing_left "the purge after the upgrade from the former build"

echo "== the package removed, an install from source, the package purged: the install from source runs on"
apt_get install ./brindlemoor_1.0_amd64.deb || fail "the second install failed"
apt_get remove brindlemoor || fail "the second removal failed"
container_pin_clock "$faketime_library" /usr/local/sbin/brindlemoor "2023-07-14 11:20:00"
inside "${source_tree#"$root"}/scripts/run.sh" -DBRINDLEMOOR_PING_TARGET=127.0.0.1 < /dev/null \
    > "$container_work/run.log" 2>&1 || { tail -30 "$container_work/run.log" >&2; fail "the run command failed"; }
source_probing() {
    [ "$(inside systemctl is-active brindlemoor)" = active ] &&
        [ "$(inside readlink "/proc/$(main_pid)/exe")" = /usr/local/sbin/brindlemoor ]
}
wait_until 10 source_probing || fail "the install from source does not run"
apt_get purge brindlemoor || fail "the purge failed"
grep -q "belongs to the install from source" "$container_work/apt.log" || fail "the purge does not say what it keeps"
for file in status.log pid.log all-ping.log all-ping-times.log; do
    [ -e "$root$log_dir/$file" ] || fail "the purge deleted the install from source's $log_dir/$file"
done
[ "$(inside systemctl is-enabled brindlemoor)" = enabled ] || fail "the purge disabled the install from source"
seen=$(grep -c . "$root$log_dir/all-ping.log")
more_probes() { [ "$(grep -c . "$root$log_dir/all-ping.log")" -ge $((seen + 3)) ]; }
wait_until 10 source_probing && wait_until 10 more_probes || fail "the install from source stopped probing"

echo "== the package beside an install from source: refused, and said how to remove it"
apt_get install ./brindlemoor_1.0_amd64.deb && fail "the package installs beside the install from source"
grep -q "brindlemoor is installed from source, below /usr/local" "$container_work/apt.log" ||
    { cat "$container_work/apt.log" >&2; fail "the refusal does not say why"; }
wait_until 10 source_probing || fail "the refused install stopped the install from source"
echo "1 passed, 0 failed"
