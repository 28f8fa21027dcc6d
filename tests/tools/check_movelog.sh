#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The log mover that the service runs before every start.
# Usage: check_movelog.sh MOVELOG
set -u
movelog=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
log=$dir/orvela_srv.log

# No log yet: nothing to do, and no error.
"$movelog" "$log" >/dev/null || fail "it fails without a log file"
[ -z "$(ls "$dir")" ] || fail "it created something without a log file"

# Two logs moved within the same second both survive under distinct
# time-stamped names, and the log's name is free again.
echo first >"$log"
"$movelog" "$log" >/dev/null || fail "the first move failed"
echo second >"$log"
"$movelog" "$log" >/dev/null || fail "the second move failed"
[ -e "$log" ] && fail "the log is still there"
moved=$(ls "$dir" | grep -cE '^orvela_srv\.log\.[0-9]{8}-[0-9]{6}(-[0-9]+)?$')
[ "$moved" = 2 ] || fail "expected 2 moved logs, found: $(ls "$dir")"
grep -lq first "$dir"/orvela_srv.log.* || fail "the first log's contents are lost"
grep -lq second "$dir"/orvela_srv.log.* || fail "the second log's contents are lost"

"$movelog" >/dev/null 2>&1 && fail "it accepts a missing argument"
exit $status
