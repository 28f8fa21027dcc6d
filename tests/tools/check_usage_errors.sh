#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# A usage error of any tool is one line on standard error that names the
# tool and points to --help, and exit status 2; --help itself prints the
# help and exits 0. orvela_station and orvela_txgen also refuse each of
# the wrong arguments below that way, with the reason in the line, and
# take -h for --help.
#
# Usage: check_usage_errors.sh TOOL...
set -u
err=$(mktemp /tmp/orvela_usage.XXXXXX) || exit 1
trap 'rm -f "$err"' EXIT INT TERM
failed=0

# One wrong command line: exit 2, one line "NAME: ...; see NAME --help"
# on standard error that holds the expected text.
expect_usage_error() {
	tool=$1 expected=$2
	shift 2
	name=$(basename "$tool")
	"$tool" "$@" >/dev/null 2>"$err"
	rc=$?
	lines=$(wc -l <"$err")
	if [ $rc != 2 ] || [ "$lines" != 1 ] || ! grep -q -- "^$name: " "$err" ||
	   ! grep -q -- "; see $name --help\$" "$err" || ! grep -qF -- "$expected" "$err"; then
		echo "FAIL: $name $*: exit $rc, $lines lines, expected \"$expected\":"
		cat "$err"
		failed=1
	fi
}

for tool in "$@"; do
	name=$(basename "$tool")
	expect_usage_error "$tool" "" --no-such-option
	if ! "$tool" --help | grep -q "^Usage: $name"; then
		echo "FAIL: $name --help"
		failed=1
	fi
	case $name in
	orvela_station) station=$tool ;;
	orvela_txgen) txgen=$tool ;;
	esac
done

# The address arguments (.invalid never resolves), and the header fields,
# which are refused when too long rather than cut. The arguments that are
# right stay on loopback, so that a tool that wrongly took a command line
# would send nowhere else.
ok_server="--server 127.0.0.1:1 --bind 127.0.0.1:0 --for 0.1"
ok_to="--to 127.0.0.1:1 --bind 127.0.0.1:0 --frames 1"
for args in "--server" "--bind"; do
	expect_usage_error "$station" "$args: bad port in '198.51.100.7:x'" \
		--call T1 $args 198.51.100.7:x
	expect_usage_error "$station" "$args: cannot resolve 'no-such-host.invalid'" \
		--call T1 $args no-such-host.invalid
	expect_usage_error "$station" "an IPv6 address with a port is written [ADDRESS]:PORT" \
		--call T1 $args 2001:db8::1:30001
done
expect_usage_error "$station" "one address family" \
	--call T1 --server '[2001:db8::1]:30001' --bind 198.51.100.7:30001
expect_usage_error "$station" "--call takes 1 to 6 characters" $ok_server --call TOOLONG
for field in --my --ur --rpt1 --rpt2; do
	expect_usage_error "$station" "$field takes at most 8 characters: DL1ABC  X" \
		$ok_server --call T1 $field "DL1ABC  X"
done
expect_usage_error "$station" "--sfx takes at most 4 characters: ID51X" \
	$ok_server --call T1 --sfx ID51X

for args in "--to" "--bind"; do
	other=--to
	[ $args = --to ] && other=--bind
	expect_usage_error "$txgen" "$args: bad port in '198.51.100.7:x'" \
		$other 127.0.0.1:1 $args 198.51.100.7:x
	expect_usage_error "$txgen" "$args: cannot resolve 'no-such-host.invalid'" \
		$other 127.0.0.1:1 $args no-such-host.invalid
	expect_usage_error "$txgen" "$args: no ']' after the address in '[2001:db8::1'" \
		$other 127.0.0.1:1 $args '[2001:db8::1'
done
expect_usage_error "$txgen" "one address family" --to '[2001:db8::1]' --bind 0.0.0.0
for field in --my --ur --rpt1 --rpt2; do
	expect_usage_error "$txgen" "$field takes at most 8 characters: KVZ002BLX" \
		$ok_to $field KVZ002BLX
done
expect_usage_error "$txgen" "--sfx takes at most 4 characters: TESTX" \
	$ok_to --sfx TESTX

for tool in "$station" "$txgen"; do
	name=$(basename "$tool")
	if ! "$tool" -h | grep -q "^Usage: $name"; then
		echo "FAIL: $name -h"
		failed=1
	fi
done

[ $failed = 0 ] && echo "PASS: $# tools"
exit $failed
