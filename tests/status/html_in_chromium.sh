#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders the status page of a log fixture in headless Chromium at a
# desktop width (1280 pixels) and a phone width (390 pixels). At each
# width the page must fit: the browser measures the page no wider than
# its window, and the screenshot's right margin holds nothing but the
# page's background (content pushed past the edge would show there). The
# page must hold the stations and the last heard entries, no station's
# IP address (they are hidden unless --show-ip) and no log path, and a
# callsign "<script>" must show as text, with no script element.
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
	echo "SKIP: the status page in a browser needs chromium (apt-get install chromium)"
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
		--disable-quic --hide-scrollbars $sandbox --user-data-dir="$profile" "$@" \
		2>"$dir/browser.err"
}

# The page itself has no script; a copy with one line of script added
# reports how wide the browser laid it out.
sed 's|</body>|<script>parent.postMessage(document.documentElement.scrollWidth + " in " + innerWidth, "*")</script></body>|' \
	"$dir/page.html" >"$dir/measure.html"

# Chromium's window is at least 500 pixels wide, so the page is shown in
# a frame of the width under test, on a black background; the frame
# passes the measured width on to the outer page.
frame() {
	cat <<HTML
<!DOCTYPE html><html><body style="margin:0;background:#000">
<iframe src="$1" style="display:block;border:0;width:${2}px;height:1500px"></iframe>
<script>addEventListener("message", function (e) { document.body.setAttribute("data-width", e.data) })</script>
</body></html>
HTML
}

# Prints the number of pixel rows in which the 8 columns left of column
# EDGE of an RGB(A) PNG differ from the page's background (its top left
# pixel): 0 when nothing reaches the frame's right edge.
right_margin_used() {
	python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
data, edge = open(sys.argv[1], "rb").read(), int(sys.argv[2])
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
bpp = {2: 3, 6: 4}[ctype]
raw, stride = zlib.decompress(idat), w * bpp
prev, rows, i = bytearray(stride), [], 0
for _ in range(h):
    f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b, c = prev[x], prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
bg = tuple(rows[0][0:3])
used = sum(1 for r in rows[:1500] if any(tuple(r[x * bpp:x * bpp + 3]) != bg for x in range(edge - 8, edge)))
print(used)
PY
}

for width in 1280 390; do
	window=$width
	[ $window -ge 500 ] || window=500
	frame page.html $width >"$dir/show$width.html"
	frame measure.html $width >"$dir/measure$width.html"
	run_browser --window-size=$window,1500 --screenshot="$dir/shot$width.png" \
		"file://$dir/show$width.html" >/dev/null ||
		{ cat "$dir/browser.err"; fail "chromium failed to take the screenshot at $width"; }
	[ "$(head -c 4 "$dir/shot$width.png" | od -An -c | tr -d ' ')" = "211PNG" ] ||
		fail "the screenshot at $width is not a PNG image"
	if command -v python3 >/dev/null 2>&1; then
		used=$(right_margin_used "$dir/shot$width.png" $width) || fail "cannot read the screenshot"
		[ "$used" = 0 ] || fail "at $width pixels, $used pixel rows reach the right edge: the page scrolls sideways"
	else
		# Passes without it, but says so where the skipped checks are gathered.
		echo "SKIP: the status page's right-margin check needs python3 (apt-get install python3)"
	fi
	run_browser --window-size=$window,1500 --virtual-time-budget=5000 --dump-dom \
		"file://$dir/measure$width.html" >"$dir/measured$width.html" ||
		{ cat "$dir/browser.err"; fail "chromium failed to lay out the page at $width"; }
	measured=$(grep -o 'data-width="[0-9]* in [0-9]*"' "$dir/measured$width.html" | tr -dc '0-9 ')
	set -- $measured
	[ $# = 2 ] || fail "no width measured at $width"
	[ "$2" = $width ] || fail "the frame is $2 pixels wide, not $width"
	[ "$1" -le "$2" ] || fail "at $width pixels the page is $1 pixels wide: it scrolls sideways"
	echo "width $width: the page takes $1 pixels"
done

run_browser --window-size=390,1600 --dump-dom "file://$dir/page.html" >"$dir/dom.html" ||
	{ cat "$dir/browser.err"; fail "chromium failed to dump the page"; }

expect() {
	grep -qF -- "$1" "$dir/dom.html" || fail "the page lacks: $1"
}

# The stations, with how full the table is; no addresses, no log path.
expect '<h2>Stations (4 of 20)</h2>'
expect '<td data-label="Callsign" class="call">DL1ABC</td><td data-label="Since">'
expect '<td data-label="Callsign" class="call">&lt;b&gt;X</td>'
if grep -q '198\.18\.' "$dir/dom.html"; then
	fail "the page shows an IP address"
fi
if grep -qF "$log" "$dir/dom.html"; then
	fail "the page shows the log's path"
fi
# The link and who is talking.
expect '<dd id="link">linked to KVZ002 module B from local module C since <time'
expect '<dd id="talker">G4XYZ since <time'
# The last heard entries, newest first, the one on the air marked.
expect '<tr class="onair"><td data-label="Callsign" class="call">G4XYZ</td>'
expect '<td data-label="From">DL1ABC</td><td data-label="Start"><time datetime="2025-06-01T20:02:00" title="2025-06-01 20:02:00" data-t="'
expect '<td data-label="From">local repeater</td>'
# The callsign "<script>" is text in its cell, and the page has no script.
expect '<td data-label="Callsign" class="call">&lt;script&gt;</td><td data-label="Suffix" class="call">&amp;amp</td>'
if grep -qi '<script' "$dir/dom.html"; then
	fail "the page holds a script element"
fi
order=$(grep -o 'data-label="Callsign" class="call">[^<]*<' "$dir/dom.html" | tail -4 | sed 's/.*">//' | tr -d '\n')
[ "$order" = 'G4XYZ<&lt;script&gt;<DL1ABC<DB1LOC<' ] || fail "last heard not newest first: $order"

echo "PASS: page fits at 1280 and 390 pixels, addresses hidden"
exit 0
