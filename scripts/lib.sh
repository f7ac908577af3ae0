# Shell functions that brindlemoor's scripts and tests share, sourced by them after "set -eu".
# shellcheck shell=sh
#
#   setting NAME        a setting of the build in $build, as CMake keeps it (BRINDLEMOOR_DB_FILE, ...)
#   enter_namespaces MARK OPTIONS "$0" "$@"
#                       runs the calling script again under "unshare OPTIONS", once: the second
#                       run has the environment variable MARK set to 1, and goes on
#   as_root_in_namespace
#                       the unshare option that makes a caller who is not root its new user
#                       namespace's root; nothing for root
#   fake_ping DIRECTORY writes DIRECTORY/ping, the shell script on standard input, to put first on
#                       PATH where the service must not probe the internet
#   remove_faketime_files FILE
#                       removes libfaketime's semaphore and shared memory of each process id that
#                       FILE lists, if it exists: the launchers that made them, and no one else's
#   remove_mount_point DIRECTORY
#                       unmounts what a test mounted on DIRECTORY, and below it, and removes the
#                       directory: a mount goes with the test's namespace, its mount point stays

setting() { cmake -N -L "$build" 2>/dev/null | sed -n "s/^$1:[A-Z]*=//p"; }

enter_namespaces() {
    mark=$1 options=$2
    shift 2
    [ "$(printenv "$mark" || true)" = 1 ] && return 0
    # shellcheck disable=SC2086  # the options are meant to split
    exec env "$mark=1" unshare $options sh "$@"
}

as_root_in_namespace() { [ "$(id -u)" -eq 0 ] || echo --map-root-user; }

fake_ping() {
    { echo '#!/bin/sh'; cat; } > "$1/ping"
    chmod 0755 "$1/ping"
}

# libfaketime names them after the first process that loads it, which removes them as it ends: a
# launcher that execs the service never does.
remove_faketime_files() {
    [ -f "$1" ] || return 0
    while read -r launcher; do
        rm -f "/dev/shm/faketime_shm_$launcher" "/dev/shm/sem.faketime_sem_$launcher"
    done < "$1"
}

remove_mount_point() {
    umount --recursive --lazy "$1" 2>/dev/null || true
    rmdir "$1"
}
