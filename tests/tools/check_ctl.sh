#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# orvela_ctl against a stand-in for the server's socket (ctl/fake_server.py,
# canned replies): the request line each command sends, its text and
# --json output, the metrics' format, and the exit status with
# its message: 0 done, 1 refused, 2 usage, 3 no server (no socket, a
# socket nobody answers on, a socket this user may not use).
#
# Usage: check_ctl.sh ORVELA_CTL
set -u
ctl=$1
here=$(dirname "$0")/ctl
dir=$(mktemp -d /tmp/orvela_ctl.XXXXXX) || exit 1
sock=$dir/control
fake=
cleanup() {
	[ -n "$fake" ] && kill "$fake" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT INT TERM
. "$here/common.sh"

# A stand-in systemctl, so that no case ever asks the host's units: it
# notes what it was asked and answers FAKE_UNIT, or with none as
# systemctl does without systemd.
mkdir "$dir/bin"
cat >"$dir/bin/systemctl" <<EOF
#!/bin/bash
echo "\$*" >>"$dir/systemctl_calls"
[ -n "\$FAKE_UNIT" ] || { echo "System has not been booted with systemd as init system" >&2; exit 1; }
echo "\$FAKE_UNIT"
[ "\$FAKE_UNIT" = active ]
EOF
chmod +x "$dir/bin/systemctl"
export PATH=$dir/bin:$PATH

# A copy of the replies, which a case below changes.
cp "$here/replies.txt" "$dir/replies"
python3 "$here/fake_server.py" "$sock" "$dir/replies" "$here/events.txt" "$dir/requests" \
	>"$dir/fake.out" 2>&1 &
fake=$!
wait_for grep -q ready "$dir/fake.out" || die "the stand-in socket did not start"

# run RC REQUEST TEXT ARGS...: exit status RC, the server got the line
# REQUEST ("-" for none), and TEXT stands in stdout or stderr.
run() {
	rc=$1 request=$2 text=$3
	shift 3
	: >"$dir/requests"
	"$ctl" --socket "$sock" "$@" >"$dir/out" 2>"$dir/err"
	got=$?
	[ "$got" = "$rc" ] || fail "orvela_ctl $*: exit $got, not $rc"
	if [ "$request" = - ]; then
		[ -s "$dir/requests" ] && fail "orvela_ctl $*: sent $(cat "$dir/requests")"
	else
		[ "$(cat "$dir/requests")" = "$request" ] ||
			fail "orvela_ctl $*: sent '$(cat "$dir/requests")', not '$request'"
	fi
	grep -qF -- "$text" "$dir/out" "$dir/err" || {
		fail "orvela_ctl $*: no \"$text\" in:"
		cat "$dir/out" "$dir/err"
	}
}

run 0 status "Stations: 2 of 20" status
run 0 status "  DL1ABC  198.18.0.2                              30001 2027-01-02T06:41:00Z" status
run 0 status "Talking: station DL1ABC at 198.18.0.2, DL1ABC/ABCD to CQCQCQ via KVZ001 B/KVZ001 G, since 2027-01-02T06:45:00Z, 120 frames, 150 s left" status
run 0 status "Link: KVZ002 module B from local module A at 198.18.0.9 since 2027-01-02T06:43:00Z, registered" status
run 0 status "  198.51.100.0/24                             until unblocked" status
run 0 status "  DL9BAD                                      until 2027-01-02T07:45:00Z, by root at 2027-01-02T06:45:00Z: keys up on the hour" status
run 0 status "on the air           120    station DL1ABC" status
run 0 status "  dropped: short 3, not_dsvt 1" status
run 0 status "Configuration /etc/orvela_srv/orvela_srv.cfg: MAX_USERS 20, USERS is a block list (ALLOW=Y)" status
# A blank repeater field is left out, not shown as "DB0XYZ B/".
run 0 status "the local repeater: DB0XYZ to CQCQCQ via DB0XYZ B" status
grep -q "via DB0XYZ B/" "$dir/out" && fail "orvela_ctl status shows a blank rpt2"
run 0 status "G4.[2J" status
run 0 "block DL9BAD 60" "Blocked DL9BAD until 2027-01-02T07:45:00Z; stations removed: 1" block DL9BAD 60
# The reason is the rest of the line; a word of it may hold spaces.
run 0 "block DL9BAD 60 keys up  on the hour" "Blocked DL9BAD until 2027-01-02T07:45:00Z, by root at 2027-01-02T06:45:00Z: keys up  on the hour; stations removed: 1" block DL9BAD 60 keys "up  on" the hour
run 0 "block 198.51.100.0/24" "Blocked 198.51.100.0/24 until unblocked; stations removed: 0" block 198.51.100.0/24
run 0 "block DL8BAD" "Not saved: held until the server stops: /var/lib/orvela_srv/blocks cannot be written (Is a directory)" block DL8BAD
run 0 "unblock DL9BAD" "Unblocked DL9BAD" unblock DL9BAD
run 1 "unblock NOPE" "orvela_ctl: There is no block for NOPE; status lists the blocks." unblock NOPE
run 0 "kick DL1ABC" "Stations removed: 1" kick DL1ABC
run 1 "kick DL1XXX" "orvela_ctl: DL1XXX is not registered" kick DL1XXX
run 0 "link KVZ002 B" "Linking to KVZ002 module B from local module A at 198.18.0.9" link KVZ002 B
run 1 unlink "orvela_ctl: Not linked: there is no link to drop." unlink
run 0 reload "Configuration reloaded and applied" reload
# A refused reload: its error, then each of the reasons the reply lists,
# on a line of its own (systemctl reload puts them in the journal).
{
	printf '%s\t%s\n' reload '{"ok": false, "error": "the configuration file is not valid", "reasons": ["line 48: ignored: the line holds a '"'#'"'", "no OWNER\u001b[2J"]}'
	cat "$here/replies.txt"
} >"$dir/replies"
run 1 reload "orvela_ctl: the configuration file is not valid" reload
grep -qxF "  line 48: ignored: the line holds a '#'" "$dir/err" || fail "reload: the first reason is not a line of its own: $(cat "$dir/err")"
grep -qxF "  no OWNER.[2J" "$dir/err" || fail "reload: the second reason is not shown: $(cat "$dir/err")"
cp "$here/replies.txt" "$dir/replies"
run 0 help "watch: the state, then events" help
run 0 watch "2027-01-02T06:47:00Z station_left call=DL1ABC ip=198.18.0.2 reason=kicked stations=0" watch
run 0 watch "stream_start source=local my=DB0.YZ" watch
# heard: the lists kept across a restart, or one callsign in any case.
run 0 status "  2027-01-01T21:00:00Z 2027-01-01T21:00:09Z 450    the local repeater: db0xyz to CQCQCQ via DB0XYZ B" heard
run 0 status "  DB0XYZ   2027-01-01T21:00:09Z on the local repeater" heard
run 0 status "DL1ABC last heard 2027-01-02T06:45:00Z through station DL1ABC at 198.18.0.2" heard dl1abc
run 0 status "on the air           120    station DL1ABC" heard dl1abc
grep -q "db0xyz" "$dir/out" && fail "orvela_ctl heard dl1abc lists another callsign's stream"
run 0 status "DB0XYZ last heard 2027-01-01T21:00:09Z on the local repeater" heard Db0XyZ
run 0 status "DL9NEW not heard" heard DL9NEW
# config: the running configuration from the status, USERS said in words.
run 0 status "Running configuration, read from /etc/orvela_srv/orvela_srv.cfg (last reload none):" config
run 0 status "  GW_PORT      40000" config
run 0 status "  ALLOW        Y" config
run 0 status "  LINK_SOURCE  (not set)" config
run 0 status "USERS is a block list (ALLOW=Y): DL2BAD G4.[2J" config
run 0 status "  KVZ004  2001:db8::9" config
run 0 status "  KVZ003  kvz003.example.org: not resolved yet, still being looked up" config
"$ctl" --socket "$sock" --json config >"$dir/out" || fail "--json config: exit $?"
python3 -c 'import json, sys
want = json.loads(sys.argv[1].split("\t", 1)[1])["status"]["config"]
sys.exit(json.load(open(sys.argv[2])) != want)' "$(grep '^status	' "$here/replies.txt")" "$dir/out" ||
	fail "--json config is not the status's config object: $(cat "$dir/out")"
# An allow list with nothing on it, and a server too old to give any.
sed -e '/^status	/s/"ALLOW": true/"ALLOW": false/' -e '/^status	/s/"calls": \[[^]]*\]/"calls": []/' \
	"$here/replies.txt" >"$dir/replies"
run 0 status "USERS is an allow list (ALLOW=N): no callsigns" config
sed -e '/^status	/s/, "config": {.*}}}$/}}/' "$here/replies.txt" >"$dir/replies"
run 1 status "the server's status has no configuration: it is older than this orvela_ctl" config
cp "$here/replies.txt" "$dir/replies"
run 2 - "wrong arguments: heard [CALL]" heard DL1ABC DL2ABC
# A wrong command line is 2, before anything is sent; what a word must
# be is the server's to say, and its refusal is 1.
run 2 - "wrong arguments: block WHO [MINUTES] [REASON...]" block
run 2 - "wrong arguments: kick CALL" kick DL1ABC DL2ABC
run 2 - "holds a space or a byte outside printable ASCII" block "DL9BAD 60"
run 1 "block DL9BAD 5m" "orvela_ctl: MINUTES must be a whole number" block DL9BAD 5m
run 2 - "wrong arguments: link NAME MODULE [LOCAL_MODULE]" link KVZ002
run 2 - "unknown command frobnicate" frobnicate
run 2 - "--or-hup takes the server's process id, not 12x" --or-hup 12x reload
run 2 - "--or-hup goes with reload alone" --or-hup 1 status
run 2 - "the request is longer than the server's 255 bytes" kick "$(printf 'A%.0s' $(seq 300))"
run 2 - "holds a space or a byte outside printable ASCII" kick "$(printf 'DL1\tABC')"

# Control bytes from the server never reach the terminal.
"$ctl" --socket "$sock" status >"$dir/out" 2>&1
"$ctl" --socket "$sock" watch >>"$dir/out" 2>&1
LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$dir/out" &&
	fail "a control byte from the server reached the output"

# --json: the replies exactly as the server sent them.
"$ctl" --socket "$sock" --json status >"$dir/out"
[ "$(cat "$dir/out")" = "$(grep '^status	' "$here/replies.txt" | cut -f2-)" ] ||
	fail "--json status is not the server's reply"
"$ctl" --socket "$sock" --json watch >"$dir/out"
expected=$(grep '^watch	' "$here/replies.txt" | cut -f2-; cat "$here/events.txt")
[ "$(cat "$dir/out")" = "$expected" ] || fail "--json watch is not the server's lines"

# metrics: the status reply's figures, in a text promtool takes.
run 0 status "orvela_stations 2" metrics
for line in 'orvela_linked 1' 'orvela_link_registered 1' 'orvela_talking 1' 'orvela_blocks 2' \
	    'orvela_streams_total{source="remote"} 1' 'orvela_dropped_total{reason="short"} 3' \
	    'orvela_refused_total{reason="blocked"} 7' 'orvela_start_time_seconds 1798872000' \
	    'orvela_frames_captured_total 251' 'orvela_capture_open 1'; do
	grep -qxF "$line" "$dir/out" || fail "metrics: no line $line"
done
# The format as a scraper reads it: the client library's parser and the
# linter's naming rules (check_metrics.py), which must also refuse a
# counter named against them. promtool, where installed, checks as well.
metrics_py=
for py in python3 /usr/bin/python3; do
	if "$py" -c 'import prometheus_client.parser' 2>/dev/null; then
		metrics_py=$py
		break
	fi
done
if [ -n "$metrics_py" ]; then
	"$metrics_py" "$here/../check_metrics.py" <"$dir/out" || fail "the metrics' format is not right"
	printf '# HELP orvela_x X.\n# TYPE orvela_x counter\norvela_x 1\n' |
		"$metrics_py" "$here/../check_metrics.py" >/dev/null &&
		fail "check_metrics.py takes a counter without _total"
else
	echo "SKIP: the metrics' format needs the parser of python3-prometheus-client (apt-get install python3-prometheus-client)"
fi
if command -v promtool >/dev/null; then
	promtool check metrics <"$dir/out" || fail "promtool check metrics refused the metrics"
fi

# An instance's metrics: every sample carries its label, before its own.
"$ctl" --socket "$sock" -i club metrics >"$dir/out" || fail "metrics -i club: exit $?"
grep -v '^#' "$dir/out" | grep -v '^orvela_[a-z_]*{instance="club"[,}]' &&
	fail "metrics -i club: samples without the instance label"
grep -qxF 'orvela_dropped_total{instance="club",reason="short"} 3' "$dir/out" ||
	fail "metrics -i club: the instance label does not lead the reason"
ORVELA_INSTANCE=club "$ctl" --socket "$sock" metrics | grep -qxF 'orvela_stations{instance="club"} 2' ||
	fail "metrics: ORVELA_INSTANCE=club gives no instance label"

# An instance's sockets, and names that are no path element.
"$ctl" -i club status >"$dir/out" 2>&1
[ "$?" = 3 ] && grep -qF "there is no socket /run/orvela_srv/club/control" "$dir/out" ||
	fail "orvela_ctl -i club does not look for /run/orvela_srv/club/control: $(cat "$dir/out")"
for name in .. a/b ""; do
	ORVELA_INSTANCE=x "$ctl" -i "$name" --socket "$sock" status >/dev/null 2>&1
	[ "$?" = 2 ] || [ -z "$name" ] || fail "-i '$name' is not refused as a usage error"
done
ORVELA_INSTANCE=../x "$ctl" status >/dev/null 2>&1
[ "$?" = 2 ] || fail "ORVELA_INSTANCE=../x is not refused as a usage error"

# No server to talk to: exit 3 and why.
# Not running, or (when some orvela_srv runs on this host, a test's) run
# without its runtime directory: either way the missing socket is named.
run 3 - "there is no socket $dir/none" --socket "$dir/none" status
# What it saw when there is no socket: the unit's state and each other
# orvela_srv with its pid and command line. In a pid namespace of its
# own, so that the one process seen is a stand-in (a copy of sleep named
# orvela_srv) or none. A case: the unit's state ("" for no systemd),
# whether the stand-in runs, the text (PID its pid).
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
	cp "$(command -v sleep)" "$dir/bin/orvela_srv"
	while IFS='|' read -r state process text; do
		: >"$dir/systemctl_calls"
		FAKE_UNIT=$state unshare --pid --fork --mount-proc bash -c '
			pid=none
			if [ "$3" = yes ]; then
				"$1/bin/orvela_srv" 30 & pid=$!
				for _ in $(seq 100); do
					[ "$(cat /proc/$pid/comm)" = orvela_srv ] && break
					sleep 0.05
				done
			fi
			"$2" -i club --socket "$1/none" status >"$1/out" 2>&1
			echo "rc=$? pid=$pid" >>"$1/out"
			[ "$pid" = none ] || kill "$pid"' _ "$dir" "$ctl" "$process"
		pid=$(sed -n 's/^rc=3 pid=//p' "$dir/out")
		[ -n "$pid" ] || fail "no socket, unit '$state', process $process: not exit 3: $(cat "$dir/out")"
		grep -qF -- "${text//PID/$pid}" "$dir/out" ||
			fail "no socket, unit '$state', process $process: no \"${text//PID/$pid}\" in: $(cat "$dir/out")"
		if [ "$process" = yes ]; then
			[ "$(cat "$dir/systemctl_calls")" = "is-active orvela_srv@club.service" ] ||
				fail "the unit asked after is not orvela_srv@club: $(cat "$dir/systemctl_calls")"
		fi
	done <<EOF
inactive|yes|there is no socket $dir/none: the unit orvela_srv@club is inactive, and another orvela_srv runs: pid PID ($dir/bin/orvela_srv 30); it has no socket here
failed|yes|the unit orvela_srv@club is failed, and another orvela_srv runs: pid PID ($dir/bin/orvela_srv 30)
|yes|orvela_srv runs (pid PID ($dir/bin/orvela_srv 30)), but there is no socket $dir/none: it was started without RUNTIME_DIRECTORY
active|yes|orvela_srv runs (pid PID ($dir/bin/orvela_srv 30)), but there is no socket $dir/none
inactive|no|orvela_srv is not running: there is no socket $dir/none
EOF
else
	echo "SKIP: the case server_by_hand needs root, for a pid namespace of its own"
fi
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$dir/stale"
run 3 - "nobody answers on $dir/stale, a socket left by an earlier run" --socket "$dir/stale" status

# reload --or-hup PID (the unit's ExecReload): PID is sent SIGHUP when
# there is no socket, and only then.
bash -c 'trap "echo hup >'"$dir"'/hup; exit 0" HUP; for _ in $(seq 200); do sleep 0.1; done' &
hupped=$!
sleep 0.2
run 3 - "nobody answers on $dir/stale" --socket "$dir/stale" --or-hup "$hupped" reload
sleep 0.3
[ -e "$dir/hup" ] && fail "reload --or-hup sent SIGHUP with a socket there"
run 0 - "No socket $dir/none: sent SIGHUP to $hupped instead" --socket "$dir/none" --or-hup "$hupped" reload
wait_for test -e "$dir/hup" || fail "reload --or-hup sent no SIGHUP without a socket"
kill "$hupped" 2>/dev/null
wait "$hupped" 2>/dev/null
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
	chmod 0711 "$dir"
	setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" --socket "$sock" kick DL1ABC \
		>"$dir/out" 2>"$dir/err"
	got=$?
	[ $got = 3 ] || fail "a user without access: exit $got, not 3"
	grep -qF "not permitted on $sock: it is for root and the user orvela_srv" "$dir/err" ||
		{ fail "a user without access: the reason"; cat "$dir/err"; }
else
	echo "SKIP: the case not_permitted needs root, to run the client as another user"
fi

[ $failed = 0 ] && echo "PASS: orvela_ctl's requests, output and exit status"
exit $failed
