# SPDX-License-Identifier: GPL-3.0-or-later
# What the test scripts of orvela_ctl and of the status page on the
# socket share, sourced by each: a failure noted (the script goes on and
# exits with $failed), a failure that ends the script, a bounded wait.
failed=0
fail() {
	echo "FAIL: $*"
	failed=1
}
die() {
	echo "FAIL: $*"
	exit 1
}
# Waits up to 10 s for a command to succeed.
wait_for() {
	for _ in $(seq 100); do
		"$@" && return 0
		sleep 0.1
	done
	return 1
}
