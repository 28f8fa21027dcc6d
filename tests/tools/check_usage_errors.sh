#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# A usage error of any tool is one line on standard error that points to
# --help, and exit status 2; --help itself prints the help and exits 0.
#
# Usage: check_usage_errors.sh TOOL...
set -u
err=$(mktemp /tmp/orvela_usage.XXXXXX) || exit 1
trap 'rm -f "$err"' EXIT INT TERM
failed=0
for tool in "$@"; do
	name=$(basename "$tool")
	"$tool" --no-such-option >/dev/null 2>"$err"
	rc=$?
	lines=$(wc -l <"$err")
	if [ $rc != 2 ] || [ "$lines" != 1 ] || ! grep -q -- "see $name --help" "$err"; then
		echo "FAIL: $name: exit $rc, $lines lines:"
		cat "$err"
		failed=1
	fi
	if ! "$tool" --help | grep -q "^Usage: $name"; then
		echo "FAIL: $name --help"
		failed=1
	fi
done
[ $failed = 0 ] && echo "PASS: $# tools"
exit $failed
