#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The bash completion of orvela_ctl, with bash-completion's functions
# (where installed; else a line SKIP says so) and without them, against
# a stand-in orvela_ctl on PATH: its --help is the real client's, its
# status a canned reply, or no server, or a server that never answers.
# Checks what is offered for the commands, the options, kick, block and
# unblock, that nothing but --help and status is ever asked, and that
# without a server it stays quiet and does not wait.
#
# Usage: check_completion.sh COMPLETION_SCRIPT ORVELA_CTL
script=$1
real_ctl=$2
dir=$(mktemp -d /tmp/orvela_completion.XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM
. "$(dirname "$0")/ctl/common.sh"

# The stand-in: notes each call; FAKE_MODE says how its status answers.
# With no server it is the real client on a socket that does not exist.
mkdir "$dir/bin"
cat >"$dir/bin/orvela_ctl" <<EOF
#!/bin/bash
echo "\$*" >>"$dir/calls"
case "\$*" in
--help) exec "$real_ctl" --help ;;
*status)
	case \$FAKE_MODE in
	reply) cat "$dir/reply" ;;
	none) exec "$real_ctl" "\$@" --socket "$dir/absent" ;;
	hang) sleep 20; cat "$dir/reply" ;;
	esac ;;
esac
EOF
chmod +x "$dir/bin/orvela_ctl"
PATH=$dir/bin:$PATH

# The same keys stand outside the stations and blocks too: the talker's
# and the last heard's call, a station's name with a control byte.
cat >"$dir/reply" <<'EOF'
{"ok":true,"status":{"server":{"version":"v1.6","owner":"KVZ001"},"stations":[{"call":"DL1ABC","ip":"198.18.0.2","port":30001},{"call":"DL2XYZ","ip":"2001:db8::7","port":30001},{"call":"G4\u001b[2J","ip":"198.18.0.3"}],"talker":{"source":"station","call":"DK5OTH","my":"DK5OTH"},"link":null,"blocks":[{"who":"198.51.100.0/24","until":null},{"who":"DL9BAD","until":"2027-01-02T07:45:00Z"},{"who":"2001:db8:1::/48","until":null}],"last_heard":[{"source":"station","call":"DF3OLD","frames":12}],"counters":{"dropped":{}}}}
EOF
mkdir "$dir/sockets" && : >"$dir/sockets/control"

# offers LINE: what completing LINE (the cursor at its end) offers, sorted,
# on one line. The words are split as bash splits them, colons apart.
offers() {
	local line=$1
	local split
	split=$(sed 's/:\{1,\}/ & /g' <<<"$line")
	read -ra COMP_WORDS <<<"$split"
	[[ $split == *' ' ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMP_LINE=$line
	COMP_POINT=${#line}
	COMPREPLY=()
	_orvela_ctl orvela_ctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

# check MODE LINE EXPECTED: in MODE ("with" or "without"
# bash-completion), LINE offers EXPECTED.
check() {
	local got
	got=$(offers "$2")
	[ "$got" = "$3" ] || fail "$1 bash-completion: '$2' offers '$got', not '$3'"
}

cases() {
	local mode=$1
	export FAKE_MODE=reply
	: >"$dir/calls"

	# Every command offered is one the client knows.
	local commands
	commands=$(offers "orvela_ctl ")
	[[ " $commands " == *" kick "* && " $commands " == *" unblock "* ]] ||
		fail "$mode bash-completion: the commands offered are '$commands'"
	for c in $commands; do
		"$real_ctl" --socket "$dir/absent" "$c" 2>&1 | grep -q "unknown command" &&
			fail "$mode bash-completion: offers '$c', which orvela_ctl does not know"
	done
	check "$mode" "orvela_ctl rel" "reload"
	check "$mode" "orvela_ctl --json unb" "unblock"
	check "$mode" "orvela_ctl --" "--help --json --or-hup --socket"
	check "$mode" "orvela_ctl --socket $dir/sockets/co" "$dir/sockets/control"

	check "$mode" "orvela_ctl kick " "DL1ABC DL2XYZ"
	check "$mode" "orvela_ctl kick dl2" "DL2XYZ"
	check "$mode" "orvela_ctl block D" "DL1ABC DL2XYZ"
	check "$mode" "orvela_ctl kick DL1ABC " ""
	check "$mode" "orvela_ctl block DL1ABC " ""
	check "$mode" "orvela_ctl unblock " "198.51.100.0/24 2001:db8:1::/48 DL9BAD"
	check "$mode" "orvela_ctl unblock dl" "DL9BAD"
	# The word is "2001:db" to bash-completion; bash alone cuts it at
	# the colon.
	[ "$mode" = with ] && check "$mode" "orvela_ctl unblock 2001:db" "db8:1::/48"
	# The socket given on the line is the one asked.
	: >"$dir/calls"
	check "$mode" "orvela_ctl --socket $dir/sockets/control kick " "DL1ABC DL2XYZ"
	grep -qx -- "--socket $dir/sockets/control --json status" "$dir/calls" ||
		fail "$mode bash-completion: the status was not asked on the socket given: $(cat "$dir/calls")"

	# No server: nothing offered, nothing printed; one that does not
	# answer is not waited for.
	FAKE_MODE=none
	offers "orvela_ctl kick " >"$dir/out" 2>&1
	[ -s "$dir/out" ] && fail "$mode bash-completion: with no server, kick shows: $(cat "$dir/out")"
	FAKE_MODE=hang
	check "$mode" "orvela_ctl unblock " ""

	grep -vxE -- "--help|(--socket [^ ]+ )?--json status" "$dir/calls" &&
		fail "$mode bash-completion: asked orvela_ctl more than --help and status"
}

bash_completion=/usr/share/bash-completion/bash_completion
if [ -f "$bash_completion" ]; then
	(
		. "$bash_completion"
		. "$script"
		cases with
		exit $failed
	) || failed=1
else
	echo "SKIP: the completion with bash-completion's functions needs them (apt-get install bash-completion)"
fi
(
	. "$script"
	cases without
	exit $failed
) || failed=1
exit $failed
