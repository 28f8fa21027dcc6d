#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the configuration checker on every case in this folder: NAME.cfg
# (a file, a directory, or absent), the other servers' files of
# NAME.beside/ if there are any, and beside it NAME.report, what the
# checker must print for it, ending in a line "exit=N" with its exit
# status. With --update the reports are written instead of compared.
# Then the checker's wrong arguments, each of which must be refused.
#
# Usage: run_cases.sh ORVELA_CFGCHECK LOCALHOST_RESOLVES [--update]
# (LOCALHOST_RESOLVES: the build's tests/localhost_resolves)
set -u

tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
localhost_resolves=$2
update=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp /tmp/orvela_cfgcheck_cases.XXXXXX) || exit 1

# A case that names "localhost" needs it to resolve to 127.0.0.1, as
# the checker resolves it; where it does not (a root made without
# /etc/hosts), the case is skipped with that reason instead of failing
# with a difference that hides it.
localhost=yes
"$localhost_resolves" || localhost=no

# Each case runs with NAME.args as its arguments when there is one (one
# line), else with --user root: root reads every file, so the check of
# the service's user says nothing, whatever users this machine has.
# Each runs in a folder of its own that anyone may enter, on a copy of
# NAME.cfg, since the checker reads the other servers' files beside it:
# those of NAME.beside/, when the case has that folder, are copied in
# too. A case with NAME.mode gets that mode on its copy; it needs root.
work=$(mktemp -d /tmp/orvela_cfgcheck_cases.XXXXXX) || exit 1
chmod 755 "$work"
trap 'rm -f "$out"; rm -rf "$work"' EXIT INT TERM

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
	if [ -f "$name.mode" ] && [ "$(id -u)" != 0 ]; then
		echo "SKIP: the case $name needs root, to read its file as another user"
		skipped=1
		continue
	fi
	args="--user root"
	[ -f "$name.args" ] && args=$(cat "$name.args")
	dir=$work/$name
	mkdir -m 755 "$dir" || exit 1
	if [ -e "$name.cfg" ]; then
		cp -R "$name.cfg" "$dir/" || exit 1
	fi
	if [ -d "$name.beside" ]; then
		cp -R "$name.beside/." "$dir/" || exit 1
	fi
	if [ -f "$name.mode" ]; then
		chmod "$(cat "$name.mode")" "$dir/$name.cfg" || exit 1
	fi
	# shellcheck disable=SC2086 # the arguments are words
	(cd "$dir" && "$tool" $args "$name.cfg") >"$out" 2>&1
	echo "exit=$?" >>"$out"
	if [ "$update" = --update ]; then
		cp "$out" "$report"
	elif ! diff -u "$report" "$out"; then
		echo "FAIL: $name"
		failed=1
	fi
done

# Every wrong argument: one line on standard error that names the tool
# and points to --help, exit status 2; -h is --help.
for args in "" "--user" "a.cfg b.cfg" "--user orvela_no_such_user a.cfg"; do
	# shellcheck disable=SC2086 # the arguments are words
	"$tool" $args >/dev/null 2>"$out"
	rc=$?
	if [ $rc != 2 ] || [ "$(wc -l <"$out")" != 1 ] ||
	   ! grep -q "^orvela_cfgcheck: .*; see orvela_cfgcheck --help\$" "$out"; then
		echo "FAIL: orvela_cfgcheck $args: exit $rc:"
		cat "$out"
		failed=1
	fi
done
"$tool" -h | grep -q "^Usage: orvela_cfgcheck" || { echo "FAIL: orvela_cfgcheck -h"; failed=1; }

[ $failed = 0 ] || exit 1
if [ $skipped = 1 ]; then
	echo "PASS: every case but those skipped"
	exit 77
fi
echo "PASS: every case"
exit 0
