#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the demonstration against this build: "whole" expects it to pass,
# "interrupted" stops it half-way and expects it to leave nothing behind.
# Usage: run_demo.sh whole|interrupted DEMO_SCRIPT BUILD_DIR
set -u
mode=$1 demo=$2 build=$3

if [ "$(id -u)" != 0 ]; then
	echo "SKIP: the demonstration needs root, for its network namespaces"
	exit 77
fi

if [ "$mode" = whole ]; then
	"$demo" --build-dir "$build" --no-build
	rc=$?
	[ $rc = 0 ] || { echo "the demonstration exited with $rc"; exit 1; }
	exit 0
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$demo" --build-dir "$build" --no-build >"$out" 2>&1 &
pid=$!
gw=orvela_demo_${pid}_gw

# Wait until the server runs inside the demonstration's namespace.
started=0
for _ in $(seq 100); do
	if grep -q "starting stations" "$out"; then
		started=1
		break
	fi
	sleep 0.05
done
inside=$(ip netns pids $gw 2>/dev/null)
kill -TERM $pid
wait $pid
rc=$?
cat "$out"

status=0
[ $started = 1 ] || { echo "FAIL: the demonstration never started its stations"; status=1; }
[ -n "$inside" ] || { echo "FAIL: nothing was running in $gw"; status=1; }
[ $rc = 130 ] || { echo "FAIL: exit status $rc after the interrupt, expected 130"; status=1; }
grep -q "FAILURE: interrupted" "$out" || { echo "FAIL: no failure line"; status=1; }
if ip netns list | grep -q "orvela_demo_${pid}_"; then
	echo "FAIL: namespaces left behind:"
	ip netns list | grep "orvela_demo_${pid}_"
	status=1
fi
for p in $inside; do
	if kill -0 $p 2>/dev/null; then
		echo "FAIL: process $p still runs"
		status=1
	fi
done
exit $status
