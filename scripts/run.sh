#!/bin/sh
# Installs what brindlemoor needs, builds and installs it, prepares its directories and table,
# and starts it: through systemd where systemd runs, otherwise directly. Safe to run again: a
# running service is left as it is.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "$(nproc)"
$sudo cmake --install "$build" > /dev/null

# The paths as this build was configured with them.
setting() { cmake -N -L "$build" 2>/dev/null | sed -n "s/^$1:[A-Z]*=//p"; }
prefix=$(setting CMAKE_INSTALL_PREFIX)
status=$(setting BRINDLEMOOR_STATUS_FILE)
pid_file=$(setting BRINDLEMOOR_PID_FILE)
db=$(setting BRINDLEMOOR_DB_FILE)

if [ -d /run/systemd/system ]; then
    $sudo systemctl daemon-reload
    $sudo systemctl enable --now brindlemoor.service
    stop_command="sudo systemctl stop brindlemoor"
else
    $sudo "$prefix/libexec/brindlemoor/prepare"
    running() {  # a live process of that name, not one that has ended and awaits its reaping
        pid=$(cat "$pid_file" 2>/dev/null || true)
        [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = brindlemoor ] &&
            [ "$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)" != Z ]
    }
    if running; then
        echo "brindlemoor is already running (process $pid)."
    else
        $sudo "$prefix/sbin/brindlemoor" || [ $? -eq 2 ]
        # The background process writes its pid file first thing.
        for _ in $(seq 50); do running && break; sleep 0.1; done
        running || { echo "brindlemoor did not start: is $db writable?" >&2; exit 1; }
    fi
    stop_command="echo STOP | sudo tee $status"
fi

cat <<MSG
brindlemoor is running.
  hourly rows:  $db, table HourlyReport (first row at the next top of the hour)
  stop it with: $stop_command
MSG
