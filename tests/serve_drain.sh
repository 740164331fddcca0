#!/usr/bin/env bash
# platoon-serve on SIGTERM and SIGINT: it stops accepting, lets the exchange
# in progress finish and answers it, says so on its last line, and exits 0;
# an exchange that outlasts --drain-ms is counted as cut short, and nothing
# about it is printed after that line.
# Usage: serve_drain.sh PLATOON_SERVE
set -euo pipefail
serve=$(realpath "$1")
work=$(mktemp -d)
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "serve-drain: $*" >&2; exit 1; }

# Vehicle 7's follower request, in two pieces, and the accept into platoon 42.
request_head='\x07\x00\x00\x00\x02'
request_tail='\x00\x00\x00\x00'
accept_reply=' 07 00 00 00 03 2a 00 00 00'

start_server() { # start_server [options...]: sets server_pid and port
    "$serve" --port 0 "$@" >"$work/serve.out" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q '^listening on ' "$work/serve.out" && break
        sleep 0.1
    done
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
    [[ -n $port ]] || fail "no listening line: $(cat "$work/serve.out")"
}

# Returns once the server holds `count` sockets: its listener and the
# connections it has accepted (not those still waiting in the backlog).
await_sockets() {
    for _ in $(seq 100); do
        [[ $(find "/proc/$server_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l) -ge $1 ]] && return
        sleep 0.05
    done
    fail "the server did not accept the connection"
}

stop_and_check_last_line() { # stop_and_check_last_line <expected last line>
    wait "$server_pid" || fail "platoon-serve exited $? after the signal"
    server_pid=
    last=$(tail -n 1 "$work/serve.out")
    [[ $last == "$1" ]] || fail "last line '$last', not '$1': $(cat "$work/serve.out")"
}

# An exchange in progress when SIGTERM comes is answered before the exit.
start_server
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf "$request_head" >&3
await_sockets 2
kill -TERM "$server_pid"
sleep 0.3
kill -0 "$server_pid" 2>/dev/null || fail "exited without waiting for the exchange: $(cat "$work/serve.out")"
printf "$request_tail" >&3
reply=$(timeout 10 head -c 9 <&3 | od -An -tx1 | tr -s ' ' | tr -d '\n')
exec 3<&-
[[ $reply == "$accept_reply" ]] || fail "the exchange in progress got '$reply'"
stop_and_check_last_line "stopped: 1 exchange finished, 0 cut short"
grep -q '^served vehicle 7 from 127\.0\.0\.1:[0-9]*$' "$work/serve.out" || fail "no exchange line: $(cat "$work/serve.out")"

# One that does not finish within --drain-ms is cut short at its end, in
# silence.
start_server --drain-ms 300
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf "$request_head" >&4
await_sockets 2
started=$(date +%s%N)
kill -INT "$server_pid"
stop_and_check_last_line "stopped: 0 exchanges finished, 1 cut short"
took_ms=$((($(date +%s%N) - started) / 1000000))
exec 4<&-
((took_ms >= 250)) || fail "stopped after $took_ms ms, before --drain-ms 300"
((took_ms < 2500)) || fail "stopped after $took_ms ms: waited for the request timeout"
echo "serve drain passed"
