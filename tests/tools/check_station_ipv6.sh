#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# An IPv6 station against the real server on LISTEN_IP=::, over ::1 in a
# network namespace of its own: orvela_station registers with
# --server '[::1]:30001', talks, and its stream reaches the gateway (an
# IPv4 listener, as every gateway is); then a transmission played by
# orvela_txgen on the repeater side reaches the station, and the
# server's keepalive arrives. The log shows the station by its IPv6
# text. Needs root (namespace, capture socket); skipped otherwise, and
# where the namespace has no ::1.
#
# Usage: check_station_ipv6.sh ORVELA_SRV ORVELA_STATION ORVELA_TXGEN
set -u
srv=$1 station=$2 txgen=$3

if [ "$(id -u)" != 0 ]; then
	echo "SKIP: the IPv6 station check needs root, for a network namespace and the capture socket"
	exit 77
fi
ns=orvela_st6_$$
work=$(mktemp -d /tmp/orvela_station_ipv6.XXXXXX) || exit 1
pids=()
cleanup() {
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null
	done
	for pid in "${pids[@]}"; do
		wait "$pid" 2>/dev/null
	done
	ip netns del "$ns" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add "$ns" || exit 1
ip -n "$ns" link set lo up
# Not a function: a background job must be the program itself (ip netns
# exec executes it in its own place), so that the cleanup ends it by its
# pid.
in_ns="ip netns exec $ns"
if ! $in_ns ip -6 addr show dev lo | grep -q 'inet6 ::1/128'; then
	echo "SKIP: the IPv6 station check needs ::1, which a new network namespace lacks here (IPv6 disabled?)"
	exit 77
fi

# TEST6 is the LOCAL_USER, the one station answered at its own port: on
# the server's host the server holds LISTEN_PORT.
cat >"$work/srv.cfg" <<EOF
OWNER=KVZ001
LOCAL_USER=TEST6
LISTEN_IF=lo
LISTEN_IP=::
LISTEN_PORT=30001
GW_IP=127.0.0.1
GW_PORT=40000
ALLOW=Y
MAX_USERS=5
LINK=198.18.255.254 KVZ009
USERS=NOCALL
EOF
log=$work/srv.log

# Waits up to $2 tenths of a second for the text $1 in the log.
wait_log() {
	for _ in $(seq "$2"); do
		grep -qF -- "$1" "$log" 2>/dev/null && return 0
		sleep 0.1
	done
	return 1
}
fail() {
	echo "FAIL: $*"
	for f in srv.log gw.out st.out; do
		echo "--- $f"
		cat "$work/$f" 2>/dev/null
	done
	exit 1
}

$in_ns "$srv" "$work/srv.cfg" "$log" &
pids+=($!)
wait_log "entering processing loop" 50 || fail "the server did not start"

$in_ns timeout 20 "$station" --bind 127.0.0.1:40000 --for 10 >"$work/gw.out" 2>&1 &
pids+=($!)
$in_ns timeout 20 "$station" --server '[::1]:30001' --bind '[::1]:30002' --call TEST6 \
	--talk --talk-after 0.3 --frames 20 --for 8 >"$work/st.out" 2>&1 &
st=$!
pids+=($st)
wait_log "new CALL=TEST6 ,ip=::1, users=1" 30 || fail "the IPv6 station was not admitted by its text"
# Its turn ends 2 s after its last packet; only then does it hear the
# repeater.
wait_log "End transmission from IP ::1" 60 || fail "the station's turn did not end"
$in_ns timeout 10 "$txgen" --quiet --to 127.0.0.2 --bind 127.0.0.3:20000 --frames 50 ||
	fail "orvela_txgen failed"
wait $st

grep -q 'my="TEST6   ".*frames=20 missing=0 .*end=yes' "$work/gw.out" ||
	fail "the IPv6 station's stream did not reach the gateway"
grep -q 'frames=50 missing=0 duplicates=0 .*end=yes' "$work/st.out" ||
	fail "the repeater's stream did not reach the IPv6 station"
grep -q '^keepalive from server \[::1\]:30001 call="KVZ001" .*registered' "$work/st.out" &&
	grep -q '^server \[::1\]:30001 reachable' "$work/st.out" ||
	fail "the server's keepalive did not reach the IPv6 station"
echo "PASS: an IPv6 station registered, talked to the gateway and heard the repeater over ::1"
