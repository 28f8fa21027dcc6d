#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the configuration checker on every case in this folder: NAME.cfg
# (a file, a directory, or absent) and beside it NAME.report, what the
# checker must print for it, ending in a line "exit=N" with its exit
# status. With --update the reports are written instead of compared.
#
# Usage: run_cases.sh ORVELA_CFGCHECK [--update]
set -u

tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
update=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp /tmp/orvela_cfgcheck_cases.XXXXXX) || exit 1
trap 'rm -f "$out"' EXIT INT TERM

# A case that names "localhost" needs it to resolve to 127.0.0.1; where
# it does not (a root made without /etc/hosts), the case is skipped with
# that reason instead of failing with a difference that hides it.
localhost=yes
getent ahostsv4 localhost 2>/dev/null | grep -q '^127\.0\.0\.1 ' || localhost=no

failed=0
skipped=0
cd "$here" || exit 1
for report in *.report; do
	name=${report%.report}
	if [ $localhost = no ] && [ -f "$name.cfg" ] && grep -q localhost "$name.cfg"; then
		echo "SKIP: \"localhost\" does not resolve to 127.0.0.1 on this machine, and this case needs it ($name): add the line \"127.0.0.1 localhost\" to /etc/hosts"
		skipped=1
		continue
	fi
	# No service user is checked here: whether one exists and may read
	# this folder depends on the machine.
	"$tool" --user orvela_no_such_user "$name.cfg" >"$out" 2>&1
	echo "exit=$?" >>"$out"
	if [ "$update" = --update ]; then
		cp "$out" "$report"
	elif ! diff -u "$report" "$out"; then
		echo "FAIL: $name"
		failed=1
	fi
done

# The service's user: a file that root can read and that user cannot
# must be named as such. Needs root and the user nobody.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
	private=$(mktemp /tmp/orvela_cfgcheck_private.XXXXXX) || exit 1
	cp valid.cfg "$private" && chmod 600 "$private"
	"$tool" --user nobody "$private" >"$out" 2>&1
	rm -f "$private"
	if ! grep -q "warning: the service's user nobody cannot read $private (Permission denied)" "$out"; then
		cat "$out"
		echo "FAIL: unreadable for the service's user, not said"
		failed=1
	fi
fi
[ $failed = 0 ] || exit 1
if [ $skipped = 1 ]; then
	echo "PASS: every case but those skipped"
	exit 77
fi
echo "PASS: every case"
exit 0
