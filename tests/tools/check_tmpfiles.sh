#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The tmpfiles rule for the log directory, applied with systemd-tmpfiles
# to a directory tree of its own: moved-aside logs whose last line is
# older than the configured age go, newer ones stay, and the live log
# stays however old it is (a quiet server may not write for months).
#
# Usage: check_tmpfiles.sh RULES LOG_DIR LOG_FILE
# Exit status 77 (skipped) without systemd-tmpfiles.
set -u
rules=$1 log_dir=$2 log_file=$3

if ! command -v systemd-tmpfiles >/dev/null; then
	echo "SKIP: the log directory's tmpfiles rule needs systemd-tmpfiles (apt-get install systemd)"
	exit 77
fi
root=$(mktemp -d /tmp/orvela_tmpfiles.XXXXXX) || exit 1
trap 'rm -rf "$root"' EXIT INT TERM

# The age in days, from days (60d) or weeks (8w).
age=$(sed -n "s#^d $log_dir [0-7]* [a-z_]* [a-z_]* m:\([0-9]*\)d\$#\1#p" "$rules")
weeks=$(sed -n "s#^d $log_dir [0-7]* [a-z_]* [a-z_]* m:\([0-9]*\)w\$#\1#p" "$rules")
[ -n "$weeks" ] && age=$((weeks * 7))
[ -n "$age" ] || { echo "FAIL: no age in days or weeks for $log_dir in $rules"; exit 1; }
# The users need not exist here; the ages are what is tested.
sed 's/orvela_srv orvela_srv/root root/; s/orvela_status orvela_status/root root/' "$rules" >"$root/rules.conf"

dir=$root$log_dir
mkdir -p "$dir"
old=$((age + 5)) young=$((age - 5))
touch -d "$((age * 3)) days ago" "$root$log_file"
touch -d "$old days ago" "$dir/orvela_srv.log.20250101-000000" "$dir/orvela_srv.log.1.gz"
touch -d "$young days ago" "$dir/orvela_srv.log.20250301-000000"
touch "$dir/orvela_srv.log.1"

systemd-tmpfiles --clean --root="$root" "$root/rules.conf" || { echo "FAIL: systemd-tmpfiles failed"; exit 1; }

failed=0
for kept in "$log_file" "$log_dir/orvela_srv.log.20250301-000000" "$log_dir/orvela_srv.log.1"; do
	[ -e "$root$kept" ] || { echo "FAIL: $kept was removed"; failed=1; }
done
for gone in orvela_srv.log.20250101-000000 orvela_srv.log.1.gz; do
	[ ! -e "$dir/$gone" ] || { echo "FAIL: $gone, $old days old, was kept"; failed=1; }
done
[ $failed = 0 ] && echo "PASS: logs older than $age days removed, the live log kept"
exit $failed
