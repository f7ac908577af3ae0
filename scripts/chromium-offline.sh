#!/bin/sh
# Runs headless Chromium on a local file, offline in a network namespace of its own, with a
# profile of its own that it removes: for the report's pictures, in the tests and the README's
# samples. What Chromium says goes to standard error.
#
#   scripts/chromium-offline.sh FILE CHROMIUM_OPTION...   for example --screenshot=out.png
set -eu
. "$(dirname "$0")/lib.sh"
enter_namespaces BRINDLEMOOR_OFFLINE --net "$0" "$@"
ip link set lo up
file=$(realpath "$1")
shift
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# As root Chromium needs --no-sandbox.
sandbox=
[ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --hide-scrollbars $sandbox --user-data-dir="$profile" \
    "$@" "file://$file"
