#!/bin/sh
# The install's link of the metrics into node_exporter's textfile directory, as root, on a copy of
# Debian's layout in a mount namespace of its own: made in the directory that is root's; nothing
# made where node_exporter's user has put a link in its place.
#
#   tests/link-metrics-test.sh LINK_METRICS TEXTFILE_DIR METRICS_FILE
set -eu
. "$(dirname "$0")/../scripts/lib.sh"
enter_namespaces BRINDLEMOOR_SANDBOXED "--mount --propagation private" "$0" "$@"
link_metrics=$1 textfiles=$2 metrics=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
# The exporter's user owns the directory above the textfile directory.
parent=$(dirname "$textfiles")
mkdir -p "$parent"
mount -t tmpfs tmpfs "$parent"
chown nobody "$parent"

mkdir "$textfiles"
sh "$link_metrics" || fail "no link in a textfile directory of root's"
[ "$(readlink "$textfiles/brindlemoor.prom")" = "$metrics" ] || fail "the link is $(readlink "$textfiles/brindlemoor.prom")"
sh "$link_metrics" || fail "a second run fails"

# Swapped for a link to another directory by the exporter's user: root makes nothing there.
rm -r "$textfiles"
mkdir "$parent/elsewhere"
ln -s elsewhere "$textfiles"
sh "$link_metrics" 2> "$parent/said" && fail "it links through a link"
grep -q "is reached through a link" "$parent/said" || fail "it does not say why: $(cat "$parent/said")"
[ -z "$(ls -A "$parent/elsewhere")" ] || fail "it made $(ls -A "$parent/elsewhere")"
# And for a directory of the exporter's user's own in its place.
rm "$textfiles"
mkdir "$textfiles"
chown nobody "$textfiles"
sh "$link_metrics" 2> /dev/null && fail "it links into a directory of another user's"
[ -z "$(ls -A "$textfiles")" ] || fail "it made $(ls -A "$textfiles")"
echo "1 passed, 0 failed"
