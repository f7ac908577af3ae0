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
for variant in test sanitize; do
    dir=build/$variant
    sanitize=OFF
    [ "$variant" = sanitize ] && sanitize=ON
    echo "== $variant"
    status=0
    { cmake -S . -B "$dir" -DBRINDLEMOOR_TESTS=ON -DBRINDLEMOOR_SANITIZE="$sanitize" > /dev/null &&
          cmake --build "$dir" -j "$jobs" && ctest --test-dir "$dir" --output-on-failure; } || status=$?
    record "$variant build" "$status"
done
echo "== fuzz"
status=0
./scripts/fuzz.sh 30 || status=$?
record "fuzzing" "$status"

printf "== summary\n$summary"
exit "$failed"
