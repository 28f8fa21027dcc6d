#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The watcher writes its page and the JSON beside it when what they show
# changed, and leaves them alone while the log holds nothing new: an SD
# card behind the web directory is not worn by rewrites of the same page.
# The page asks the browser to reload it every 30 s. Across a rotation
# the watcher goes on in the new file.
#
# Usage: watch_writes.sh ORVELA_STATUS LOGFILE
set -u

tool=$1
fixture=$2
dir=$(mktemp -d /tmp/orvela_status_watch.XXXXXX) || exit 1
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT INT TERM

fail() {
	echo "FAIL: $*"
	exit 1
}

# Waits up to 10 s for a command to succeed.
wait_for() {
	i=0
	while ! "$@"; do
		i=$((i + 1))
		[ $i -le 100 ] || return 1
		sleep 0.1
	done
}

cp "$fixture" "$dir/srv.log"
# The log alone: never the status socket of a server of this host.
"$tool" --watch --interval 1 --socket none --html "$dir/index.html" "$dir/srv.log" >/dev/null &
pid=$!
wait_for test -s "$dir/index.json" || fail "no page and JSON written"
test -s "$dir/index.html" || fail "no page written"
grep -q '<meta http-equiv="refresh" content="30">' "$dir/index.html" ||
	fail "the page does not reload itself every 30 s"
grep -q '"stations": \[' "$dir/index.json" || fail "the JSON beside the page holds no stations"
if grep -q '198\.18\.' "$dir/index.json"; then
	fail "the JSON beside the page shows an address"
fi

# Nothing new in the log: three looks, no write. The minute may turn
# meanwhile and change a relative time; then one more quiet spell.
quiet() {
	before=$(stat -c '%i %Y' "$dir/index.html" "$dir/index.json")
	sleep 3.5
	[ "$(stat -c '%i %Y' "$dir/index.html" "$dir/index.json")" = "$before" ]
}
quiet || quiet || fail "the page was written again though nothing changed"

# A new station: the page and its JSON are written, whole, and no
# temporary file is left.
inode=$(stat -c %i "$dir/index.html")
echo "$(date +%m%d%y) at $(date +%-H:%M:%S):new CALL=DL7NEW,ip=198.18.0.77, users=9" >>"$dir/srv.log"
wait_for grep -q DL7NEW "$dir/index.html" || fail "the page was not written after the log grew"
wait_for grep -q DL7NEW "$dir/index.json" || fail "the JSON was not written after the log grew"
[ "$(stat -c %i "$dir/index.html")" != "$inode" ] || fail "the page was written in place, not renamed"
ls "$dir" | grep -q '\.tmp$' && fail "a temporary file was left behind"

# A rotation: the log moved aside, a new one that begins with the
# server's state. The watcher goes on in the new file; the state lines
# replace the stations.
mv "$dir/srv.log" "$dir/srv.log.1"
stamp="$(date +%m%d%y) at $(date +%-H:%M:%S):"
printf '%sLog reopened: earlier lines are in the file moved aside from %s\n' "$stamp" "$dir/srv.log" >"$dir/srv.log"
printf '%sState: users=1, MAX_USERS=20\n%sState: CALL=DL7NEW,ip=198.18.0.77\n' "$stamp" "$stamp" >>"$dir/srv.log"
printf '%sState: not linked\n%sState: no talker\n%sState: end\n' "$stamp" "$stamp" "$stamp" >>"$dir/srv.log"
wait_for grep -q '"users": 1,' "$dir/index.json" || fail "the watcher did not follow the rotation"
grep -q '"call": "DL1ABC"' "$dir/index.json" && fail "a station the state lines do not list is still shown"
grep -q '"link": null' "$dir/index.json" || fail "the link the state lines dropped is still shown"
echo "PASS: written when changed, left alone when not, followed across a rotation"
exit 0
