#!/bin/sh
# Renders the status page of a log fixture in headless Chromium: the page
# must make a screenshot, its text must hold the stations and the last
# heard entries of the fixture, and a callsign "<script>" must show as
# text, with no script element in the page.
#
# Usage: html_in_chromium.sh ORVELA_STATUS LOGFILE
# Exit status 77 (skipped) when Chromium is not installed.
set -u

tool=$1
log=$2

browser=
for b in chromium chromium-browser; do
	if command -v "$b" >/dev/null 2>&1; then
		browser=$(command -v "$b")
		break
	fi
done
if [ -z "$browser" ]; then
	echo "SKIP: chromium is not installed"
	exit 77
fi

dir=$(mktemp -d /tmp/orvela_status_html.XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT INT TERM

fail() {
	echo "FAIL: $*"
	exit 1
}

"$tool" --html "$dir/page.html" "$log" || fail "orvela_status did not write the page"
[ -s "$dir/page.html" ] || fail "the page is empty"
[ ! -e "$dir/page.html.tmp" ] || fail "the temporary page was left behind"

# Chromium refuses its sandbox as root; only then go without it.
sandbox=
if [ "$(id -u)" = 0 ]; then
	sandbox=--no-sandbox
fi

# One run of the browser, with a profile of its own and a time limit.
run_browser() {
	profile=$(mktemp -d "$dir/profile.XXXXXX") || exit 1
	HOME=$dir timeout -k 5 60 "$browser" --headless --disable-gpu --no-first-run \
		--disable-background-networking --disable-component-update --disable-sync \
		--disable-quic $sandbox --user-data-dir="$profile" "$@" 2>"$dir/browser.err"
}

# A phone-sized window.
run_browser --window-size=412,1200 --screenshot="$dir/shot.png" "file://$dir/page.html" \
	>/dev/null || { cat "$dir/browser.err"; fail "chromium failed to take the screenshot"; }
[ -s "$dir/shot.png" ] || fail "no screenshot"
[ "$(head -c 4 "$dir/shot.png" | od -An -c | tr -d ' ')" = "211PNG" ] ||
	fail "the screenshot is not a PNG image"

run_browser --dump-dom "file://$dir/page.html" >"$dir/dom.html" ||
	{ cat "$dir/browser.err"; fail "chromium failed to dump the page"; }

expect() {
	grep -qF -- "$1" "$dir/dom.html" || fail "the page lacks: $1"
}

# The stations, each row with its IP string.
expect '<td class="call">DL1ABC</td><td>198.18.0.10</td>'
expect '<td class="call">G4XYZ</td><td>198.18.0.11</td>'
expect '<td class="call">&lt;b&gt;X</td><td>198.18.0.12</td>'
expect '<td class="call">KVZ002</td><td>198.18.0.2</td>'
# The link.
expect '<td class="call">KVZ002</td><td>B</td><td>C</td><td>198.18.0.2</td>'
# The last heard entries, newest first, the one on the air marked.
expect '<tr class="onair"><td class="call">G4XYZ</td><td></td><td>CQCQCQ</td><td>DB0XYZ C</td><td>G4XYZ (198.18.0.11)</td>'
expect '<td class="call">DL1ABC</td><td></td><td>CQCQCQ</td><td>DB0XYZ C</td><td>DL1ABC (198.18.0.10)</td><td>2025-06-01 20:02:00</td><td>9 s</td>'
expect '<td class="call">DB1LOC</td><td>ID51</td><td>KVZ002BL</td><td>DB0XYZ C</td><td>local repeater</td>'
# The callsign "<script>" is text in its cell, and the page has no script.
expect '<td class="call">&lt;script&gt;</td><td>&amp;amp</td><td>alert(1)</td><td>&lt;/script</td>'
if grep -qi '<script' "$dir/dom.html"; then
	fail "the page holds a script element"
fi
order=$(grep -o 'class="call">[^<]*<' "$dir/dom.html" | tail -4 | tr -d '\n')
[ "$order" = 'class="call">G4XYZ<class="call">&lt;script&gt;<class="call">DL1ABC<class="call">DB1LOC<' ] ||
	fail "last heard not newest first: $order"

echo "PASS: page rendered, $(wc -c <"$dir/shot.png") byte screenshot"
exit 0
