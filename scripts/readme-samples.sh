#!/bin/sh
# Writes the README's sample table and outages, docs/report-chart.svg and docs/report-page.png
# (the page, as headless Chromium shows it) with the report command, from the day of rows in
# docs/sample-history.sql; with --check, only says whether the table, the outages and the chart
# are still the command's output. The page shows the build's probe target: make it with a release
# build's report command (build/release/brindlemoor-report).
#
#   scripts/readme-samples.sh [--check] REPORT_COMMAND
set -eu
cd "$(dirname "$0")/.."
check=
if [ "$1" = --check ]; then
    check=1
    shift
fi
report=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sqlite3 "$work/sample.db" < schema/hourly-report.sql
sqlite3 "$work/sample.db" < docs/sample-history.sql
window="--since 2024-03-04T12:00 --until 2024-03-05T12:00"
# shellcheck disable=SC2086  # the window is meant to split
TZ=UTC "$report" --db "$work/sample.db" $window > "$work/table"
# shellcheck disable=SC2086
TZ=UTC "$report" --db "$work/sample.db" $window --outages > "$work/outages"
# shellcheck disable=SC2086
TZ=UTC "$report" --db "$work/sample.db" $window --svg "$work/report-chart.svg"

# Each goes between its two marker lines of the README, in a block of its own.
place() {  # what, the file that holds it, and "it" or "them", as its marker says it
    awk -v begin="<!-- sample $1: scripts/readme-samples.sh writes $3 -->" -v end="<!-- end of sample $1 -->" \
        -v sample="$2" '
        $0 == begin { print; print "```"; while ((getline line < sample) > 0) print line; print "```"; skip = 1; next }
        $0 == end { skip = 0 }
        !skip { print }'
}
place table "$work/table" it < README.md | place outages "$work/outages" them > "$work/README.md"

if [ -n "$check" ]; then
    cmp -s "$work/README.md" README.md || { echo "FAIL: the README's sample table is not the report's output" >&2; exit 1; }
    cmp -s "$work/report-chart.svg" docs/report-chart.svg ||
        { echo "FAIL: docs/report-chart.svg is not the report's output" >&2; exit 1; }
    echo "1 passed, 0 failed"
else
    cp "$work/README.md" README.md
    cp "$work/report-chart.svg" docs/report-chart.svg
    # The page as of a few minutes after the day, with the database under a name of its own.
    # shellcheck disable=SC2086
    (cd "$work" && TZ=UTC faketime '2024-03-05 12:05:00' "$report" --db sample.db $window --html page.html)
    scripts/chromium-offline.sh "$work/page.html" --window-size=1000,1560 \
        --screenshot="$(pwd)/docs/report-page.png" > /dev/null
fi
