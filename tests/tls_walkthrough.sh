#!/usr/bin/env bash
# The README's TLS walk-through, end to end: make a test CA and two
# certificates with the openssl command line, serve with mutual TLS, call with
# and without a client certificate and in the clear, stop the server with
# SIGINT.
# Usage: tls_walkthrough.sh PLATOON_SERVE PLATOON_CALL
set -euo pipefail
serve=$(realpath "$1")
call=$(realpath "$2")
work=$(mktemp -d)
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "walk-through: $*" >&2; exit 1; }

# A CA, a server certificate for localhost and 127.0.0.1, a client certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Platoon test CA" -keyout ca.key -out ca.crt \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -out server.crt \
    -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=vehicle-7" \
    -keyout client.key -out client.csr 2>/dev/null
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -out client.crt \
    -extfile <(printf 'extendedKeyUsage=clientAuth\n') 2>/dev/null

# Port 0: the system chooses; the server prints where it listens.
"$serve" --port 0 --cert server.crt --key server.key --client-ca ca.crt >serve.out 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' serve.out && break
    sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) (TLS)$/\1/p' serve.out)
[[ -n $port ]] || fail "no listening line: $(cat serve.out)"

out=$("$call" localhost "$port" --vehicle 7 --ca ca.crt --cert client.crt --key client.key)
[[ $out == "vehicle 7 type 3 (accept) platoon 42" ]] || fail "unexpected response: $out"

status=0
"$call" localhost "$port" --vehicle 8 --ca ca.crt 2>call.err || status=$?
[[ $status -eq 1 ]] || fail "a call without a client certificate exited $status"
grep -q '^call failed: asio.ssl:' call.err || fail "unexpected error text: $(cat call.err)"

status=0
"$call" localhost "$port" --vehicle 10 2>call.err || status=$?
[[ $status -eq 1 ]] || fail "a plaintext call exited $status"
grep -q '^call failed: asio.misc:2 (End of file)' call.err || fail "unexpected error text: $(cat call.err)"
grep -q '^hint: .*it may require TLS (--ca FILE)$' call.err || fail "no hint: $(cat call.err)"

kill -INT "$server_pid"
wait "$server_pid" || fail "platoon-serve exited $? after SIGINT"
server_pid=
grep -q '^served vehicle 7 from 127\.0\.0\.1:[0-9]* (client CN=vehicle-7)$' serve.out || fail "no exchange line: $(cat serve.out)"
grep -q '^error: asio.ssl:' serve.out || fail "no error line for the refused client: $(cat serve.out)"
[[ $(tail -n 1 serve.out) == "stopped: 0 exchanges finished, 0 cut short" ]] || fail "no clean stop: $(cat serve.out)"
echo "walk-through passed"
