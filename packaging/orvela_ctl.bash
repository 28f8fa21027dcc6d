# SPDX-License-Identifier: GPL-3.0-or-later
# Bash completion for orvela_ctl: its options and commands, the
# callsigns of the registered stations for kick and block, and the
# blocked callsigns and addresses for unblock.
#
# The commands and options are read from `orvela_ctl --help`, which
# needs no server, so that they are listed in one place only. The
# stations and blocks come from `orvela_ctl status --json`; with no
# server (or one that does not answer within a second) there is simply
# nothing to offer, and nothing is printed.

# Prints the commands (with ARG "commands") or the long options (with
# "options") from orvela_ctl's help text: its lines "  NAME ..." under
# "Commands:", and its lines "  --OPTION ...".
_orvela_ctl_help_words()
{
	orvela_ctl --help 2>/dev/null | awk -v want="$1" '
		/^Commands:/ { in_commands = 1; next }
		/^$/ { in_commands = 0 }
		want == "commands" && in_commands && /^  [a-z]/ { print $1 }
		want == "options" && /^  --[a-z]/ { sub(",", "", $1); print $1 }'
}

# Prints, one a line, the string members named KEY of the objects in
# the status's array ARRAY (stations and call, blocks and who), read
# from a reply of `orvela_ctl status --json` on standard input. It
# follows the nesting of the JSON, so that the same key elsewhere (the
# talker's call, a call in the last heard) is not taken. grep cuts the
# reply into strings and brackets, one a line; words with anything but
# letters, digits and . / : - in them are left out, as no command takes
# them.
_orvela_ctl_status_words()
{
	grep -oE '"([^"\\]|\\.)*"|[][{},]' | awk -v want="/status/$1/[]/$2" '
	# The path of the value that follows: the keys, and "[]" for an
	# array element, from the outermost object in.
	function value_path() {
		if (depth == 0)
			return ""
		return path[depth] (kind[depth] == "[" ? "/[]" : "/" key[depth])
	}
	/^"/ {
		s = substr($0, 2, length($0) - 2)
		if (depth > 0 && kind[depth] == "{" && expect_key[depth]) {
			key[depth] = s
			expect_key[depth] = 0
		} else if (value_path() == want && s ~ /^[A-Za-z0-9.\/:-]+$/) {
			print s
		}
		next
	}
	/^[{[]$/ {
		p = value_path()
		depth++
		path[depth] = p
		kind[depth] = $0
		expect_key[depth] = ($0 == "{")
		next
	}
	/^[]}]$/ { depth-- }
	/^,$/ { expect_key[depth] = (kind[depth] == "{") }'
}

# Prints the stations' callsigns ("stations" "call") or the blocks
# ("blocks" "who") of the running server, through the socket given on
# the command line being completed, if any.
_orvela_ctl_server_words()
{
	local socket=()
	local i
	for ((i = 1; i < COMP_CWORD; i++)); do
		if [[ ${COMP_WORDS[i]} == --socket ]] && ((i + 1 < COMP_CWORD)); then
			socket=(--socket "${COMP_WORDS[i + 1]}")
		fi
	done
	timeout 1 orvela_ctl "${socket[@]}" --json status 2>/dev/null </dev/null |
		_orvela_ctl_status_words "$1" "$2"
}

_orvela_ctl()
{
	local cur prev words cword
	if declare -F _init_completion >/dev/null; then
		# Colons stay in the word: an IPv6 address is one.
		_init_completion -n : || return
	else
		cur=${COMP_WORDS[COMP_CWORD]}
		prev=${COMP_WORDS[COMP_CWORD - 1]}
		words=("${COMP_WORDS[@]}")
		cword=$COMP_CWORD
	fi

	if [[ $prev == --socket ]]; then
		if declare -F _filedir >/dev/null; then
			_filedir
		else
			mapfile -t COMPREPLY < <(compgen -f -- "$cur")
		fi
		return
	fi

	# The command is the first word that is neither an option nor the
	# path after --socket; n counts the words after it.
	local command='' n=0 i
	for ((i = 1; i < cword; i++)); do
		if [[ ${words[i]} == --socket ]]; then
			((i++))
		elif [[ -n $command ]]; then
			((n++))
		elif [[ ${words[i]} != -* ]]; then
			command=${words[i]}
		fi
	done

	local candidates='' word
	if [[ $cur == -* && -z $command ]]; then
		candidates=$(_orvela_ctl_help_words options)
	elif [[ -z $command ]]; then
		candidates=$(_orvela_ctl_help_words commands)
	elif ((n == 0)); then
		case $command in
		kick | block) candidates=$(_orvela_ctl_server_words stations call) ;;
		unblock) candidates=$(_orvela_ctl_server_words blocks who) ;;
		esac
	fi
	# The server takes callsigns in either case: match what was typed
	# without regard to case, and offer the words as the server has them.
	COMPREPLY=()
	for word in $candidates; do
		[[ ${word^^} == "${cur^^}"* ]] && COMPREPLY+=("$word")
	done
	if declare -F __ltrim_colon_completions >/dev/null; then
		__ltrim_colon_completions "$cur"
	fi
}
complete -F _orvela_ctl orvela_ctl
