#!/bin/sh
# Installs what brindlemoor needs, builds it, prepares its directories and starts it.
# Safe to run again: it does not start a second copy.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
if [ "$(id -u)" -eq 0 ]; then sudo=; else sudo=sudo; fi

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/release -j "$(nproc)"

$sudo install -d -m 0755 /var/log/brindlemoor /srv/brindlemoor
# The service only inserts: the table must exist before it runs.
$sudo sqlite3 /srv/brindlemoor/brindlemoor.db < schema/hourly-report.sql
# The control file keeps its content after a stop; a STOP left in it would end the next start.
$sudo sh -c 'printf RUN > /var/log/brindlemoor/status.log'

pid=$(cat /var/log/brindlemoor/pid.log 2>/dev/null || true)
if [ -n "$pid" ] && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = brindlemoor ]; then
    echo "brindlemoor is already running (process $pid)."
    exit 0
fi
$sudo build/release/brindlemoor || [ $? -eq 2 ]
echo "brindlemoor is running. Stop it with: echo STOP | sudo tee /var/log/brindlemoor/status.log"
