# A throwaway systemd container for tests, sourced by them: a real systemd as PID 1 on an overlay
# of this host's root, without this host's own brindlemoor, whose only network is its own loopback.
# The calling script runs in mount and pid namespaces of its own, so nothing of the container
# outlives it. The caller sources scripts/lib.sh first.
#
#   container_enter "$0" "$@"   runs the calling script again in those namespaces, once
#   container_create            the root: an overlay on a tmpfs, a minimal default target, masks
#   container_boot              boots it and waits until the system is running
#   inside COMMAND...           runs a command in the container
#   container_reboot            reboots it from inside and waits until it runs again
#   container_destroy           halts it (kills it after a timeout), removes its cgroups and the
#                               directory on this host's /tmp that its tmpfs was mounted on
#   container_pin_clock FAKETIME_LIBRARY BINARY TIME
#                               starts the clock of the service, run from BINARY, at TIME
#   wait_until SECONDS COMMAND...  waits until a command succeeds, at most that long
#
# After container_create, $root is the container's root directory as this host sees it.

container_enter() {
    enter_namespaces BRINDLEMOOR_CONTAINER_NAMESPACES "--mount --propagation private --pid --fork --mount-proc" "$@"
}

container_create() {
    container_work=$(mktemp -d)
    mount -t tmpfs tmpfs "$container_work"
    mkdir "$container_work/upper" "$container_work/work" "$container_work/root"
    # nspawn refuses a /run that is no tmpfs.
    findmnt -n -t tmpfs /run > /dev/null || mount -t tmpfs tmpfs /run
    mount -t overlay overlay \
        -o "lowerdir=/,upperdir=$container_work/upper,workdir=$container_work/work" "$container_work/root"
    root=$container_work/root
    # Nothing of an install of brindlemoor on this host: its data, its files below /usr/local, its
    # units and their links. Removed in the overlay alone, they stay on the host.
    rm -rf "$root/srv/brindlemoor" "$root/var/lib/brindlemoor" "$root/var/log/brindlemoor" \
        "$root/usr/local/sbin/brindlemoor" "$root/usr/local/bin/brindlemoor-report" \
        "$root/usr/local/libexec/brindlemoor" "$root/usr/local/share/brindlemoor" \
        "$root"/usr/local/lib/systemd/system/brindlemoor* "$root/usr/local/lib/tmpfiles.d/brindlemoor.conf" \
        "$root/usr/local/lib/sysusers.d/brindlemoor.conf" "$root"/usr/local/share/man/man*/brindlemoor* \
        "$root"/etc/systemd/system/brindlemoor* "$root"/etc/systemd/system/*.wants/brindlemoor* \
        "$root/etc/cron.d/brindlemoor" "$root/var/lib/prometheus/node-exporter/brindlemoor.prom"

    units=$root/etc/systemd/system
    cat > "$units/brindlemoor-test.target" <<'TARGET'
[Unit]
Description=A system with nothing but the basics, for brindlemoor's tests
Requires=basic.target
After=basic.target
# Where enabled services are wanted.
Wants=multi-user.target
AllowIsolate=yes
TARGET
    ln -sf brindlemoor-test.target "$units/default.target"
    # Nothing that logs in, talks to the network or does the host's own work.
    for unit in getty@.service serial-getty@.service console-getty.service container-getty@.service \
        systemd-networkd.service systemd-networkd.socket systemd-resolved.service \
        systemd-timesyncd.service ssh.service ssh.socket cron.service \
        $(systemctl list-unit-files --root=/ --state=enabled --no-legend | awk '{ print $1 }' |
            grep -vx brindlemoor.service); do
        ln -sf /dev/null "$units/$unit"
    done

    # Named like the work directory: unique on this host, also from within a pid namespace.
    container_cgroup=brindlemoor-test-${container_work##*.}
    container_hierarchies=
    for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
        if [ -f "$hierarchy/cgroup.procs" ]; then container_hierarchies="$container_hierarchies $hierarchy"; fi
    done
}

container_boot() {
    # nspawn runs in cgroups of its own, which hold the container's and go with it.
    for hierarchy in $container_hierarchies; do mkdir -p "$hierarchy/$container_cgroup"; done
    sh -c 'for hierarchy in $1; do echo $$ > "$hierarchy/$2/cgroup.procs"; done; shift 2; exec "$@"' sh \
        "$container_hierarchies" "$container_cgroup" \
        systemd-nspawn --boot --private-network --register=no --keep-unit --console=read-only \
        --resolv-conf=off --timezone=off --link-journal=no -D "$root" > "$container_work/console.log" 2>&1 &
    container_nspawn=$!
    container_init=
    for _ in $(seq 300); do
        container_init=$(ps --ppid "$container_nspawn" -o pid= | tr -d ' ')
        [ -n "$container_init" ] && [ -S "/proc/$container_init/root/run/systemd/private" ] && break
        sleep 0.1
    done
    if [ ! -S "/proc/$container_init/root/run/systemd/private" ]; then
        cat "$container_work/console.log" >&2
        echo "container: systemd did not start" >&2
        return 1
    fi
    state=$(inside systemctl is-system-running --wait) || true
    if [ "$state" != running ]; then
        inside systemctl --failed --no-pager >&2 || true
        echo "container: the system is $state" >&2
        return 1
    fi
}

inside() {
    nsenter --target "$container_init" --mount --uts --ipc --net --pid --cgroup --root --wd -- "$@"
}

# Waits for nspawn to end; after seconds, kills the container's init, and its pid namespace with it.
container_wait_for_end() {
    for _ in $(seq $(($1 * 10))); do kill -0 "$container_nspawn" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$container_nspawn" 2>/dev/null; then kill -KILL "$container_init"; fi
    wait "$container_nspawn" || true
}

container_reboot() {
    inside systemctl reboot
    # Once the system inside has gone down, nspawn ends, asking for a new boot.
    container_wait_for_end 30
    container_boot
}

container_destroy() {
    if [ -n "${container_nspawn-}" ] && kill -0 "$container_nspawn" 2>/dev/null; then
        kill -TERM "$container_nspawn"  # a clean halt
        container_wait_for_end 10
    fi
    for hierarchy in ${container_hierarchies-}; do
        if [ -d "$hierarchy/$container_cgroup" ]; then
            find "$hierarchy/$container_cgroup" -depth -type d -exec rmdir {} +
        fi
    done
    if [ -n "${container_work-}" ]; then remove_mount_point "$container_work"; fi
}

container_pin_clock() {
    mkdir -p "$root/etc/systemd/system/brindlemoor.service.d"
    # libfaketime shares its clock through a semaphore that the first process to load it makes,
    # and removes as it ends: the launcher would, and the service's shells then fail at random.
    # A shell that makes it and becomes the launcher never ends as that first process.
    cat > "$root/etc/systemd/system/brindlemoor.service.d/clock.conf" <<DROPIN
[Service]
Environment=LD_PRELOAD=$1 "FAKETIME=@$3" FAKETIME_SKIP_CMDS=ping
ExecStart=
ExecStart=/bin/sh -c 'exec $2'
DROPIN
    if [ -n "${container_init-}" ]; then inside systemctl daemon-reload; fi
}

wait_until() {
    limit=$1
    shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}
