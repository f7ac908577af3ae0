#!/bin/sh
# The package on each Debian release it is made for, 12 (bookworm) and 13 (trixie), both at once:
# in a brand-new root of the release, made by mmdebstrap (with sudo, which the README's commands
# use) and kept in CACHE_DIR for the next run, the README's first package command, as it stands,
# builds it, and that release's own lintian finds no error and no warning in it. Where mmdebstrap
# cannot reach Debian's archive, the test is skipped (status 77) and says so.
#
#   tests/release-test.sh SOURCE_DIR CACHE_DIR
set -eu
source_dir=$(realpath "$1")
cache=$2
. "$source_dir/scripts/lib.sh"
enter_namespaces BRINDLEMOOR_RELEASE_NAMESPACES "--mount --propagation private" "$0" "$@"
releases="bookworm trixie"
archive=http://deb.debian.org/debian
mkdir -p "$cache"
work=$(mktemp -d)
cleanup() {
    for release in $releases; do umount --recursive --lazy "$work/$release/dev" "$work/$release/proc" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

readme_command=$(sed -n '/<!-- package commands -->/,/<!-- end of package commands -->/s/^    //p' \
    "$source_dir/README.md" | head -n 1)
[ -n "$readme_command" ] || { echo "FAIL: the README gives no package command" >&2; exit 1; }

# Makes the brand-new root of a release, unless the cache has it.
make_root() {
    [ -s "$cache/$1.tar" ] && return 0
    mmdebstrap --variant=apt --include=sudo --quiet "$1" "$cache/$1.new.tar" "$archive" > "$work/$1.mmdebstrap" 2>&1 ||
        return 1
    mv "$cache/$1.new.tar" "$cache/$1.tar"
}
# In the root of the release, as root, in a pid namespace of its own, on this host's network,
# which reaches the archive.
in_root() {
    release=$1
    shift
    unshare --pid --fork --mount-proc="$work/$release/proc" chroot "$work/$release" \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# Builds the package in the release's root with the README's command, and runs its lintian.
check_release() {
    release=$1 root=$work/$1
    mkdir "$root"
    tar -C "$root" -xf "$cache/$release.tar"
    mount --rbind /dev "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mkdir "$root/build"
    tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/build" -xf -
    in_root "$release" env DEB_BUILD_OPTIONS="parallel=$(nproc)" sh -c 'cd /build && eval "$1"' sh "$readme_command" ||
        { echo "FAIL: $release: the README's package command failed"; return 1; }
    in_root "$release" apt-get install -y -q --no-install-recommends lintian > /dev/null ||
        { echo "FAIL: $release: lintian does not install"; return 1; }
    in_root "$release" sh -c 'dpkg-query -W -f "lintian \${Version}\n" lintian; cd / &&
        setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent \
            lintian --fail-on error,warning /brindlemoor_1.0_amd64.changes' > "$work/$release.lintian" 2>&1 ||
        { cat "$work/$release.lintian"; echo "FAIL: $release: lintian failed"; return 1; }
    cat "$work/$release.lintian"
    ! grep -E '^[EW]: ' "$work/$release.lintian" > /dev/null || { echo "FAIL: $release: lintian has errors or warnings"; return 1; }
    echo "$release: built with the README's command, lintian clean"
}

for release in $releases; do
    if ! make_root "$release"; then
        tail -5 "$work/$release.mmdebstrap"
        if grep -qiE "resolv|connect|network|fetch" "$work/$release.mmdebstrap"; then
            echo "SKIPPED: mmdebstrap cannot reach $archive for $release"
            exit 77
        fi
        echo "FAIL: mmdebstrap cannot make a root of $release" >&2
        exit 1
    fi
done
failed=0
for release in $releases; do check_release "$release" > "$work/$release.log" 2>&1 & eval "pid_$release=\$!"; done
for release in $releases; do
    eval "wait \$pid_$release" || failed=$((failed + 1))
    echo "== $release"
    cat "$work/$release.log"
done
[ "$failed" -eq 0 ] || exit 1
echo "1 passed, 0 failed"
