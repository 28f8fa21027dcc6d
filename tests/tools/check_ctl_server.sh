#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# orvela_ctl and orvela_status against the real server, in a network
# namespace of its own (the server captures on its loopback, a station
# registers from 127.0.0.5): status in text and JSON, block on the
# control socket and refused on the status socket, an error as exit 1,
# a refused and a good reload, the events of a watch, the metrics through
# promtool, the status page from the socket, and exit 3 once the server
# has stopped.
#
# Usage: check_ctl_server.sh ORVELA_SRV ORVELA_CTL ORVELA_STATION ORVELA_STATUS
set -u
srv=$1 ctl=$2 station=$3 status_tool=$4
if [ "$(id -u)" != 0 ]; then
	echo "SKIP: orvela_ctl against the real server needs root, for its network namespace"
	exit 77
fi
dir=$(mktemp -d /tmp/orvela_ctl_server.XXXXXX) || exit 1
chmod 0755 "$dir"
ns=orvctl$$
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
	wait 2>/dev/null
	ip netns del "$ns" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT INT TERM
. "$(dirname "$0")/ctl/common.sh"

ip netns add "$ns" && ip -n "$ns" link set lo up || { echo "FAIL: no namespace"; exit 1; }
mkdir -m 0755 "$dir/run" "$dir/state"
printf '%s\n' OWNER=KVZ001 LOCAL_USER=NOBODY LISTEN_IF=lo LISTEN_IP=127.0.0.1 LISTEN_PORT=30001 \
	GW_IP=127.0.0.1 GW_PORT=40000 ALLOW=Y MAX_USERS=5 'LINK=127.0.0.9 KVZ002' USERS=NOCALL >"$dir/cfg"
ip netns exec "$ns" env RUNTIME_DIRECTORY="$dir/run" STATE_DIRECTORY="$dir/state" "$srv" "$dir/cfg" "$dir/log" \
	>"$dir/srv.out" 2>&1 &
pids+=($!)
wait_for test -S "$dir/run/control" || { cat "$dir/srv.out"; echo "FAIL: the server made no control socket"; exit 1; }
control=$dir/run/control status_sock=$dir/run/status

ip netns exec "$ns" timeout 30 "$station" --server 127.0.0.1 --bind 127.0.0.5:30001 --call DL1ABC --for 25 --quiet \
	>/dev/null 2>&1 &
pids+=($!)
wait_for grep -q "new CALL=DL1ABC" "$dir/log" || fail "the station did not register"

"$ctl" --socket "$control" status >"$dir/out" 2>&1 || fail "status: exit $?"
grep -q "^Stations: 1 of 5$" "$dir/out" && grep -q "^  DL1ABC  127.0.0.5 " "$dir/out" ||
	{ fail "status does not show the station"; cat "$dir/out"; }
"$ctl" --socket "$status_sock" --json status >"$dir/out" || fail "status on the status socket: exit $?"
python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
s = r["status"]["stations"]
assert r["ok"] and len(s) == 1 and s[0]["call"] == "DL1ABC" and s[0]["ip"] == "127.0.0.5", s
' "$dir/out" || fail "--json status is not the server's state"

# A watch sees the block's removal as it happens.
"$ctl" --socket "$status_sock" watch >"$dir/watch" 2>&1 &
pids+=($!)
wait_for grep -q "^Stations: 1 of 5$" "$dir/watch" || fail "watch printed no state"

"$ctl" --socket "$status_sock" block DL1ABC 60 >"$dir/out" 2>&1
rc=$?
[ $rc = 1 ] && grep -q "use the control socket" "$dir/out" ||
	{ fail "block on the status socket: exit $rc"; cat "$dir/out"; }
"$ctl" --socket "$control" block dl1abc 60 keys up on the hour >"$dir/out" 2>&1 || fail "block: exit $?"
grep -q "^Blocked DL1ABC until 20..-..-..T..:..:..Z, by root at 20..-..-..T..:..:..Z: keys up on the hour; stations removed: 1$" "$dir/out" ||
	{ fail "block's reply"; cat "$dir/out"; }
wait_for grep -q " station_left call=DL1ABC ip=127.0.0.5 .*reason=blocked" "$dir/watch" ||
	{ fail "the watch saw no station_left for the block"; cat "$dir/watch"; }
"$ctl" --socket "$control" status >"$dir/out" 2>&1
grep -q "^Stations: 0 of 5$" "$dir/out" && grep -q "^  DL1ABC  *until 20.*: keys up on the hour$" "$dir/out" ||
	{ fail "status after the block"; cat "$dir/out"; }

"$ctl" --socket "$control" unblock NOBLOCK >"$dir/out" 2>&1
rc=$?
[ $rc = 1 ] && grep -q "^orvela_ctl: " "$dir/out" || { fail "unblock of no block: exit $rc"; cat "$dir/out"; }
"$ctl" --socket "$control" unlink >"$dir/out" 2>&1
[ $? = 1 ] || fail "unlink without a link did not exit 1"
# One rule: a wrong command line is 2, a word or a request the server
# will not take is 1 with its reason.
for c in "2:wrong arguments: kick CALL:kick DL1ABC DL2ABC" \
	 "1:orvela_ctl: DL1XXX is not registered:kick dl1xxx" \
	 "1:orvela_ctl: MINUTES must be:block DL1ABC 30m" \
	 "1:orvela_ctl: MINUTES must be:block DL1ABC 99999" \
	 "1:orvela_ctl: WHO is neither:block DL/ABC" \
	 "1:orvela_ctl: NAME is not in the link table:link kvz009 b"; do
	want=${c%%:*} rest=${c#*:}
	text=${rest%:*} args=${rest##*:}
	# shellcheck disable=SC2086 # the command's words
	"$ctl" --socket "$control" $args >"$dir/out" 2>&1
	rc=$?
	[ $rc = "$want" ] && grep -qF "$text" "$dir/out" ||
		{ fail "orvela_ctl $args: exit $rc, not $want"; cat "$dir/out"; }
done

# A reload answers when it has ended: a refused file (a '#' after a
# value) is exit 1 with the server's reason; the good file put back at
# once reloads within the next second, and the answer waits for it.
cp "$dir/cfg" "$dir/cfg.good"
sed -i 's/^MAX_USERS=5$/MAX_USERS=5 # five/' "$dir/cfg"
"$ctl" --socket "$control" reload >"$dir/out" 2>&1
rc=$?
[ $rc = 1 ] && grep -q "^orvela_ctl: the configuration file is not valid" "$dir/out" ||
	{ fail "reload of a refused file: exit $rc"; cat "$dir/out"; }
cp "$dir/cfg.good" "$dir/cfg"
"$ctl" --socket "$control" reload >"$dir/out" 2>&1 || { fail "reload of the good file: exit $?"; cat "$dir/out"; }
grep -q "^Configuration reloaded and applied$" "$dir/out" || { fail "reload's reply"; cat "$dir/out"; }

"$ctl" --socket "$control" metrics >"$dir/metrics" || fail "metrics: exit $?"
grep -qx "orvela_blocks 1" "$dir/metrics" || fail "metrics do not count the block"
grep -qx 'orvela_refused_total{reason="blocked"} [0-9]*' "$dir/metrics" || fail "metrics lack the refusals by reason"
if command -v promtool >/dev/null; then
	promtool check metrics <"$dir/metrics" || fail "promtool refuses the server's metrics"
else
	echo "SKIP: promtool (Debian package prometheus) is not installed: the metrics' format is not checked"
fi

# The status page from the socket: the block shows, the log could not say.
"$status_tool" --watch --interval 1 --socket "$status_sock" --html "$dir/index.html" "$dir/log" \
	>/dev/null 2>&1 &
pids+=($!)
wait_for grep -q '"source": "server"' "$dir/index.json" 2>/dev/null || fail "the page's JSON is not the server's"

# A user who is neither root nor the server's is not let in.
if command -v setpriv >/dev/null; then
	setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" --socket "$control" status >"$dir/out" 2>&1
	rc=$?
	[ $rc = 3 ] && grep -q "not permitted on $control" "$dir/out" ||
		{ fail "another user on the control socket: exit $rc"; cat "$dir/out"; }
fi

# Stopped: the sockets are gone, and so is the server to talk to.
kill "${pids[0]}"
wait_for sh -c "! test -e '$control'" || fail "the server left its control socket"
"$ctl" --socket "$control" status >"$dir/out" 2>&1
rc=$?
[ $rc = 3 ] && grep -q "there is no socket $control" "$dir/out" || { fail "no server: exit $rc"; cat "$dir/out"; }
wait_for sh -c "! grep -q '\"source\": \"server\"' '$dir/index.json'" || fail "the page stays the server's after its stop"

[ $failed = 0 ] && echo "PASS: orvela_ctl and the status page against the real server"
exit $failed
