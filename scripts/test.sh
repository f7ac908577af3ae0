#!/bin/sh
# Installs what the tests need, then builds and runs them twice: as built for use, and under
# AddressSanitizer and UndefinedBehaviorSanitizer; beside them the slow tests, of real links,
# containers and Debian releases, which wait most of their time; then fuzzes every parser for 30
# seconds. Test builds keep the service's files in their build tree and probe only 127.0.0.1, or a
# test host of their own, inside a network namespace of their own. Each part runs whatever the one
# before gave; while they work, a line every 20 seconds says which run and how far each is, and
# the command ends with each part's output and a line for each, and fails if any failed. On two
# cores it takes 12 to 17 minutes. The tests need root (namespaces, mounts, containers): a user
# with sudo builds as itself and runs the tests through sudo, and gets back what they made.
set -eu
cd "$(dirname "$0")/.."
# The tests make files and directories that other users read (the service's user, nobody,
# containers' users), whatever the umask of a hardened host.
umask 022

./scripts/install-deps.sh --test
if [ "$(id -u)" -eq 0 ]; then
    as_root=
else
    as_root=sudo
    # Asked here, in the foreground, where a password can be given; not by the parts beside each other.
    sudo -v
    owner="$(id -u):$(id -g)"
    trap 'sudo chown -R "$owner" build' EXIT
    trap 'exit 130' INT TERM
fi

jobs=$(nproc)
logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"
begun=$(date +%s)
# The tests that wait most of their time, each in namespaces or a container of its own: beside the rest.
slow='^(Link|Gateway|Systemd|Package|RunCommand)[.]'

elapsed() { s=$(($(date +%s) - begun)); echo "$((s / 60)) min $((s % 60)) s"; }
# Runs a part in the background, its output in its log, its exit status in a file beside it.
start_part() {  # name, then the command
    name=$1
    shift
    : > "$logs/$name.log"
    ( status=0; "$@" > "$logs/$name.log" 2>&1 || status=$?; echo "$status" > "$logs/$name.status" ) &
    parts="${parts-} $name"
}
running() { for part in $parts; do [ -e "$logs/$part.status" ] || echo "$part"; done; }
# Waits until the named parts have ended, or all if none is named, saying every 20 seconds how far
# each running one is.
wait_for() {
    next=$(($(date +%s) + 20))
    while :; do
        waiting=0
        for part in ${*:-$parts}; do [ -e "$logs/$part.status" ] || waiting=1; done
        [ "$waiting" -eq 1 ] || return 0
        if [ "$(date +%s)" -ge "$next" ]; then
            for part in $(running); do
                echo "… $(elapsed): $part: $(grep -v '^[[:space:]]*$' "$logs/$part.log" | tail -n 1 | cut -c 1-110)"
            done
            next=$(($(date +%s) + 20))
        fi
        sleep 1
    done
}
# Builds in the foreground, its output in its log, saying every 20 seconds that it still does.
build() {  # name, then the command
    start_part "$@"
    wait_for "$1"
    return "$(cat "$logs/$1.status")"
}
configure() { cmake -S . -B "build/$1" -DBRINDLEMOOR_TESTS=ON -DBRINDLEMOOR_SANITIZE="$2" > /dev/null; }
compile() { configure "$1" "$2" && cmake --build "build/$1" -j "$jobs"; }

echo "== $(elapsed): building the tests"
if build test-compile compile test OFF; then
    echo "== $(elapsed): the tests as built for use, and the slow tests beside them"
    start_part test-build $as_root ctest --test-dir build/test --output-on-failure --exclude-regex "$slow"
    start_part slow-tests $as_root ctest --test-dir build/test --output-on-failure --tests-regex "$slow" -j 4
else
    cat "$logs/test-compile.log"
fi
echo "== $(elapsed): building the tests under the sanitizers"
if build sanitize-compile compile sanitize ON; then
    echo "== $(elapsed): the tests under the sanitizers"
    start_part sanitize-build $as_root ctest --test-dir build/sanitize --output-on-failure
else
    cat "$logs/sanitize-compile.log"
fi
echo "== $(elapsed): fuzzing"
start_part fuzzing ./scripts/fuzz.sh 30
wait_for

summary=
failed=0
for part in test-build slow-tests sanitize-build fuzzing; do
    label=$(echo "$part" | tr - ' ')
    [ -e "$logs/$part.status" ] || { summary="$summary$label: not run\n"; failed=1; continue; }
    echo "== $label"
    cat "$logs/$part.log"
    if [ "$(cat "$logs/$part.status")" -eq 0 ]; then summary="$summary$label: passed\n"
    else summary="$summary$label: FAILED\n"; failed=1; fi
done
printf "== summary, after %s\n$summary" "$(elapsed)"
exit "$failed"
