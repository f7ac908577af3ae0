#!/bin/sh
# Installs what the tests need, then builds and runs them twice: as built for use, and under
# AddressSanitizer and UndefinedBehaviorSanitizer; then fuzzes every parser for 30 seconds. Test
# builds keep the service's files in their build tree and probe only 127.0.0.1, or a test host
# of their own, inside a network namespace of their own.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --test

jobs=$(nproc)
for variant in test sanitize; do
    dir=build/$variant
    sanitize=OFF
    [ "$variant" = sanitize ] && sanitize=ON
    cmake -S . -B "$dir" -DBRINDLEMOOR_TESTS=ON -DBRINDLEMOOR_SANITIZE="$sanitize" > /dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $variant"
    ctest --test-dir "$dir" --output-on-failure
done
echo "== fuzz"
./scripts/fuzz.sh 30
