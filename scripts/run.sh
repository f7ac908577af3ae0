#!/bin/sh
# Installs what brindlemoor needs, builds and installs it, gives it its user and makes its
# directories ready, and starts it: through systemd where systemd runs, otherwise directly. Safe
# to run again: a running service is left as it is, or restarted, and said so, if this run
# installed another service binary or unit.
#
#   ./scripts/run.sh [CMAKE_OPTION...]    for example -DBRINDLEMOOR_PING_TARGET=9.9.9.9
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
# What it installs is everyone's to read and the service's user's to run, whatever the umask of
# the caller: a hardened host's 027 or 077 would keep the service from its own programs.
umask 022

# The Debian package and this install are alternatives: they share the unit's name and the log
# directory. A package removed but not purged is no obstacle.
if dpkg-query -W -f='${Status}' brindlemoor 2> /dev/null | grep -q 'install ok installed'; then
    cat >&2 <<'MSG'
brindlemoor is installed as a Debian package; this install from source is an alternative to it,
not an addition. Remove the package first (apt-get purge deletes its data too):
  sudo apt-get remove -y brindlemoor
MSG
    exit 1
fi

./scripts/install-deps.sh
if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" > /dev/null
cmake --build "$build" -j "$(nproc)"

# The build's options that are not the defaults: CMake keeps those of an earlier run too.
defaults=$(mktemp -d)
cmake -S . -B "$defaults" -DCMAKE_BUILD_TYPE=Release > /dev/null
options=$(cmake -N -L "$build" 2>/dev/null | grep '^BRINDLEMOOR_' | sort > "$defaults/kept" &&
          cmake -N -L "$defaults" 2>/dev/null | grep '^BRINDLEMOOR_' | sort | comm -23 "$defaults/kept" - |
          sed 's/^\([A-Z_]*\):[A-Z]*=/-D\1=/')
rm -rf "$defaults"
if [ -n "$options" ]; then
    echo "This build differs from the defaults, by options of this run or kept from an earlier one:"
    echo "$options" | sed 's/^/  /'
    echo "To build with the defaults again: rm -rf $build, then run this command anew."
fi

# The paths as this build was configured with them.
prefix=$(setting CMAKE_INSTALL_PREFIX)
installed() { cat "$prefix/sbin/brindlemoor" "$prefix/$(setting BRINDLEMOOR_SYSTEMD_UNIT_DIR)/brindlemoor.service" \
                  2>/dev/null | sha256sum; }
before=$(installed)
$sudo cmake --install "$build" > /dev/null
changed=
[ "$(installed)" = "$before" ] || changed=1
user=$(setting BRINDLEMOOR_USER)
status=$(setting BRINDLEMOOR_STATUS_FILE)
pid_file=$(setting BRINDLEMOOR_PID_FILE)
db=$(setting BRINDLEMOOR_DB_FILE)

if command -v systemd-sysusers > /dev/null; then
    $sudo systemd-sysusers "$prefix/$(setting BRINDLEMOOR_SYSUSERS_DIR)/brindlemoor.conf"
elif ! id "$user" > /dev/null 2>&1; then
    $sudo useradd --system --user-group --home-dir / --shell /usr/sbin/nologin "$user"
fi

# The directories, the user's: systemd-tmpfiles makes them and takes over an older install's
# files, as it does at every boot. Without it, the directories alone.
if command -v systemd-tmpfiles > /dev/null; then
    $sudo systemd-tmpfiles --create "$prefix/$(setting BRINDLEMOOR_TMPFILES_DIR)/brindlemoor.conf"
else
    $sudo install -d -m 0755 -o "$user" -g "$user" "$(dirname "$status")" "$(dirname "$db")" "$(dirname "$db")/metrics"
fi
# node_exporter reads the metrics through a link in its textfile directory, where that is.
$sudo "$prefix/libexec/brindlemoor/link-metrics" || true

if [ -d /run/systemd/system ]; then
    $sudo systemctl daemon-reload
    if [ -n "$changed" ] && $sudo systemctl is-active --quiet brindlemoor; then
        $sudo systemctl restart brindlemoor.service
        echo "brindlemoor was running an older build: restarted it on the new one."
    fi
    $sudo systemctl enable --now brindlemoor.service
    # The metrics for node_exporter, every minute; it does nothing where no node_exporter is.
    $sudo systemctl enable --now --quiet brindlemoor-metrics.timer
    stop_command="${sudo:+sudo }systemctl stop brindlemoor"
else
    as_user() { $sudo setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"; }
    # As its user. Keeps the pid file of a running service, removes a stale one.
    as_user "$prefix/libexec/brindlemoor/prepare"
    if [ -s "$pid_file" ] && [ -n "$changed" ]; then
        running=$(cat "$pid_file")
        as_user sh -c 'printf STOP > "$1"' sh "$status"
        for _ in $(seq 300); do [ -d "/proc/$running" ] || break; sleep 0.1; done
        as_user "$prefix/libexec/brindlemoor/prepare"
        echo "brindlemoor was running an older build: stopped it, to start the new one."
    fi
    if [ -s "$pid_file" ]; then
        echo "brindlemoor is already running (process $(cat "$pid_file"))."
    else
        # As its user, with ping's one capability, in a session of its own: the end of the
        # session this command runs in must not take the service with it. The launcher ends
        # with 2 once the service is ready, or says why it could not start.
        started=0
        $sudo setsid --wait setpriv --reuid="$user" --regid="$user" --init-groups \
            --inh-caps=+net_raw --ambient-caps=+net_raw --bounding-set=-all,+net_raw --no-new-privs \
            -- "$prefix/sbin/brindlemoor" || started=$?
        [ "$started" -eq 2 ] || { echo "brindlemoor did not start" >&2; exit 1; }
    fi
    # As the service's user, who owns the control file: root never writes through its links.
    if [ -n "$sudo" ]; then as="sudo -u $user"; else as="runuser -u $user --"; fi
    stop_command="$as sh -c 'printf STOP > $status'"
fi

cat <<MSG
brindlemoor is running.
  hourly rows:  $db, table HourlyReport (first row at the next top of the hour)
  stop it with: $stop_command
MSG
