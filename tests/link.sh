# A network link for tests, sourced by them: two test hosts in network namespaces of their own,
# "near" (198.18.0.1) and "far" (198.18.0.2, and 198.18.0.3 for a peer of the service), joined
# through vde2's wirefilter, which delays every frame, and nftables on the far host, which drops
# echo requests as a test says. The calling script runs in network and mount namespaces of its
# own, so that no packet leaves them and nothing of the link outlives it. The caller sources
# scripts/lib.sh first.
#
#   link_enter "$0" "$@"       runs the calling script again in those namespaces, once
#   link_create DELAY JITTER   the two hosts and the link, each way DELAY ms, give or take JITTER
#   near COMMAND...            runs a command on the near host; far COMMAND... on the far one
#   near_in_background COMMAND...
#                              ... in the background, with $! the command's own process, which
#                              a kill ends: not the subshell that a function in the background is
#   link_drop_every N          the far host drops every Nth echo request to its first address:
#                              counted apart from the peer's, which would take drops by turns
#   link_drop_none             ... and no longer does
#   link_down / link_up        the far host drops every echo request, or stops doing so
#   link_destroy               stops the link's processes and removes its directory
#
# After link_create, $link_dir is a directory of the link's own for the caller's files.

link_far_address=198.18.0.2
link_peer_address=198.18.0.3

link_enter() { enter_namespaces BRINDLEMOOR_LINK_NAMESPACES "--net --mount --propagation private" "$@"; }

near() { ip netns exec bm-near "$@"; }
near_in_background() { ip netns exec bm-near "$@" & }
far() { ip netns exec bm-far "$@"; }

link_create() {
    link_dir=$(mktemp -d)
    mount -t tmpfs tmpfs "$link_dir"
    # The hosts' names are this mount namespace's alone.
    mkdir -p /run/netns
    mount -t tmpfs tmpfs /run/netns
    ip link set lo up
    # Each host's interface is one end of a pair whose other end is on a bridge here; the two
    # bridges are joined by two tap devices through the switch and the wirefilter.
    for host in near far; do
        ip netns add "bm-$host"
        ip link add "$host-sw" type veth peer name eth0 netns "bm-$host"
        ip link add "br-$host" type bridge
        ip link set "$host-sw" master "br-$host" up
        ip tuntap add "tap-$host" mode tap
        ip link set "tap-$host" master "br-$host" up
        ip link set "br-$host" up
        ip -n "bm-$host" link set lo up
        ip -n "bm-$host" link set eth0 up
    done
    ip -n bm-near addr add 198.18.0.1/24 dev eth0
    ip -n bm-far addr add "$link_far_address/24" dev eth0
    ip -n bm-far addr add "$link_peer_address/24" dev eth0
    vde_switch --daemon --hub --tap tap-near --sock "$link_dir/switch" --pidfile "$link_dir/switch.pid" \
        < /dev/null > "$link_dir/switch.log" 2>&1
    # wirefilter ends when its standard input does; its sleep is the link's to stop.
    setsid -f sh -c 'echo $$ > "$1/wirefilter.pid"; sleep infinity | wirefilter -v "$1/switch:tap://tap-far" -d "$2"' \
        sh "$link_dir" "$1+$2" < /dev/null > "$link_dir/wirefilter.log" 2>&1
    far nft add table inet link
    far nft "add chain inet link input { type filter hook input priority 0; }"
    # Until the link carries echo requests, nothing has been tested.
    for _ in $(seq 50); do near ping -c 1 -W 1 "$link_far_address" > /dev/null 2>&1 && return 0; done
    echo "link: the far host does not answer" >&2
    return 1
}

link_drop_every() {
    far nft add rule inet link input ip daddr "$link_far_address" icmp type echo-request numgen inc mod "$1" == 0 \
        drop comment loss
}
link_down() { far nft insert rule inet link input icmp type echo-request drop comment down; }
link_rule_off() {
    handle=$(far nft -a list chain inet link input | sed -n "s/.*comment \"$1\" # handle \([0-9]*\)/\1/p")
    for h in $handle; do far nft delete rule inet link input handle "$h"; done
}
link_drop_none() { link_rule_off loss; }
link_up() { link_rule_off down; }

link_destroy() {
    [ -n "${link_dir-}" ] || return 0
    # The wirefilter's session, and the switch.
    if [ -s "$link_dir/wirefilter.pid" ]; then pkill -KILL -s "$(cat "$link_dir/wirefilter.pid")" || true; fi
    if [ -s "$link_dir/switch.pid" ]; then kill -KILL "$(cat "$link_dir/switch.pid")" 2>/dev/null || true; fi
    # Lazily: a process killed a moment ago may still hold a file of it open.
    umount --lazy "$link_dir" && rmdir "$link_dir"
}
