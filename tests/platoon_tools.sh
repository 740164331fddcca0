#!/usr/bin/env bash
# The command-line programs' argument handling and what they print: a table of
# argument lists, each with the exit status it must end with and pieces of text
# its output must (or, after "!", must not) contain.
# Usage: platoon_tools.sh PLATOON_SERVE PLATOON_CALL
set -euo pipefail
serve=$(realpath "$1")
call=$(realpath "$2")
work=$(mktemp -d)
server_pids=()
cleanup() {
    for pid in "${server_pids[@]}"; do kill -CONT "$pid" 2>/dev/null && kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
failures=0
fail() {
    echo "platoon tools: $*" >&2
    failures=$((failures + 1))
}

# Starts a server with the given arguments and sets `port` to where it
# listens. (Not in a subshell, which would keep its pid from the cleanup.)
start_server() {
    local log=$1
    shift
    "$serve" --port 0 "$@" >"$log" 2>&1 &
    server_pids+=($!)
    for _ in $(seq 100); do
        grep -qs '^listening on ' "$log" && break
        sleep 0.1
    done
    port=$(sed -n 's/^listening on .*:\([0-9]*\)\( (TLS)\)\{0,1\}$/\1/p' "$log")
    [[ -n $port ]] || { echo "platoon tools: no server: $(cat "$log")" >&2; exit 1; }
}

# A self-signed server certificate for localhost and 127.0.0.1, and one of
# somebody else's, both made by the openssl command line.
for name in server other; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=localhost" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout $name.key -out $name.crt 2>/dev/null
done

start_server plain.out --address localhost
plain=$port
start_server tls.out --cert server.crt --key server.key --no-client-cert
tls=$port

# Runs one row: STATUS FRAGMENTS COMMAND...
expect() {
    local status=$1 fragments=$2
    shift 2
    local got=0
    timeout 20 "$@" </dev/null >row.out 2>&1 || got=$?
    local row="${1##*/} ${*:2}"
    [[ $got -eq $status ]] || fail "$row: exit $got, not $status: $(head -c 400 row.out)"
    local fragment
    IFS='~' read -ra pieces <<<"$fragments"
    for fragment in "${pieces[@]}"; do
        if [[ $fragment == !* ]]; then
            ! grep -qF -- "${fragment#!}" row.out || fail "$row: \"${fragment#!}\" in: $(head -c 400 row.out)"
        else
            grep -qF -- "$fragment" row.out || fail "$row: no \"$fragment\" in: $(head -c 400 row.out)"
        fi
    done
    # A message is read by a person: no line of hundreds of digits.
    if [[ -n $(awk 'length > 160' row.out) ]]; then
        fail "$row: a line longer than 160 columns: $(head -c 400 row.out)"
    fi
}

# status | pieces of the output, "~" between them | program | arguments, where
# PLAIN and TLS are the two servers' ports
while IFS='|' read -r status fragments program arguments; do
    [[ -z $status || $status == \#* ]] && continue
    arguments=${arguments//PLAIN/$plain}
    arguments=${arguments//TLS/$tls}
    read -ra argv <<<"$arguments"
    expect "$status" "$fragments" "${!program}" "${argv[@]}"
done <<'ROWS'
# Numbers: decimal digits within bounds, and a message that names the bound
2|--count: must be at least 1~!not in range|call|127.0.0.1 1 --vehicle 1 --count 0
2|--timeout: must be at least 1|call|127.0.0.1 1 --vehicle 1 --timeout 0
2|--concurrency: must be at least 1|call|127.0.0.1 1 --vehicle 1 --count 1 --concurrency 0
2|--timeout: must be at most 86400000|call|127.0.0.1 1 --vehicle 1 --timeout 9223372036854775807
2|--timeout: must be at most 86400000|call|127.0.0.1 1 --vehicle 1 --timeout 99999999999999999999999
2|--timeout: must be a decimal number|call|127.0.0.1 1 --vehicle 1 --timeout -5
2|--timeout: must be a decimal number|call|127.0.0.1 1 --vehicle 1 --timeout 1.5
2|--concurrency: must be at most 1024|call|127.0.0.1 1 --vehicle 1 --count 1 --concurrency 4294967295
2|--count: must be at most 4294967295|call|127.0.0.1 1 --vehicle 1 --count 4294967296
2|port: must be a decimal number|call|127.0.0.1 0x10 --vehicle 1
2|port: must be at least 1|call|127.0.0.1 0 --vehicle 1
2|port: must be at most 65535|call|127.0.0.1 65536 --vehicle 1
2|--concurrent: must be at least 1|serve|--concurrent 0
2|--concurrent: must be at most 65536|serve|--concurrent 65537
2|--port: must be a decimal number|serve|--port 0x10
2|--port: must be a decimal number|serve|--port -1
2|--port: must be at most 65535|serve|--port 65536
# A host name is resolved; one that is not is a usage error that says so
2|--address aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid: ~give a numeric address|serve|--address aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid
0|vehicle 7 type 3 (accept) platoon 42|call|localhost PLAIN --vehicle 7
# A leading zero is still decimal (not octal): ten calls, not eight
0|10 calls, 0 failed|call|127.0.0.1 PLAIN --vehicle 1 --count 010
# A summary gives rates and latencies of the calls that succeeded, if any
0|20 calls, 0 failed~calls/s, p50 ~!succeeded|call|127.0.0.1 PLAIN --vehicle 1 --count 20 --concurrency 4
1|3 calls, 3 failed; 3 x asio.misc:2 (End of file)~no call succeeded~!calls/s~!p50|call|127.0.0.1 TLS --vehicle 1 --count 3
# A plaintext call that a TLS server closes at once comes with a hint
1|call failed: asio.misc:2 (End of file)~may require TLS (--ca FILE)|call|127.0.0.1 TLS --vehicle 1
1|may require TLS (--ca FILE)|call|127.0.0.1 TLS --vehicle 1 --count 2
0|vehicle 1 type 3 (accept) platoon 42|call|localhost TLS --vehicle 1 --ca server.crt
1|certificate verify failed~!may require TLS|call|localhost TLS --vehicle 1 --ca other.crt
# Kept connections are a matter of many calls; without them, no line about them
2|--keep-connections requires --count|call|127.0.0.1 PLAIN --vehicle 1 --keep-connections
0|5 calls, 0 failed~!connections:|call|127.0.0.1 PLAIN --vehicle 1 --count 5
ROWS

# With fewer threads than asked for, the callers that started make every call;
# with more callers asked for than calls, no more start than calls. A user
# of its own (no other process counts against its limit) with a limit on
# threads; as root only, since only root can switch users.
if [[ $(id -u) -eq 0 ]] && command -v prlimit >/dev/null && command -v setpriv >/dev/null; then
    as_user=(setpriv --reuid=$((2000000000 + $$)) --regid=$((2000000000 + $$)) --clear-groups "$call")
    # The fewest threads one call needs: the program's own, its loop's, one
    # caller and whatever a sanitizer runs.
    least=
    for threads in $(seq 1 8); do
        if prlimit --nproc="$threads" "${as_user[@]}" 127.0.0.1 "$plain" --vehicle 1 --count 1 >/dev/null 2>&1; then
            least=$threads
            break
        fi
    done
    # Calls to a stopped server (its system still takes the connections)
    # wait for their whole budget, so the callers that started are all still
    # there when the next one cannot.
    start_server held.out
    held=$port
    kill -STOP "${server_pids[-1]}"
    if [[ -z $least ]]; then
        fail "no call succeeded with a limit of 8 threads"
    else
        expect 1 "cannot start a caller" \
            prlimit --nproc=$((least - 1)) "${as_user[@]}" 127.0.0.1 "$plain" --vehicle 1 --count 8 --concurrency 8
        expect 1 "started 2 of 4 callers~4 calls, 4 failed" prlimit --nproc=$((least + 1)) "${as_user[@]}" \
            127.0.0.1 "$held" --vehicle 1 --count 4 --concurrency 4 --timeout 1000
        expect 1 "2 calls, 2 failed~!started" prlimit --nproc=$((least + 1)) "${as_user[@]}" \
            127.0.0.1 "$held" --vehicle 1 --count 2 --concurrency 1000 --timeout 300
    fi
    kill -CONT "${server_pids[-1]}"
else
    echo "platoon tools: the rows with a limit on threads need root, prlimit and setpriv: skipped"
fi

# With --keep-connections one connection carries two requests: both are
# served from the same peer port; without it the server closes after the first.
kept_exchanges() {
    local port=$1
    exec 3<>/dev/tcp/127.0.0.1/"$port"
    # Vehicle 1, follower request, twice; the answers are 9 bytes each.
    printf '\x01\x00\x00\x00\x02\x00\x00\x00\x00' >&3
    local first second
    first=$(timeout 10 head -c 9 <&3 | od -An -tx1 | tr -d ' \n')
    # A closed connection may refuse it: in a subshell, which a SIGPIPE ends alone.
    (printf '\x01\x00\x00\x00\x02\x00\x00\x00\x00' >&3) 2>/dev/null || true
    second=$(timeout 10 head -c 9 <&3 | od -An -tx1 | tr -d ' \n')
    exec 3<&-
    echo "$first $second"
}
start_server kept.out --keep-connections
kept=$port
answer=01000000032a000000 # vehicle 1, accept, platoon 42
[[ $(kept_exchanges "$kept") == "$answer $answer" ]] || fail "--keep-connections: not two answers on one connection"
served_from=$(sed -n 's/^served vehicle 1 from //p' kept.out | sort -u)
[[ $(grep -c '^served vehicle 1 from ' kept.out) -eq 2 && $(wc -l <<<"$served_from") -eq 1 ]] ||
    fail "--keep-connections: the two requests did not come on one connection: $(cat kept.out)"
[[ $(kept_exchanges "$plain") == "$answer " ]] || fail "without --keep-connections: a second answer came"
# A client that keeps its connections, one caller after another: one
# connection carries every call; four callers at once (how many connections
# they open depends on how their calls interleave) fail none either.
expect 0 "20 calls, 0 failed~connections: 1 opened, 19 reused, 0 retried" \
    "$call" 127.0.0.1 "$kept" --vehicle 1 --count 20 --keep-connections
expect 0 "40 calls, 0 failed~connections: " \
    "$call" 127.0.0.1 "$kept" --vehicle 1 --count 40 --concurrency 4 --keep-connections

# The servers stop cleanly (a sanitizer's report would change the status).
for pid in "${server_pids[@]}"; do
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    [[ $status -eq 0 ]] || fail "platoon-serve exited $status after SIGINT: $(cat ./*.out)"
done
server_pids=()

if [[ $failures -ne 0 ]]; then
    echo "platoon tools: $failures failed" >&2
    exit 1
fi
echo "platoon tools passed"
