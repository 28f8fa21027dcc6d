#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# orvela_status --watch takes its state from the server's status socket
# while it answers (here a stand-in with canned replies), rewrites the
# page and its JSON on an event long before its next look at the log,
# writes the metrics file for node_exporter, and goes back to the log
# (and removes the metrics) once the socket is gone. In Chromium the
# page's script then sets the texts of the JSON beside it, as text.
#
# Usage: socket_page.sh ORVELA_STATUS LOGFILE FAKE_SERVER_DIR
set -u
tool=$1 log=$2 fake_dir=$3
dir=$(mktemp -d /tmp/orvela_status_socket.XXXXXX) || exit 1
sock=$dir/status
fake= pid= txt= http=
trap 'for p in $pid $txt $fake $http; do kill $p 2>/dev/null; done; rm -rf "$dir"' EXIT INT TERM

. "$fake_dir/common.sh"
holds() { grep -qF -- "$2" "$1" 2>/dev/null; }

cp "$fake_dir/replies.txt" "$dir/replies"
: >"$dir/events"
python3 "$fake_dir/fake_server.py" "$sock" "$dir/replies" "$dir/events" "$dir/requests" \
	--keep-watch >"$dir/fake.out" 2>&1 &
fake=$!
wait_for holds "$dir/fake.out" ready || die "the stand-in socket did not start"

# A look at the log only every 30 s: what changes sooner came by the socket.
"$tool" --watch --interval 30 --socket "$sock" --html "$dir/index.html" --prom "$dir/orvela.prom" \
	"$log" >/dev/null 2>"$dir/err" &
pid=$!
# And one that writes the text view.
"$tool" --watch --interval 30 --socket "$sock" "$log" >"$dir/text" 2>>"$dir/err" &
txt=$!
wait_for holds "$dir/index.json" '"source": "server"' || die "the JSON does not come from the socket"
# The log says 4 stations, the server 2.
holds "$dir/index.html" '<h2>Stations (2 of 20)</h2>' || die "the page does not show the server's stations"
holds "$dir/index.html" '<meta http-equiv="refresh" content="30">' || die "the page no longer reloads itself"
holds "$dir/index.html" 'x.open('"'"'GET'"'"', url' || die "the page has no script reading its JSON"
grep -q 'innerHTML\|src=\|href=\|https\?:' "$dir/index.html" && die "the page takes markup or loads something"
holds "$dir/orvela.prom" "orvela_stations 2" || die "no metrics file with the server's figures"
holds "$dir/index.html" ', 150 s left</dd>' || die "the page does not show the talker's time left"
for py in python3 /usr/bin/python3; do
	"$py" -c 'import prometheus_client.parser' 2>/dev/null || continue
	"$py" "$fake_dir/../check_metrics.py" <"$dir/orvela.prom" || die "the metrics file's format is not right"
	break
done
if command -v promtool >/dev/null; then
	promtool check metrics <"$dir/orvela.prom" || die "promtool refuses the metrics file"
fi

# A third station and its event: the page shows it within a second or
# two, not at the next look.
sed -i 's/"stations": \[{"call": "DL1ABC"/"stations": [{"call": "DL3NEW", "ip": "198.18.0.3", "port": 30001, "since": "2027-01-02T06:46:00Z", "last_keepalive": "2027-01-02T06:46:00Z", "countdown": 6}, {"call": "DL1ABC"/' "$dir/replies"
echo '{"event": "station_joined", "time": "2027-01-02T06:46:00Z", "call": "DL3NEW", "ip": "198.18.0.3", "stations": 3}' >"$sock.more"
wait_for holds "$dir/index.html" '<h2>Stations (3 of 20)</h2>' || die "an event did not rewrite the page"
holds "$dir/index.json" '"DL3NEW"' || die "an event did not rewrite the JSON"
wait_for holds "$dir/orvela.prom" "orvela_stations 3" || die "an event did not rewrite the metrics"

# The callsigns heard, which only the server keeps, in each view: the
# page, its JSON (for the script) and the text.
holds "$dir/index.html" '<h2>Callsigns heard</h2>' || die "the page has no callsigns heard"
grep -q '<td data-label="Callsign" class="call">DB0XYZ</td><td data-label="Last heard"><time .*</time></td><td data-label="Where">local repeater</td>' "$dir/index.html" ||
	die "the page does not list DB0XYZ as heard on the local repeater"
python3 - "$dir/index.json" <<'PY' || die "the page's JSON does not list the callsigns heard"
import json, sys
calls = json.load(open(sys.argv[1]))["page"]["calls"]
rows = [r["cells"] for r in calls["rows"]]
assert calls["heads"] == ["Callsign", "Last heard", "Where"], calls
assert [r[0] for r in rows] == ["DL1ABC", "DB0XYZ"] and rows[0][2] == "DL1ABC", rows
assert rows[1][2] == "local repeater" and isinstance(rows[1][1]["t"], int), rows
PY
wait_for grep -q '^  DL1ABC    [0-9-]* [0-9:]*  DL1ABC (198.18.0.2)$' "$dir/text" ||
	die "the text does not list the callsigns heard: $(cat "$dir/text")"

# A refused reload the server tells, with its reasons, in each view.
sed -i 's/"reloaded": null,/"reloaded": null, "reload_refused": {"at": "2027-01-02T06:47:00Z", "error": "the configuration file is not valid", "reasons": ["line 48: ignored: the line holds a hash", "no OWNER"]},/' "$dir/replies"
echo '{"event": "reload", "time": "2027-01-02T06:47:00Z", "outcome": "refused"}' >"$sock.more"
wait_for holds "$dir/index.html" 'the running configuration kept, because:' &&
	grep -qx 'line 48: ignored: the line holds a hash' "$dir/index.html" &&
	grep -qx 'no OWNER</dd>' "$dir/index.html" ||
	die "the page does not show the refused reload and its reasons"
holds "$dir/index.json" 'because:\u000aline 48: ignored: the line holds a hash\u000ano OWNER"' ||
	die "the page's JSON does not give the refused reload's reasons"
wait_for holds "$dir/text" '           no OWNER' || die "the text does not give the refused reload's reasons"
kill "$txt"
txt=

# The server stops: its socket goes, the log speaks again, the metrics go.
kill "$fake"
wait "$fake" 2>/dev/null
fake=
rm -f "$sock"
wait_for holds "$dir/index.html" '<h2>Stations (4 of 20)</h2>' || die "without the socket the page is not the log's"
holds "$dir/index.json" '"source": "server"' && die "without the socket the JSON still says it is the server's"
[ -e "$dir/orvela.prom" ] && die "the metrics file stays while the server does not answer"
kill "$pid"
pid=

# The script in a browser: the JSON beside the page is changed, and
# after some seconds the open page shows its texts, as text.
browser=$(command -v chromium || command -v chromium-browser)
if [ -z "$browser" ]; then
	echo "SKIP: the page's script in a browser needs chromium (apt-get install chromium)"
	[ -s "$dir/err" ] && { cat "$dir/err"; die "orvela_status complained"; }
	exit 0
fi
# Times go as times: the script says how long ago by the browser's clock
# (90 s before now is "1 min ago" for the whole of the browser's run).
python3 - "$dir/index.json" <<'PY'
import json, sys, time
doc = json.load(open(sys.argv[1]))
t = {"t": int(time.time()) - 90, "at": "2027-01-02 06:46:00"}
doc["page"]["talker"] = ["DL9NEW since ", t, ""]
doc["page"]["config"] = "reload refused 2027-01-02 06:47:00, the running configuration kept, because:\nline 48: <i>"
doc["page"]["stations"]["title"] = "Stations (9 of 20)"
doc["page"]["stations"]["rows"] = [{"cells": ["<b>NEW</b>", t]}]
json.dump(doc, open(sys.argv[1], "w"))
PY
port=$((42000 + $$ % 8000))
(cd "$dir" && exec python3 -m http.server --bind 127.0.0.1 "$port") >/dev/null 2>&1 &
http=$!
wait_for python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null ||
	die "no web server for the page"
sandbox=
[ "$(id -u)" = 0 ] && sandbox=--no-sandbox
HOME=$dir timeout -k 5 60 "$browser" --headless --disable-gpu --no-first-run \
	--disable-background-networking --disable-component-update --disable-sync $sandbox \
	--user-data-dir="$dir/profile" --virtual-time-budget=12000 --dump-dom \
	"http://127.0.0.1:$port/index.html" >"$dir/dom.html" 2>"$dir/browser.err" ||
	{ cat "$dir/browser.err"; die "chromium failed to load the page"; }
holds "$dir/dom.html" '<h2>Stations (9 of 20)</h2>' || die "the script did not set the stations' title"
holds "$dir/dom.html" '<dd id="talker">DL9NEW since <time data-t="' || die "the script did not set the talker"
holds "$dir/dom.html" 'title="2027-01-02 06:46:00" datetime="2027-01-02T06:46:00">1 min ago</time></dd>' ||
	die "the script did not count the talker's time from the browser's clock"
holds "$dir/dom.html" '<td data-label="Callsign" class="call">&lt;b&gt;NEW&lt;/b&gt;</td>' ||
	die "the script did not set the station's cell as text, in the callsigns' font"
holds "$dir/dom.html" '<dd id="config">reload refused 2027-01-02 06:47:00, the running configuration kept, because:' &&
	holds "$dir/dom.html" 'line 48: &lt;i&gt;</dd>' || die "the script did not show the refused reload"
[ -s "$dir/err" ] && { cat "$dir/err"; die "orvela_status complained"; }
echo "PASS: the page follows the socket, the log without it, and its script sets text"
exit 0
