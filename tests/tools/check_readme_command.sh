#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's test command is the one .ci/run runs, character for
# character: what CI has passed is what a new user types.
# Usage: check_readme_command.sh SOURCE_DIR
set -u
readme=$1/README.md ci=$1/.ci/run
cmd=$(grep -m 1 '^cmake -S \. -B build && ' "$readme")
[ -n "$cmd" ] || { echo "FAIL: no test command (cmake -S . -B build && ...) in $readme"; exit 1; }
grep -qxF "$cmd" "$ci" || { echo "FAIL: .ci/run does not run the README's test command: $cmd"; exit 1; }
echo "PASS: .ci/run runs the README's test command"
