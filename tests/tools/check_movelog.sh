#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The log mover that the service runs before every start, and the shipped
# logrotate snippet with it: a start that keeps failing must never cost
# the log of the last run that worked.
# Usage: check_movelog.sh MOVELOG LOGROTATE_SNIPPET
# Exit status 77 (skipped) without logrotate, once the mover's own
# checks have passed.
set -u
movelog=$1 snippet=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
log=$dir/orvela_srv.log
stamped='^orvela_srv\.log\.[0-9]{8}-[0-9]{6}(\.gz)?$'
start_line='122426 at 8:00:00:orvela_srv v1.6 initialized...entering processing loop'

# No log yet: nothing to do, and no error.
"$movelog" "$log" >/dev/null || fail "it fails without a log file"
[ -z "$(ls "$dir")" ] || fail "it created something without a log file"

# Two logs moved within the same second both survive under time-stamped
# names of the one form logrotate matches, and the log's name is free.
echo "$start_line" >"$log"
"$movelog" "$log" >/dev/null || fail "the first move failed"
echo "$start_line" >"$log"
"$movelog" "$log" >/dev/null || fail "the second move failed"
[ -e "$log" ] && fail "the log is still there"
moved=$(ls "$dir" | grep -cE "$stamped")
[ "$moved" = 2 ] || fail "expected 2 moved logs named like logrotate's, found: $(ls "$dir")"
rm -f "$dir"/*

# A start that keeps failing. Before it: the log of a run that worked
# (compressed by an earlier rotation) and the continuation of that run's
# log after a rotation, which has no start line of its own. Then 30
# failed starts, each of whose logs the next start moves aside.
printf '%s\n' "$start_line" "122426 at 9:00:00:new CALL=DL1ABC,ip=198.18.0.2, users=1" |
	gzip >"$log.20261201-080000.gz"
printf '%s\n' "122426 at 10:00:00:Log reopened: earlier lines are in the file moved aside from $log" \
	"122426 at 10:00:05:orvela_srv exiting" >"$log.20261208-000000"
printf '%s\n' "122426 at 10:00:06:SIOCGIFINDEX failed on eth1, errno=19" | gzip >"$log.20261209-000000.gz"
for i in $(seq 1 30); do
	printf '%s\n' "failed start $i" "SIOCGIFINDEX failed on eth1, errno=19" "orvela_srv exiting" >"$log"
	"$movelog" "$log" >/dev/null || fail "move $i failed"
done
[ -e "$log.20261201-080000.gz" ] || fail "the last good run's log was removed"
[ -e "$log.20261208-000000" ] || fail "the rest of the good run's log after a rotation was removed"
failed_logs=$(grep -l "failed start" "$dir"/orvela_srv.log.2* | wc -l)
[ "$failed_logs" = 5 ] || fail "expected the newest 5 logs of failed starts, found $failed_logs: $(ls "$dir")"
for i in 26 30; do
	grep -q "failed start $i\$" "$dir"/orvela_srv.log.2* || fail "the log of failed start $i is gone"
done
[ -e "$log.20261209-000000.gz" ] && fail "an old compressed log of a failed start is kept"
unnamed=$(ls "$dir" | grep -vE "$stamped")
[ -z "$unnamed" ] || fail "names that logrotate does not match: $unnamed"

"$movelog" >/dev/null 2>&1 && fail "it accepts a missing argument"
[ $status = 0 ] || exit 1

# The shipped rotation on the same directory, forced: it keeps its count
# of old logs from both kinds, and the last good run's log among them.
if ! command -v logrotate >/dev/null; then
	echo "SKIP: the rotation with the shipped snippet needs logrotate (apt-get install logrotate)"
	exit 77
fi
printf '%s\n' "failed start 31" >"$log"
sed -e "s#^/var/log/orvela_srv/\*\.log {#$log {#" -e '/^\tsu /d' \
	-e '/postrotate/,/endscript/d' "$snippet" >"$dir/rotate.conf"
grep -q "^$log {" "$dir/rotate.conf" || fail "the snippet does not name /var/log/orvela_srv/*.log"
logrotate -f -s "$dir/rotate.state" "$dir/rotate.conf" || fail "logrotate failed"
rm -f "$dir/rotate.conf" "$dir/rotate.state"
kept=$(ls "$dir" | wc -l)
rotate=$(sed -n 's/^\trotate \([0-9]*\)$/\1/p' "$snippet")
[ "$kept" = "$rotate" ] || fail "logrotate keeps $kept old logs, want $rotate: $(ls "$dir")"
[ -e "$log.20261201-080000.gz" ] || fail "the rotation removed the last good run's log"
exit $status
