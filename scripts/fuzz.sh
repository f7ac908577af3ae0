#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# and fuzzes each of them for SECONDS (default 30), all at once, each from its kept corpus in
# fuzz/corpus. New inputs go to build/fuzz/found/TARGET, findings to build/fuzz/findings/TARGET.
# Fails if any target finds anything; prints each one's last line of statistics.
#
#   scripts/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build/fuzz
targets="probe-output sample-log control-file histogram report-row options"

# The release's own clang, whatever its version, with the sanitizer runtime that matches it.
CC=clang CXX=clang++ cmake -S . -B "$build" -DBRINDLEMOOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
set --
for target in $targets; do set -- "$@" "fuzz-$target"; done
cmake --build "$build" -j "$(nproc)" --target "$@" > /dev/null

# Their scratch files go to a directory of their own, which they must leave empty.
scratch=$build/scratch
rm -rf "$scratch"
mkdir -p "$scratch"
pids=
for target in $targets; do
    mkdir -p "$build/found/$target" "$build/findings/$target"
    TMPDIR=$scratch "$build/fuzz-$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$target/" "$build/found/$target" "fuzz/corpus/$target" \
        > "$build/$target.log" 2>&1 &
    pids="$pids $!"
done
failed=0
set -- $targets
for pid in $pids; do
    target=$1
    shift
    if wait "$pid"; then result=ok; else result=FINDING; failed=$((failed + 1)); fi
    stats=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$build/$target.log" | tail -n 1)
    echo "$target: $result; $stats"
    [ "$result" = ok ] || tail -n 30 "$build/$target.log" >&2
done
echo "$(($(echo $targets | wc -w) - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
left=$(ls -A "$scratch")
[ -z "$left" ] || { echo "the targets left files behind: $(echo $left)" >&2; exit 1; }
