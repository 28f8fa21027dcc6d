#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Verifies the systemd unit with systemd-analyze. The unit names the
# installed paths, which need not exist here: a copy with the build's
# files in their place is verified instead.
# Usage: check_unit.sh UNIT SBIN BUILT_SBIN MOVELOG SOURCE_MOVELOG [CTL BUILT_CTL]
set -u
unit=$1 sbin=$2 built_sbin=$3 movelog=$4 source_movelog=$5 ctl=${6:-none} built_ctl=${7:-none}

if ! command -v systemd-analyze >/dev/null; then
	echo "SKIP: checking the units needs systemd-analyze (apt-get install systemd)"
	exit 77
fi
if [ ! -f "$unit" ]; then
	echo "FAIL: $unit was not generated: the packaging rules are not part of the build"
	echo "(the top-level CMakeLists.txt needs add_subdirectory(packaging))"
	exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$unit")
sed -e "s#$sbin #$built_sbin #" -e "s#$movelog #$source_movelog #" -e "s#$ctl #$built_ctl #" \
	"$unit" >"$dir/$name"
# The man page is not installed here either, hence --man=no. Any message
# is a fault: systemd-analyze reports unknown keys and bad values but
# still exits 0 for them.
out=$(systemd-analyze verify --man=no "$dir/$name" 2>&1)
rc=$?
# Where systemd does not run (a container, a chroot), /run/systemd may
# be missing, and only root can make it: that says nothing of the unit.
if [ $rc != 0 ] && [ "$(id -u)" != 0 ] &&
   printf '%s\n' "$out" | grep -q "^Failed to create directory '/run/"; then
	echo "SKIP: systemd-analyze verify needs /run/systemd, which does not exist here and only root can create: run the test as root"
	exit 77
fi
if [ $rc != 0 ] || [ -n "$out" ]; then
	printf '%s\n' "$out"
	echo "FAIL: systemd-analyze verify reports problems"
	exit 1
fi
echo "systemd-analyze verify: no problems"
exit 0
