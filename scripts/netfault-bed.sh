#!/usr/bin/env bash
# A two-host test network for the fault tests: a server host 198.18.0.1 and a
# client host 198.18.0.2, each in its own network namespace, joined through a
# bridge in a third namespace. Faults are nftables rules on the receiving side
# of each host (an input chain per host); delay is a vde hub and wirefilter
# spliced into the client's side of the bridge. Needs root.
#
#   netfault-bed.sh up ID            make the hosts (names end in ID)
#   netfault-bed.sh rules ID HOST [RULE...]
#                                    replace HOST's (server|client) input rules
#   netfault-bed.sh delay ID MS JITTER
#                                    delay both directions by MS+-JITTER ms;
#                                    returns once the link forwards (call it
#                                    while the server host drops nothing)
#   netfault-bed.sh undelay ID       take the delay out again
#   netfault-bed.sh down ID          remove everything made for ID
#   netfault-bed.sh reap             remove the beds of processes that are gone
#   netfault-bed.sh can-delay        succeeds when the delay tools are there
#
# ID is the pid of the test process that owns the bed.
set -euo pipefail

readonly SERVER_ADDRESS=198.18.0.1
readonly CLIENT_ADDRESS=198.18.0.2
readonly STATE_ROOT=/tmp/netfault-bed

server_ns() { echo "nfbS-$1"; }
client_ns() { echo "nfbC-$1"; }
switch_ns() { echo "nfbN-$1"; }

up() {
    local id=$1 s c n
    s=$(server_ns "$id") c=$(client_ns "$id") n=$(switch_ns "$id")
    mkdir -p "$STATE_ROOT/$id"
    ip netns add "$s"
    ip netns add "$c"
    ip netns add "$n"
    ip -n "$n" link add br0 type bridge
    ip -n "$n" link set br0 up
    # Made straight inside the namespaces, so nothing appears in the caller's.
    ip link add nfs"$id" netns "$s" type veth peer name nfsn"$id" netns "$n"
    ip link add nfc"$id" netns "$c" type veth peer name nfcn"$id" netns "$n"
    ip -n "$n" link set nfsn"$id" master br0 up
    ip -n "$n" link set nfcn"$id" master br0 up
    ip -n "$s" addr add "$SERVER_ADDRESS"/24 dev nfs"$id"
    ip -n "$c" addr add "$CLIENT_ADDRESS"/24 dev nfc"$id"
    local host
    for host in "$s" "$c"; do
        ip -n "$host" link set lo up
        ip netns exec "$host" nft add table inet netfault
        ip netns exec "$host" nft add chain inet netfault input \
            '{ type filter hook input priority 0; policy accept; }'
    done
    ip -n "$s" link set nfs"$id" up
    ip -n "$c" link set nfc"$id" up
    # Static neighbours: a lost ARP exchange would add its own seconds.
    ip -n "$s" neigh replace "$CLIENT_ADDRESS" lladdr "$(mac "$c" nfc"$id")" dev nfs"$id" nud permanent
    ip -n "$c" neigh replace "$SERVER_ADDRESS" lladdr "$(mac "$s" nfs"$id")" dev nfc"$id" nud permanent
}

mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }

rules() {
    local id=$1 host=$2 ns
    shift 2
    case $host in
    server) ns=$(server_ns "$id") ;;
    client) ns=$(client_ns "$id") ;;
    *) echo "unknown host $host" >&2 && exit 2 ;;
    esac
    {
        echo "flush chain inet netfault input"
        local rule
        for rule in "$@"; do
            echo "add rule inet netfault input $rule"
        done
    } | ip netns exec "$ns" nft -f -
}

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
# second. A connect to a closed port of the server host crosses the link
# both ways once it forwards (refused: exit 1; no answer: timeout's 124).
await_link() {
    local id=$1 tries=0 status
    while :; do
        status=0
        ip netns exec "$(client_ns "$id")" timeout 0.5 \
            bash -c ": </dev/tcp/$SERVER_ADDRESS/9" 2>/dev/null || status=$?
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

down() {
    local id=$1 ns
    stop_vde "$id"
    for ns in "$(server_ns "$id")" "$(client_ns "$id")" "$(switch_ns "$id")"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "${STATE_ROOT:?}/$id"
}

can-delay() { command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; }

reap() {
    local name id
    for name in $(ip netns list | awk '{print $1}' | grep -E '^nfb[SCN]-[0-9]+$' || true); do
        id=${name#nfb?-}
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
up | rules | delay | undelay | down | reap | can-delay) "$@" ;;
*) echo "usage: $0 up|rules|delay|undelay|down|reap|can-delay ..." >&2 && exit 2 ;;
esac
