#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# orvela_txgen beside a gateway that holds port 20000 (a listening
# orvela_station stands in for it): the bind fails with status 2 and the
# tool says what to do, for the default address and for the gateway's
# own; on a loopback address of its own it sends. It runs in a network
# namespace of its own, so that no port of this host is touched: made by
# root, or by another user in a user namespace of its own where the
# system allows that; skipped otherwise.
#
# Usage: check_txgen_port_taken.sh ORVELA_TXGEN ORVELA_STATION
set -u
txgen=$1 station=$2

if [ -z "${ORVELA_TXGEN_NS:-}" ]; then
	as=(-n)
	[ "$(id -u)" = 0 ] || as=(-r -n)
	if ! unshare "${as[@]}" true 2>/dev/null; then
		echo "SKIP: the check of orvela_txgen's taken port needs a network namespace: run it as root"
		exit 77
	fi
	ORVELA_TXGEN_NS=1 exec unshare "${as[@]}" bash "$0" "$@"
fi

ip link set lo up || exit 1
work=$(mktemp -d /tmp/orvela_txgen_port.XXXXXX) || exit 1
holder=
cleanup() {
	[ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The gateway's socket, on 127.0.0.1:20000, without SO_REUSEADDR.
timeout 20 "$station" --bind 127.0.0.1:20000 --for 15 >"$work/holder.out" 2>&1 &
holder=$!
for _ in $(seq 50); do
	ss -Hunl 'sport = :20000' | grep -q . && break
	sleep 0.1
done

failed=0
for bind in "" "--bind 127.0.0.1:20000"; do
	# shellcheck disable=SC2086 # the arguments are words
	timeout 10 "$txgen" --quiet --to 127.0.0.2 $bind --frames 1 2>"$work/err"
	rc=$?
	if [ $rc != 2 ] || ! grep -q "Address already in use" "$work/err" ||
	   ! grep -q "^orvela_txgen: port 20000 is taken" "$work/err" ||
	   ! grep -qF -- "--bind 127.0.0.3:20000" "$work/err"; then
		echo "FAIL: orvela_txgen ${bind:-(no --bind)} beside a held port 20000: exit $rc:"
		cat "$work/err"
		failed=1
	fi
done
# As the hint says: an address of its own.
if ! timeout 10 "$txgen" --quiet --to 127.0.0.2 --bind 127.0.0.3:20000 --frames 1; then
	echo "FAIL: orvela_txgen --bind 127.0.0.3:20000 beside a held 127.0.0.1:20000"
	failed=1
fi
[ $failed = 0 ] || exit 1
echo "PASS: orvela_txgen says what to do when port 20000 is taken"
exit 0
