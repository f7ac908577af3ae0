#!/bin/sh
# The man pages render without a warning from man or groff, and the report's page names every
# option its --help does.
#
#   tests/man-test.sh SERVICE_PAGE REPORT_PAGE REPORT_COMMAND
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }
# Also as a checkout 40 characters deeper would build them: the paths are the build's.
deeper=$(mktemp)
trap 'rm -f "$deeper"' EXIT
for page in "$1" "$2"; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    sed 's#\(^\|[ (]\|\\%\)/\\:#\1/\\:a-directory-forty-characters-deep-0123/\\:#g' "$page" > "$deeper"
    ! cmp -s "$page" "$deeper" || fail "$page: no path made deeper"
    warnings=$(MANWIDTH=80 man --warnings -l "$deeper" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "$page, 40 characters deeper: $warnings"
done
for option in $("$3" --help | grep -o -- '--[a-z-]*' | sort -u); do
    MANWIDTH=80 man -l "$2" 2>/dev/null | grep -q -- "$option" || fail "$2 does not name $option"
done
echo "1 passed, 0 failed"
