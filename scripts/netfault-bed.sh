#!/usr/bin/env bash
# A test network for the fault tests: a client host 198.18.0.2 and a server
# host 198.18.0.1 (or several: 198.18.0.11, .12, ...), each in its own network
# namespace, joined through a bridge in one more namespace. Faults are nftables
# rules on the receiving side of each host (an input chain per host); delay is
# a vde hub and wirefilter spliced into the client's side of the bridge. Needs
# root.
#
#   netfault-bed.sh up ID [SERVERS]  make the hosts (names end in ID): the
#                                    client and the host "server", or with
#                                    SERVERS (2 to 9) the hosts "server1" ...
#   netfault-bed.sh rules ID HOST [RULE...]
#                                    replace HOST's (client|server|serverK)
#                                    input rules
#   netfault-bed.sh partition ID HOST
#                                    cut server host HOST off: it drops all it
#                                    receives, the client all it gets from it
#   netfault-bed.sh refuse ID HOST   server host HOST answers every TCP segment
#                                    with a reset
#   netfault-bed.sh heal ID HOST     undo partition or refuse (HOST's input
#                                    rules: none)
#   netfault-bed.sh delay ID MS JITTER
#                                    delay both directions by MS+-JITTER ms;
#                                    returns once the link forwards (call it
#                                    while the server hosts drop nothing)
#   netfault-bed.sh undelay ID       take the delay out again
#   netfault-bed.sh down ID          remove everything made for ID
#   netfault-bed.sh reap             remove the beds of processes that are gone
#   netfault-bed.sh can-delay        succeeds when the delay tools are there
#
# ID is the pid of the test process that owns the bed.
set -euo pipefail

readonly CLIENT_ADDRESS=198.18.0.2
readonly STATE_ROOT=/tmp/netfault-bed
readonly BED_NAMESPACES='^nfb(S[1-9]?|C|N)-[0-9]+$'

# A host's tag names its namespace, nfb<TAG>-ID, and its interfaces.
tag() {
    case $1 in
    client) echo C ;;
    server) echo S ;;
    server[1-9]) echo "S${1#server}" ;;
    *) echo "unknown host $1" >&2 && exit 2 ;;
    esac
}

host_ns() {
    local t
    t=$(tag "$2")
    echo "nfb$t-$1"
}
client_ns() { host_ns "$1" client; }
switch_ns() { echo "nfbN-$1"; }

# Interfaces: nf<tag><ID> in the host, nf<tag>n<ID> on the switch (for the
# two-host bed nfs<ID>, nfsn<ID>, nfc<ID> and nfcn<ID>).
host_link() {
    local t
    t=$(tag "$2")
    echo "nf${t,,}$1"
}
switch_link() {
    local t
    t=$(tag "$2")
    echo "nf${t,,}n$1"
}

address() {
    case $1 in
    client) echo "$CLIENT_ADDRESS" ;;
    server) echo 198.18.0.1 ;;
    server[1-9]) echo "198.18.0.$((10 + ${1#server}))" ;;
    *) echo "unknown host $1" >&2 && exit 2 ;;
    esac
}

# The server hosts of bed ID, as up wrote them down.
servers() { cat "$STATE_ROOT/$1/servers"; }

up() {
    local id=$1 count=${2:-1} hosts=() host k
    if ((count == 1)); then
        hosts=(server)
    elif ((count >= 2 && count <= 9)); then
        for ((k = 1; k <= count; ++k)); do hosts+=("server$k"); done
    else
        echo "a bed has 1 to 9 server hosts, not $count" >&2 && exit 2
    fi
    mkdir -p "$STATE_ROOT/$id"
    printf '%s\n' "${hosts[@]}" >"$STATE_ROOT/$id/servers"
    ip netns add "$(switch_ns "$id")"
    ip -n "$(switch_ns "$id")" link add br0 type bridge
    ip -n "$(switch_ns "$id")" link set br0 up
    for host in client "${hosts[@]}"; do
        add_host "$id" "$host"
    done
    # A second input chain on the client drops what a partitioned server host
    # sends, whatever rules the client's own chain holds.
    printf '%s\n' "add set inet netfault partitioned { type ipv4_addr; }" \
        "add chain inet netfault partitions { type filter hook input priority 0; policy accept; }" \
        "add rule inet netfault partitions ip saddr @partitioned drop" |
        ip netns exec "$(client_ns "$id")" nft -f -
    # Static neighbours: a lost ARP exchange would add its own seconds.
    local c cl s sl
    c=$(client_ns "$id") cl=$(host_link "$id" client)
    for host in "${hosts[@]}"; do
        s=$(host_ns "$id" "$host") sl=$(host_link "$id" "$host")
        ip -n "$s" neigh replace "$CLIENT_ADDRESS" lladdr "$(mac "$c" "$cl")" dev "$sl" nud permanent
        ip -n "$c" neigh replace "$(address "$host")" lladdr "$(mac "$s" "$sl")" dev "$cl" nud permanent
    done
}

# One host on the switch, with an empty input chain.
add_host() {
    local id=$1 host=$2 ns n hl sl
    ns=$(host_ns "$id" "$host") n=$(switch_ns "$id")
    hl=$(host_link "$id" "$host") sl=$(switch_link "$id" "$host")
    ip netns add "$ns"
    # Made straight inside the namespaces, so nothing appears in the caller's.
    ip link add "$hl" netns "$ns" type veth peer name "$sl" netns "$n"
    ip -n "$n" link set "$sl" master br0 up
    ip -n "$ns" addr add "$(address "$host")"/24 dev "$hl"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" nft add table inet netfault
    ip netns exec "$ns" nft add chain inet netfault input \
        '{ type filter hook input priority 0; policy accept; }'
    ip -n "$ns" link set "$hl" up
}

mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }

rules() {
    local id=$1 host=$2 ns
    shift 2
    ns=$(host_ns "$id" "$host")
    {
        echo "flush chain inet netfault input"
        local rule
        for rule in "$@"; do
            echo "add rule inet netfault input $rule"
        done
    } | ip netns exec "$ns" nft -f -
}

# Sets a server host's input rules to RULE (empty: none) and whether the
# client drops what that host sends.
server_fault() {
    local id=$1 host=$2 rule=$3 partitioned=$4 element
    [[ $host == server* ]] || { echo "$host is not a server host" >&2 && exit 2; }
    rules "$id" "$host" ${rule:+"$rule"}
    element="{ $(address "$host") }"
    {
        # Adding first makes the delete succeed whether the address was there or not.
        echo "add element inet netfault partitioned $element"
        ((partitioned)) || echo "delete element inet netfault partitioned $element"
    } | ip netns exec "$(client_ns "$id")" nft -f -
}

partition() { server_fault "$1" "$2" drop 1; }
refuse() { server_fault "$1" "$2" "meta l4proto tcp reject with tcp reset" 0; }
heal() { server_fault "$1" "$2" "" 0; }

delay() {
    local id=$1 ms=$2 jitter=$3 n dir
    n=$(switch_ns "$id") dir=$STATE_ROOT/$id
    ip -n "$n" link add br1 type bridge
    ip -n "$n" link set br1 up
    ip -n "$n" tuntap add nfta"$id" mode tap
    ip -n "$n" tuntap add nftb"$id" mode tap
    ip -n "$n" link set nfta"$id" master br1 up
    ip -n "$n" link set nftb"$id" master br0 up
    ip -n "$n" link set nfcn"$id" master br1
    ip netns exec "$n" vde_switch --daemon --hub --tap nfta"$id" --sock "$dir/switch" \
        --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1
    # The session leader writes its pid, which is also the group of the pipe.
    # shellcheck disable=SC2016 # expanded by that inner shell
    ip netns exec "$n" setsid -f sh -c 'echo $$ >"$1"; sleep infinity | wirefilter -v "$2" -d "$3"' \
        sh "$dir/wirefilter.pgid" "$dir/switch:tap://nftb$id" "$ms+$jitter" \
        </dev/null >"$dir/wirefilter.log" 2>&1
    local tries=0
    until [[ -s $dir/wirefilter.pgid && -s $dir/switch.pid ]]; do
        ((++tries < 50)) || { echo "vde did not start" >&2 && exit 1; }
        sleep 0.1
    done
    await_link "$id"
}

# The pid files are written before wirefilter has opened its tap; until it
# has, the link drops everything and a lost SYN costs the first calls a
# second. A connect to a closed port of a server host crosses the link both
# ways once it forwards (refused: exit 1; no answer: timeout's 124).
await_link() {
    local id=$1 tries=0 status target
    target=$(address "$(servers "$id" | head -n 1)")
    while :; do
        status=0
        ip netns exec "$(client_ns "$id")" timeout 0.5 \
            bash -c ": </dev/tcp/$target/9" 2>/dev/null || status=$?
        ((status == 124)) || return 0
        ((++tries < 40)) || { echo "the delayed link does not forward" >&2 && exit 1; }
    done
}

stop_vde() {
    local dir=$STATE_ROOT/$1 pid
    if [[ -s $dir/wirefilter.pgid ]]; then
        pid=$(cat "$dir/wirefilter.pgid")
        if grep -q wirefilter "/proc/$pid/cmdline" 2>/dev/null; then
            kill -TERM -- "-$pid" 2>/dev/null || true
        fi
        rm -f "$dir/wirefilter.pgid"
    fi
    if [[ -s $dir/switch.pid ]]; then
        pid=$(cat "$dir/switch.pid")
        if grep -q vde_switch "/proc/$pid/cmdline" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
        fi
        rm -f "$dir/switch.pid"
    fi
}

undelay() {
    local id=$1 n
    n=$(switch_ns "$id")
    stop_vde "$id"
    ip -n "$n" link set nfcn"$id" master br0 2>/dev/null || true
    ip -n "$n" link del nfta"$id" 2>/dev/null || true
    ip -n "$n" link del nftb"$id" 2>/dev/null || true
    ip -n "$n" link del br1 2>/dev/null || true
}

bed_namespaces() { ip netns list | awk '{print $1}' | grep -E "$BED_NAMESPACES" || true; }

down() {
    local id=$1 ns
    stop_vde "$id"
    for ns in $(bed_namespaces | grep -E -- "-$id\$" || true); do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "${STATE_ROOT:?}/$id"
}

can-delay() { command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; }

reap() {
    local name id
    for name in $(bed_namespaces); do
        id=${name##*-}
        kill -0 "$id" 2>/dev/null || down "$id"
    done
    if [[ -d $STATE_ROOT ]]; then
        for name in "$STATE_ROOT"/*; do
            id=${name##*/}
            [[ $id =~ ^[0-9]+$ ]] && ! kill -0 "$id" 2>/dev/null && down "$id"
        done
    fi
    return 0
}

case ${1:-} in
up | rules | partition | refuse | heal | delay | undelay | down | reap | can-delay) "$@" ;;
*) echo "usage: $0 up|rules|partition|refuse|heal|delay|undelay|down|reap|can-delay ..." >&2 && exit 2 ;;
esac
