#!/bin/sh
# The read-only report holds none of the service's writing: nm finds none of its functions in the
# report's binary, and finds them in the service's.
#
#   tests/report-links-no-writer.sh REPORT_COMMAND SERVICE_COMMAND
set -eu
writers='db_connect|insert_hourly_report|insert_hourly_distribution|store_hour|write_pid_file|remove_file|ping_request|write_ping_log|write_probe_time|set_stats_ping'
fail() { echo "FAIL: $*" >&2; exit 1; }
found=$(nm -C --defined-only "$1" | grep -wE "$writers" || true)
[ -z "$found" ] || fail "brindlemoor-report holds the service's writing:
$found"
[ "$(nm -C --defined-only "$2" | grep -cwE "$writers")" -ge 10 ] || fail "nm does not find the service's writing in $2"
echo "1 passed, 0 failed"
