#!/bin/sh
# Installs what the tests need, then builds and runs them twice: as built for use, and under
# AddressSanitizer and UndefinedBehaviorSanitizer; then fuzzes every parser for 30 seconds. Test
# builds keep the service's files in their build tree and probe only 127.0.0.1, or a test host
# of their own, inside a network namespace of their own. Each part runs whatever the one before
# gave; the command ends with a line for each, and fails if any failed.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --test

jobs=$(nproc)
summary=
failed=0
record() {  # part, then its exit status
    if [ "$2" -eq 0 ]; then summary="$summary$1: passed\n"; else summary="$summary$1: FAILED\n"; failed=1; fi
}
configure() { cmake -S . -B "build/$1" -DBRINDLEMOOR_TESTS=ON -DBRINDLEMOOR_SANITIZE="$2" > /dev/null; }

echo "== test"
status=0
# The link test waits for its link most of its minutes: it runs beside the sanitizer build's tests.
{ configure test OFF && cmake --build build/test -j "$jobs" &&
      ctest --test-dir build/test --output-on-failure --exclude-regex '^Link[.]'; } || status=$?
record "test build" "$status"

echo "== sanitize"
status=0
{ configure sanitize ON && cmake --build build/sanitize -j "$jobs"; } || status=$?
link_log=build/test/link-test.log
ctest --test-dir build/test --output-on-failure --tests-regex '^Link[.]' > "$link_log" 2>&1 &
link=$!
[ "$status" -ne 0 ] || ctest --test-dir build/sanitize --output-on-failure || status=$?
link_status=0
wait "$link" || link_status=$?
record "sanitize build" "$status"
echo "== link"
cat "$link_log"
record "link test" "$link_status"
echo "== fuzz"
status=0
./scripts/fuzz.sh 30 || status=$?
record "fuzzing" "$status"

printf "== summary\n$summary"
exit "$failed"
