#!/bin/sh
# Where the line broke, on a real link of three test hosts in network namespaces of their own: the
# probe (198.18.1.1), its router (198.18.1.254 and 198.18.2.254) and the target (198.18.2.2). The
# probe's default route goes for half a minute: one Outage row "no route", counted as downtime,
# and the journal never says the line is back before the route is. The router drops what it would
# forward to the target: one Outage row "beyond the gateway", the router answering; it drops all
# that comes from the probe's side: "at the gateway". An outage across the top of the hour is one
# row; a kill -9 in the middle of one loses none of it; while the line is up, the router sees no
# echo request but those to the target; a gateway outside the build's gateway ranges is "gateway
# not asked", and sees none; of a multipath default, the hop the kernel picks is asked. A build of
# its own probes the target, with a wait of a second; its clock starts at 10:58:40. Then a build
# that probes the target by a name of the .test domain, whose name server (198.18.2.3) is beyond
# the router: while the router forwards nothing, the outage is "name not resolved". Last, one that
# probes it by IPv6 (2001:2:0:2::2), through the router's link-local fe80::1 as the main table's
# default, with one through fe80::99 at a lower metric in an unused table: the outages beyond and
# at the router name fe80::1 and say which.
#
#   tests/gateway-test.sh SOURCE_DIR BUILD_DIR FAKETIME_LIBRARY
set -eu
source_dir=$1
build=$2
faketime_library=$3
target=198.18.2.2
gateway=198.18.1.254
other_gateway=198.18.3.254  # outside the build's gateway ranges
. "$source_dir/scripts/lib.sh"

target6=2001:2:0:2::2
gateway6=fe80::1
name_build=$build/by-name
ipv6_build=$build/by-ipv6
if [ "${BRINDLEMOOR_GATEWAY_NAMESPACES-}" != 1 ]; then
    # Its router is a test host, on no private network: the build lets it be asked on the probe's
    # network alone, or by its address on the link.
    for pair in "$build=$target" "$name_build=target.test" "$ipv6_build=$target6"; do
        cmake -S "$source_dir" -B "${pair%%=*}" -DBRINDLEMOOR_TESTS=ON -DBRINDLEMOOR_PING_TARGET="${pair#*=}" \
            -DBRINDLEMOOR_PING_WAIT_S=1 "-DBRINDLEMOOR_GATEWAY_RANGES=198.18.1.0/24;fe80::/10" > /dev/null 2>&1
        cmake --build "${pair%%=*}" --target brindlemoor -j "$(nproc)" > /dev/null
    done
fi
enter_namespaces BRINDLEMOOR_GATEWAY_NAMESPACES "--net --mount --propagation private" "$0" "$@"

# The files of the service built in $1, made anew.
use_build() {
    build=$1
    status=$(setting BRINDLEMOOR_STATUS_FILE)
    pid_file=$(setting BRINDLEMOOR_PID_FILE)
    db=$(setting BRINDLEMOOR_DB_FILE)
    probe_times=$(setting BRINDLEMOOR_PROBE_TIMES)
    rm -rf "$(dirname "$status")" "$(dirname "$db")"
    mkdir -p "$(dirname "$status")" "$(dirname "$db")"
}
use_build "$build"

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
mount -t tmpfs tmpfs "$work"
cleanup() {
    for process in "${capture-}" "${journal_reader-}" "${name_server-}"; do
        if [ -n "$process" ]; then kill "$process" 2>/dev/null || true; fi
    done
    if [ -s "$pid_file" ]; then kill -KILL "$(cat "$pid_file")" 2>/dev/null || true; fi
    remove_faketime_files "$work/launchers"
    umount --lazy /dev 2>/dev/null || true
    umount --lazy "$work" && rmdir "$work"
}
trap cleanup EXIT

# The service's journal: its syslog lines, read from a /dev of this namespace's own into a file.
mkdir "$work/dev" "$work/dev/shm"
for device in null zero random urandom; do
    : > "$work/dev/$device"
    mount --bind "/dev/$device" "$work/dev/$device"
done
mount --bind /dev/shm "$work/dev/shm"
python3 -c 'import socket, sys
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as journal:
    while True:
        journal.write(log.recv(4096).decode(errors="replace").split("]: ", 1)[-1] + "\n")
' "$work/dev/log" "$work/journal" &
journal_reader=$!
for _ in $(seq 50); do [ -S "$work/dev/log" ] && break; sleep 0.1; done
mount --rbind "$work/dev" /dev
journal_lines() { grep -c "^$1" "$work/journal" || true; }

# The three hosts, their names this mount namespace's alone.
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
probe() { ip netns exec bm-probe "$@"; }
router() { ip netns exec bm-router "$@"; }
# In the background, with $! the command's own process, which a kill ends: not the subshell that
# a function in the background is.
router_in_background() { ip netns exec bm-router "$@" & }
for host in probe router target; do
    ip netns add "bm-$host"
    ip -n "bm-$host" link set lo up
done
ip link add p0 netns bm-probe type veth peer name r0 netns bm-router
ip link add r1 netns bm-router type veth peer name t0 netns bm-target
ip -n bm-probe addr add 198.18.1.1/24 dev p0
ip -n bm-router addr add "$gateway/24" dev r0
ip -n bm-router addr add 198.18.2.254/24 dev r1
ip -n bm-target addr add "$target/24" dev t0
for pair in bm-probe:p0 bm-router:r0 bm-router:r1 bm-target:t0; do ip -n "${pair%:*}" link set "${pair#*:}" up; done
ip -n bm-probe route add default via "$gateway"
ip -n bm-target route add default via 198.18.2.254
router sysctl -q -w net.ipv4.ip_forward=1
# And by IPv6: the router is fe80::1 on the probe's link. An unused table has a default through
# fe80::99, which no host has, at a lower metric: a gateway read from every table would be that one.
ip -n bm-probe addr add 2001:2:0:1::1/64 dev p0 nodad
ip -n bm-router addr add "$gateway6/64" dev r0 nodad
ip -n bm-router addr add 2001:2:0:1::254/64 dev r0 nodad
ip -n bm-router addr add 2001:2:0:2::254/64 dev r1 nodad
ip -n bm-target addr add "$target6/64" dev t0 nodad
ip -n bm-probe -6 route add default via "$gateway6" dev p0 metric 1024
ip -n bm-probe -6 route add default via fe80::99 dev p0 metric 1 table 100
ip -n bm-target -6 route add default via 2001:2:0:2::254
router sysctl -q -w net.ipv6.conf.all.forwarding=1
router nft add table inet gateway
router nft "add chain inet gateway input { type filter hook input priority 0; }"
router nft "add chain inet gateway forward { type filter hook forward priority 0; }"
for address in "$target" "$target6"; do
    for _ in $(seq 50); do probe ping -c 1 -W 1 "$address" > /dev/null 2>&1 && break; done
    probe ping -c 1 -W 1 "$address" > /dev/null || fail "the target does not answer at $address through the router"
done

# Faults: the router forwards nothing to the target, but answers itself; or it takes nothing at
# all from the probe's side but neighbour discovery, which goes on as ARP does (nftables' inet
# family never sees ARP). Each change is one nft transaction, so that no probe sees half a fault.
fault_beyond() {
    printf '%s\n' "add rule inet gateway forward ip daddr $target drop" \
        "add rule inet gateway forward ip6 daddr $target6 drop" | router nft -f -
}
fault_at() {
    printf '%s\n' 'add rule inet gateway input icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept' \
        'add rule inet gateway input iifname r0 drop' 'add rule inet gateway forward iifname r0 drop' | router nft -f -
}
fault_off() {
    printf '%s\n' 'flush chain inet gateway input' 'flush chain inet gateway forward' | router nft -f -
}

mkdir "$work/bin"
# ping on the real clock: it times its round trip by it.
printf '%s\n' 'unset LD_PRELOAD' 'exec /usr/bin/ping "$@"' | fake_ping "$work/bin"
offset=$(($(date -u -d "2023-07-14 10:58:40" +%s) - $(date +%s)))
start_service() {
    printf RUN > "$status"
    rm -f "$pid_file"
    # A shell that loads libfaketime first and becomes the launcher keeps its shared clock alive.
    probe env PATH="$work/bin:/usr/bin:/bin" TZ=UTC LD_PRELOAD="$faketime_library" FAKETIME="$offset" NO_FAKE_STAT=1 \
        /bin/sh -c 'echo $$ >> "$1"; exec "$0"' "$build/brindlemoor" "$work/launchers" || [ $? -eq 2 ] ||
        fail "the service did not start"
    for _ in $(seq 100); do [ -s "$pid_file" ] && return 0; sleep 0.1; done
    fail "no pid file"
}
until_service_time() {
    at=$(($(date -u -d "$1" +%s) - offset))
    while [ "$(date +%s)" -lt "$at" ]; do sleep 0.1; done
}
# A query of the database, its fields apart by spaces; it waits for the service's commit.
sql() { sqlite3 -cmd ".timeout 5000" -separator ' ' "$db" "$1"; }
outages() { sql "SELECT count(*) FROM Outage"; }
wait_for_outages() {
    for _ in $(seq 100); do [ "$(outages)" -ge "$1" ] && return 0; sleep 0.1; done
    fail "$(outages) outages stored, not $1"
}
# The outage of this number, by its start: start and end in real time, lost probes, where, gateway,
# the gateway's probes and replies.
outage() {
    sql "SELECT printf('%.3f', start_utc - $offset), printf('%.3f', end_utc - $offset),
        lost_probes, replace(seen, ' ', '_'), coalesce(gateway, '-'), gateway_probes, gateway_replies
        FROM Outage ORDER BY start_utc LIMIT 1 OFFSET $(($1 - 1))"
}
# Whether two real times are within one probe's cycle (its second's wait, and the pause) of each
# other, or within the seconds given third.
within_a_cycle() { awk -v a="$1" -v b="$2" -v s="${3-1.3}" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= s) }'; }
# Checks outage number $1 against the fault's start and end, where it was seen, the gateway, and
# how often at least it was asked.
check_outage() {
    # shellcheck disable=SC2046  # the outage's fields are meant to split
    set -- "$1" "$2" "$3" "$4" "$5" "$6" $(outage "$1")
    echo "outage $1: $7 to $8, $9 probes lost, ${10}, gateway ${11}, asked ${12} times, answered ${13}"
    within_a_cycle "$7" "$2" || fail "outage $1 starts at $7, the fault at $2"
    within_a_cycle "$8" "$3" || fail "outage $1 ends at $8, the fault at $3"
    [ "${10}" = "$4" ] || fail "outage $1 was seen ${10}, not $4"
    [ "${11}" = "$5" ] || fail "outage $1 names the gateway ${11}, not $5"
    [ "${12}" -ge "$6" ] || fail "outage $1 asked the gateway ${12} times"
}
# A fault that $2 makes for $1 seconds: outage number $3, seen $4, with the gateway $5 asked at
# least $6 times (2 where it is not given).
fault_for() {
    fault_start=$(now)
    "$2"
    sleep "$1"
    fault_end=$(now)
    fault_off
    wait_for_outages "$3"
    check_outage "$3" "$fault_start" "$fault_end" "$4" "$5" "${6-2}"
}
# Echo requests that the router sees on the probe's side, into a file, until stop_capture.
start_capture() {
    router_in_background tcpdump -i r0 -n -U -w "$work/$1.pcap" icmp > /dev/null 2>&1
    capture=$!
    capture_file=$work/$1
    sleep 0.5
}
stop_capture() {
    kill "$capture"
    wait "$capture" 2> /dev/null || true
    capture=
    tcpdump -r "$capture_file.pcap" -n 2> /dev/null | grep 'echo request' > "$capture_file.txt" || true
}
now() { date +%s.%N; }

# The service sees /proc as its unit shows it: its processes alone, no /proc/net.
mount -t proc -o subset=pid proc /proc

echo "== the line up: the router sees echo requests to the target alone"
start_service
start_capture up
sleep 3
stop_capture
[ "$(wc -l < "$work/up.txt")" -ge 10 ] || fail "the router saw $(wc -l < "$work/up.txt") echo requests"
! grep -v "> $target: ICMP echo request" "$work/up.txt" || fail "the router saw other echo requests while the line was up"

echo "== the probe's default route gone for half a minute: no route, and the line down"
back_before=$(journal_lines "the line is back")
fault_start=$(now)
probe ip route del default
sleep 30
[ "$(journal_lines "the line is back")" -eq "$back_before" ] || fail "the journal said the line is back, with no route"
fault_end=$(now)
probe ip route add default via "$gateway"
wait_for_outages 1
check_outage 1 "$fault_start" "$fault_end" no_route - 0
[ "$(journal_lines "the line is down since [0-9:]*: this host has no route to $target: Network is unreachable")" -eq 1 ] ||
    fail "the journal did not say that the line is down for want of a route: $(cat "$work/journal")"
[ "$(journal_lines "the line is back after ")" -eq $((back_before + 1)) ] || fail "the journal said the line is back \
$(($(journal_lines "the line is back after ") - back_before)) times"
! grep -q ' F ' "$probe_times" || fail "probes without a route were taken for failed probes"

echo "== a fault beyond the router: it answers"
fault_for 5 fault_beyond 2 beyond_the_gateway "$gateway"

echo "== a fault at the router, across the top of the hour: one outage"
until_service_time "2023-07-14 10:59:54"
fault_start=$(now)
fault_at
until_service_time "2023-07-14 11:00:06"
fault_end=$(now)
fault_off
wait_for_outages 3
check_outage 3 "$fault_start" "$fault_end" at_the_gateway "$gateway" 2
[ "$(sql "SELECT count(*) FROM HourlyReport WHERE report_hour = 11")" -eq 1 ] || fail "no row for 11:00"
# The half minute without a route is downtime of the hour, with the outages beyond and at the router.
[ "$(sql "SELECT down_s >= 25 + 5 FROM HourlyDistribution WHERE report_hour = 11")" -eq 1 ] ||
    fail "the hour was down for $(sql "SELECT down_s FROM HourlyDistribution WHERE report_hour = 11") s"
[ "$(sql "SELECT start_utc < 1689332400 AND end_utc > 1689332400 FROM Outage ORDER BY start_utc
                    LIMIT 1 OFFSET 2")" -eq 1 ] || fail "the third outage does not span the top of the hour"

echo "== a kill -9 in the middle of an outage, and a start again: none of it lost"
fault_start=$(now)
fault_beyond
sleep 3
kill -KILL "$(cat "$pid_file")"
start_service
sleep 3
fault_end=$(now)
fault_off
wait_for_outages 4
check_outage 4 "$fault_start" "$fault_end" beyond_the_gateway "$gateway" 2
# The probes without a reply that the probe times hold between the outage's start and end: a kill
# between a probe's time and its place in the outage may cost the outage that one probe.
# shellcheck disable=SC2046  # the fields are meant to split
set -- $(sql "SELECT lost_probes, CAST(round(start_utc * 1000) AS INTEGER),
    CAST(round(end_utc * 1000) AS INTEGER) FROM Outage ORDER BY start_utc LIMIT 1 OFFSET 3")
made=$(awk -v from="$2" -v to="$3" '$1 >= from && $1 < to && $3 == "N"' "$probe_times" | wc -l)
[ "$1" -eq "$made" ] || [ "$1" -eq $((made - 1)) ] || fail "the outage counts $1 lost probes of $made"

echo "== a gateway outside the build's ranges, taken from the kernel at once: not asked"
router ip addr add "$other_gateway/24" dev r0
probe ip route replace default via "$other_gateway" dev p0 onlink
start_capture elsewhere
fault_for 4 fault_beyond 5 gateway_not_asked "$other_gateway" 0
stop_capture
[ "$(outage 5 | cut -d ' ' -f 6)" -eq 0 ] || fail "the gateway outside the ranges was asked"
grep -q "> $target: ICMP echo request" "$work/elsewhere.txt" || fail "the router saw no probe"
! grep "> $other_gateway: ICMP echo request" "$work/elsewhere.txt" || fail "an echo request went to $other_gateway"

echo "== a multipath default, one hop of which never answers: the hop the kernel picks is asked"
router ip addr add 198.18.1.253/24 dev r0
router nft "add chain inet gateway hops { type filter hook input priority 1; }"
router nft add rule inet gateway hops ip daddr 198.18.1.253 icmp type echo-request drop
probe ip route replace default nexthop via 198.18.1.253 nexthop via "$gateway"
picked=$(probe ip -o route get "$target" | sed -n 's/.* via \([0-9.]*\) .*/\1/p')
case $picked in
198.18.1.253) seen=at_the_gateway ;;
"$gateway") seen=beyond_the_gateway ;;
*) fail "ip route get names the hop '$picked'" ;;
esac
fault_for 4 fault_beyond 6 "$seen" "$picked"
stop_service() {
    printf STOP > "$status"
    for _ in $(seq 100); do [ -d "/proc/$(cat "$pid_file")" ] || return 0; sleep 0.1; done
    fail "the service did not stop"
}
stop_service

echo "== the target by a name whose name server is beyond the router: while it forwards nothing, the name is not resolved"
use_build "$name_build"
probe ip route replace default via "$gateway"
ip -n bm-target addr add 198.18.2.3/24 dev t0
ip netns exec bm-target python3 "$source_dir/tests/name-server.py" 198.18.2.3 target.test "$target" &
name_server=$!
printf 'nameserver 198.18.2.3\noptions timeout:1 attempts:1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
for _ in $(seq 50); do probe ping -c 1 -W 1 target.test > /dev/null 2>&1 && break; sleep 0.1; done
probe ping -c 1 -W 1 target.test > /dev/null || fail "target.test does not answer by its name"
start_service
sleep 3
fault_start=$(now)
router nft add rule inet gateway forward drop
sleep 8
fault_end=$(now)
fault_off
wait_for_outages 1
# shellcheck disable=SC2046  # the outage's fields are meant to split
set -- $(outage 1)
echo "outage by name: $1 to $2, $3 probes lost, $4"
[ "$4" = name_not_resolved ] || fail "the outage was seen $4, not name_not_resolved"
within_a_cycle "$1" "$fault_start" || fail "the outage starts at $1, the fault at $fault_start"
# A probe cannot end until its name is not found, after the name server's second.
within_a_cycle "$2" "$fault_end" 2.5 || fail "the outage ends at $2, the fault at $fault_end"
! grep -q ' F ' "$probe_times" || fail "probes whose name was not resolved were taken for failed probes"
stop_service

echo "== the target by IPv6: the main table's default, fe80::1, is asked, beyond and at the router"
use_build "$ipv6_build"
start_service
sleep 3
fault_for 5 fault_beyond 1 beyond_the_gateway "$gateway6%p0"
sleep 2
fault_for 5 fault_at 2 at_the_gateway "$gateway6%p0"
stop_service
echo "1 passed, 0 failed"
