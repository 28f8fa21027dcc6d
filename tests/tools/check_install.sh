#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs this build into a staging directory (DESTDIR) and checks that
# everything an operator needs is there and fits together.
# Usage: check_install.sh BUILD_DIR, with the installed paths in the
# environment (SBIN, BINDIR, MOVELOG, CONFIG_FILE, DOCDIR, MANDIR,
# COMPLETIONDIR, UNITDIR, SYSUSERSDIR, TMPFILESDIR, SYSCTLDIR, STATUS,
# WEB_DIR, LOG_DIR), as packaging/paths.cmake sets them.
set -u
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! DESTDIR=$stage cmake --install "$build" >"$stage.log" 2>&1; then
	cat "$stage.log"
	rm -f "$stage.log"
	echo "FAIL: cmake --install failed"
	exit 1
fi
rm -f "$stage.log"

if [ ! -f "$stage$UNITDIR/orvela_srv.service" ]; then
	echo "FAIL: no systemd unit installed: the packaging rules are not part of the build"
	echo "(the top-level CMakeLists.txt needs add_subdirectory(packaging))"
	exit 1
fi

for prog in "$SBIN" "$BINDIR/orvela_station" "$BINDIR/orvela_txgen" "$BINDIR/orvela_cfgcheck" \
	"$BINDIR/orvela_ctl" "$STATUS" "$MOVELOG"; do
	[ -x "$stage$prog" ] || fail "$prog is missing or not executable"
done
for file in "$MANDIR/man8/orvela_srv.8" "$CONFIG_FILE" "$DOCDIR/orvela_srv.cfg" \
	"$UNITDIR/orvela_srv.service" "$SYSUSERSDIR/orvela_srv.conf" \
	"$UNITDIR/orvela_status.service" "$SYSUSERSDIR/orvela_status.conf" "$TMPFILESDIR/orvela_srv.conf" \
	"$SYSCTLDIR/60-orvela_srv.conf" /etc/logrotate.d/orvela_srv \
	"$MANDIR/man1/orvela_cfgcheck.1" "$MANDIR/man1/orvela_station.1" \
	"$MANDIR/man1/orvela_txgen.1" "$MANDIR/man1/orvela_status.1" "$MANDIR/man1/orvela_ctl.1" \
	"$COMPLETIONDIR/orvela_ctl"; do
	[ -f "$stage$file" ] || fail "$file is missing"
done

# The unit must start the installed server with the installed
# configuration, and move the log aside with the installed helper.
unit=$stage$UNITDIR/orvela_srv.service
grep -q "^ExecStart=$SBIN $CONFIG_FILE " "$unit" || fail "ExecStart does not name $SBIN $CONFIG_FILE"
grep -q "^ExecStartPre=$MOVELOG " "$unit" || fail "ExecStartPre does not name $MOVELOG"
grep -q "^User=orvela_srv$" "$unit" || fail "the unit does not run as orvela_srv"
grep -q "^u orvela_srv " "$stage$SYSUSERSDIR/orvela_srv.conf" || fail "sysusers does not create orvela_srv"

# The status watcher: its own user in the server's group, the installed
# tool, the page in the one directory it may write.
status_unit=$stage$UNITDIR/orvela_status.service
grep -q "^User=orvela_status$" "$status_unit" || fail "the status unit does not run as orvela_status"
grep -q "^SupplementaryGroups=orvela_srv$" "$status_unit" || fail "the status unit is not in the group orvela_srv"
# It waits for the server's log in a shell, then becomes the watcher.
grep -q "^ExecStart=/bin/sh -c '.*exec \"\\\$\\\$0\" --watch .*--html $WEB_DIR/index.html \"\\\$\\\$1\"' $STATUS $LOG_DIR/" "$status_unit" ||
	fail "the status unit does not run $STATUS into $WEB_DIR"
grep -q "^ReadWritePaths=$WEB_DIR$" "$status_unit" || fail "the status unit may write more than $WEB_DIR"
grep -q "^m orvela_status orvela_srv$" "$stage$SYSUSERSDIR/orvela_status.conf" ||
	fail "sysusers does not put orvela_status in the group orvela_srv"
grep -q "^d $LOG_DIR 0750 orvela_srv orvela_srv " "$stage$TMPFILESDIR/orvela_srv.conf" ||
	fail "tmpfiles does not let the group orvela_srv read $LOG_DIR"
grep -q "^d $WEB_DIR 0755 orvela_status orvela_status " "$stage$TMPFILESDIR/orvela_srv.conf" ||
	fail "tmpfiles does not create $WEB_DIR for orvela_status"

# The shipped configuration is one the server accepts.
# (Read as root: the service's user cannot enter this stage.)
if ! "$stage$BINDIR/orvela_cfgcheck" --quiet --user root "$stage$CONFIG_FILE"; then
	fail "the installed configuration is not valid"
fi

# The man pages render without warnings, and the server's names every key.
if command -v groff >/dev/null; then
	for page in "$stage$MANDIR"/man8/orvela_srv.8 "$stage$MANDIR"/man1/orvela_*.1; do
		warnings=$(groff -man -ww -z "$page" 2>&1)
		[ -z "$warnings" ] || fail "groff warns about $(basename "$page"): $warnings"
		grep -q "@" "$page" && fail "$(basename "$page") holds an unsubstituted @VARIABLE@"
	done
fi
for key in OWNER LOCAL_USER LISTEN_IF LISTEN_IP LISTEN_PORT GW_IP GW_PORT ALLOW MAX_USERS LINK USERS; do
	grep -q "^\.BI $key=" "$stage$MANDIR/man8/orvela_srv.8" || fail "the man page does not describe $key"
done
grep -q "@" "$stage$MANDIR/man8/orvela_srv.8" && fail "the man page holds an unsubstituted @VARIABLE@"

# A second install keeps the operator's configuration.
echo "# edited by the operator" >>"$stage$CONFIG_FILE"
DESTDIR=$stage cmake --install "$build" >/dev/null 2>&1 || fail "the second install failed"
grep -q "edited by the operator" "$stage$CONFIG_FILE" || fail "a reinstall overwrote the configuration"

[ $status = 0 ] && echo "install into $stage: all files in place"
exit $status
