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
# Every wrong argument of the configuration checker, each with its own
# message, and -h for --help.
cfgcheck=$1
for args in "" "--user" "a.cfg b.cfg" "--user orvela_no_such_user a.cfg"; do
	# shellcheck disable=SC2086 # the arguments are words
	"$cfgcheck" $args >/dev/null 2>"$err"
	rc=$?
	if [ $rc != 2 ] || [ "$(wc -l <"$err")" != 1 ] || ! grep -q "^orvela_cfgcheck: .*; see orvela_cfgcheck --help$" "$err"; then
		echo "FAIL: orvela_cfgcheck $args: exit $rc:"
		cat "$err"
		failed=1
	fi
done
"$cfgcheck" -h | grep -q "^Usage: orvela_cfgcheck" || { echo "FAIL: orvela_cfgcheck -h"; failed=1; }

[ $failed = 0 ] && echo "PASS: $# tools"
exit $failed
