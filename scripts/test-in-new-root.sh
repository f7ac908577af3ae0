#!/bin/sh
# Runs the README's test command as on a brand-new machine of a Debian release: in a root made by
# mmdebstrap, the root of mount and pid namespaces of its own, from a clone of this checkout's
# HEAD in a home of mode 0700: root's, or with --as-user that of a user with sudo, who runs it.
# Nothing of this host is seen from it but its kernel, its devices and its network, which reaches
# Debian's archive. Takes some 10 minutes.
#
#   sudo scripts/test-in-new-root.sh bookworm|trixie [--as-user]
set -eu
release=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /var/tmp/brindlemoor-new-root.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root

echo "== making a brand-new root of $release"
mmdebstrap --variant=required --include=sudo --quiet "$release" "$root" http://deb.debian.org/debian
# The host's name resolves there as on the machine it runs on.
cp /etc/resolv.conf /etc/hosts "$root/etc/"
user=root home=/root
if [ "${2-}" = --as-user ]; then
    user=dana home=/home/dana
    chroot "$root" useradd --create-home --shell /bin/sh "$user"
    # No password: nothing here could type it.
    echo "$user ALL=(ALL) NOPASSWD: ALL" > "$root/etc/sudoers.d/$user"
    chmod 0440 "$root/etc/sudoers.d/$user"
fi
git clone --quiet "$source_dir" "$root$home/brindlemoor"
chroot "$root" chown -R "$user:" "$home/brindlemoor"
chmod 0700 "$root$home"

echo "== ./scripts/test.sh in it, as $user"
# A root of its own, not a chroot: a process that enters another mount namespace of the tests
# lands in this root, as on a machine.
unshare --mount --propagation private --pid --fork sh -c '
    root=$1 user=$2 home=$3
    mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t proc proc "$root/proc"
    mount -t tmpfs tmpfs "$root/run"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir "$root/.host"
    cd "$root"
    pivot_root . .host
    umount --lazy /.host
    rmdir /.host
    # This shell stays the first process of the namespace, and reaps what is orphaned, as init does.
    runuser -u "$user" -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME="$home" LANG=C.UTF-8 sh -c "cd $home/brindlemoor && ./scripts/test.sh"
    exit $?
' sh "$root" "$user" "$home"
