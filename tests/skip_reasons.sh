#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The closing test: says which tests were skipped and why. ctest shows a
# skipped test as "***Skipped" and nothing more unless run with -V, and
# a skip is no failure, so its reason would be lost in an ordinary run.
# Every test that may be skipped requires the fixture this test cleans
# up, so ctest runs it after all of them. It reads this run's ctest log,
# where each skipping test (or one that passes but leaves a check out)
# has written a line "SKIP: reason", and writes
# the reasons, grouped (or that none was skipped, in one line), where
# ctest writes its own lines: to ctest's
# standard output when that is a terminal or a pipe (never into a file,
# whose end ctest would write over), and to its own output as well. It
# always passes.
#
# Usage: skip_reasons.sh BUILD_DIR
set -u
log=$(ls -t "$1"/Testing/Temporary/LastTest*.log.tmp 2>/dev/null | head -n 1)
[ -n "$log" ] || exit 0

reasons=$(awk '
	/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
	/^SKIP: / {
		msg = substr($0, 7)
		if (!(msg in count))
			order[++n] = msg
		count[msg]++
		if (count[msg] <= 3)
			names[msg] = names[msg] (count[msg] > 1 ? ", " : "") name
	}
	END {
		if (n == 0)
			exit
		print "Skipped tests, and why:"
		for (i = 1; i <= n; i++) {
			m = order[i]
			printf "  %s\n    (%d test%s: %s%s)\n", m, count[m], (count[m] > 1 ? "s" : ""),
			       names[m], (count[m] > 3 ? ", ..." : "")
		}
	}' "$log")
[ -n "$reasons" ] || reasons="Skipped tests: none"
printf '%s\n' "$reasons"
ctest_out=/proc/$PPID/fd/1
if [ -p "$ctest_out" ] || [ -c "$ctest_out" ]; then
	printf '%s\n' "$reasons" >>"$ctest_out" 2>/dev/null || true
fi
exit 0
