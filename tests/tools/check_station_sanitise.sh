#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# orvela_station prints what arrives from the network: a keepalive whose
# callsign holds terminal control bytes must reach the terminal with
# those bytes replaced, never as they came. On loopback only.
#
# Usage: check_station_sanitise.sh ORVELA_STATION
set -u
station=$1
out=$(mktemp /tmp/orvela_station_sanitise.XXXXXX) || exit 1
trap 'rm -f "$out"' EXIT INT TERM

# Two ports from a range nothing else here uses; the station listens on
# the second and expects its server on the first; the keepalive below
# comes from the server's address, so it counts as the server's.
base=$((41000 + $$ % 8000))
"$station" --server 127.0.0.1:$base --bind 127.0.0.1:$((base + 1)) --call TEST1 --for 1.5 >"$out" 2>&1 &
pid=$!
sleep 0.5
# Seven bytes: ESC [ 2 J (clear screen), a bell, DEL and a zero byte.
printf '\033[2J\a\177\000' >/dev/udp/127.0.0.1/$((base + 1))
wait $pid

grep -q 'keepalive from .* call="\.\[2J\.\."' "$out" || {
	cat -v "$out"
	echo "FAIL: the keepalive's callsign was not shown sanitised"
	exit 1
}
if LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$out"; then
	cat -v "$out"
	echo "FAIL: a control byte from the network reached the output"
	exit 1
fi
echo "PASS: control bytes from the network are shown as dots"
