#!/bin/sh
# Installs what building and running brindlemoor need on Debian; with --test, also what its
# tests and benchmark need.
# Safe to run again: apt-get skips what is already there.
set -eu

if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi

packages="build-essential cmake pkg-config libsqlite3-dev sqlite3 iputils-ping"
if [ "${1-}" = "--test" ]; then
    packages="$packages googletest libgtest-dev faketime tzdata util-linux iproute2 procps systemd systemd-container valgrind strace mawk python3 chromium fonts-dejavu-core"
fi

missing=
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

$sudo apt-get update -q
# shellcheck disable=SC2086  # the list is meant to split into words
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
