#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Every relative link in the project's documents leads somewhere: the
# file or folder exists, and an anchor (#name) names a heading of that
# file, made into an anchor as GitHub makes them (lower case, only
# letters, digits, spaces, '-' and '_' kept, each space a '-', a repeated
# heading numbered -1, -2, ...). Links to other sites are not followed.
# Usage: docs_links.sh SOURCE_DIR [FILE.md ...]
# Without files it checks README.md, HACKING.md, bench/MEASUREMENTS.md
# and docs/*.md.
set -eu
cd "$1"
shift
if [ $# = 0 ]; then
	set -- README.md HACKING.md bench/MEASUREMENTS.md
	for f in docs/*.md; do
		[ -e "$f" ] && set -- "$@" "$f"
	done
fi

awk '
# The text of a line outside code: inline code spans taken out.
function prose(line) {
	gsub(/`[^`]*`/, "", line)
	return line
}

function anchor(heading, s) {
	s = tolower(heading)
	gsub(/[^a-z0-9 _-]/, "", s)
	gsub(/ /, "-", s)
	return s
}

# A path with "." and ".." worked out; "" when it leaves the tree.
function normal(path, n, part, i, k, kept, out) {
	n = split(path, part, "/")
	k = 0
	for (i = 1; i <= n; i++) {
		if (part[i] == "" || part[i] == ".")
			continue
		if (part[i] == "..") {
			if (k == 0)
				return ""
			k--
		} else {
			kept[++k] = part[i]
		}
	}
	out = ""
	for (i = 1; i <= k; i++)
		out = out (i > 1 ? "/" : "") kept[i]
	return out
}

# The anchors of a file, once: anchors[file SUBSEP name].
function read_headings(file, line, fenced, text, a, seen) {
	if (file in headings_read)
		return
	headings_read[file] = 1
	fenced = 0
	while ((getline line < file) > 0) {
		if (line ~ /^ *```/) {
			fenced = !fenced
			continue
		}
		if (fenced || line !~ /^#+ /)
			continue
		text = line
		sub(/^#+ +/, "", text)
		sub(/ +#* *$/, "", text)
		gsub(/\[/, "", text)
		gsub(/\]\([^)]*\)/, "", text)
		a = anchor(text)
		seen = count[file SUBSEP a]++
		anchors[file SUBSEP (seen ? a "-" seen : a)] = 1
	}
	close(file)
}

function exists(path) {
	if (path ~ /'\''/)
		return 0
	return system("test -e '\''" path "'\''") == 0
}

FNR == 1 {
	fenced = 0
	dir = FILENAME
	if (!sub(/\/[^\/]*$/, "", dir))
		dir = ""
}
/^ *```/ {
	fenced = !fenced
	next
}
fenced {
	next
}
{
	rest = prose($0)
	while (match(rest, /\]\([^) ]*\)/)) {
		target = substr(rest, RSTART + 2, RLENGTH - 3)
		rest = substr(rest, RSTART + RLENGTH)
		if (target ~ /^[a-z]+:/)
			continue
		name = target
		hash = index(target, "#")
		path = hash ? substr(target, 1, hash - 1) : target
		name = hash ? substr(target, hash + 1) : ""
		file = path == "" ? FILENAME : normal((dir == "" ? "" : dir "/") path)
		if (file == "" || !exists(file)) {
			printf "%s:%d: %s: no such file\n", FILENAME, FNR, target
			bad++
			continue
		}
		if (name == "")
			continue
		if (file !~ /\.md$/) {
			printf "%s:%d: %s: an anchor in a file that has no headings\n", FILENAME, FNR, target
			bad++
			continue
		}
		read_headings(file)
		if (!((file SUBSEP name) in anchors)) {
			printf "%s:%d: %s: no heading of %s has the anchor #%s\n", FILENAME, FNR, target, file, name
			bad++
		}
		links++
	}
}
END {
	if (bad) {
		printf "%d broken links\n", bad
		exit 1
	}
	printf "links checked, anchors included: all lead somewhere\n"
}
' "$@"
