#!/bin/sh
# Installs what building and running brindlemoor need on Debian; with --test, also what its
# tests and benchmark need.
# Safe to run again: apt-get skips what is already there.
set -eu

if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi

packages="build-essential cmake pkg-config libsqlite3-dev sqlite3 iputils-ping"
# Prometheus's own tools check the report's metrics; their packages bring services of their own,
# which must neither start nor stay enabled here.
with_services=
if [ "${1-}" = "--test" ]; then
    packages="$packages googletest libgtest-dev faketime tzdata util-linux iproute2 procps systemd systemd-container
              valgrind strace mawk python3 chromium fonts-dejavu-core poppler-utils curl vde2 nftables
              clang libclang-rt-dev man-db groff-base debhelper lintian time sudo tcpdump mmdebstrap"
    with_services="prometheus prometheus-node-exporter"
fi

not_installed() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}
# shellcheck disable=SC2086  # the lists are meant to split into words
missing=$(not_installed $packages)
# shellcheck disable=SC2086
missing_with_services=$(not_installed $with_services)
# The package's own build dependencies, as debian/control gives them and each release resolves
# them (systemd-dev on Debian 13): the package tests build it in containers without a network.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_deps_met() { [ "${1-}" != "--test" ] || (cd "$source_dir" && dpkg-checkbuilddeps > /dev/null 2>&1); }
[ -z "$missing$missing_with_services" ] && build_deps_met "$@" && exit 0

install() { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$@"; }
$sudo apt-get update -q
# shellcheck disable=SC2086
[ -z "$missing" ] || install $missing
build_deps_met "$@" ||
    (cd "$source_dir" && DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -q --no-install-recommends ./)

[ -n "$missing_with_services" ] || exit 0
# A policy-rc.d that answers 101 forbids the packages' scripts to start any service.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    trap '$sudo rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" > /dev/null
    $sudo chmod 0755 "$policy"
fi
# shellcheck disable=SC2086
install $missing_with_services
for package in $missing_with_services; do
    $sudo systemctl disable --quiet "$package.service"
done
