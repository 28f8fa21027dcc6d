// SPDX-License-Identifier: GPL-3.0-or-later
// The status tool's HTML view: one self-contained page.
#include "status_phrases.h"

#include <algorithm>
#include <cstdio>

// How often the page's script reads the JSON beside it.
static const int PAGE_SCRIPT_SECONDS = 5;

// On a narrow screen (a phone) each table row becomes a block of its own
// with the column names in front of the values, so nothing scrolls
// sideways. Callsigns are monospace at the size of the rest: the second
// "monospace" stops browsers from shrinking it.
static const char *const PAGE_STYLE =
	"body{font-family:sans-serif;margin:0;padding:0.6em;background:#f6f6f4;color:#222}"
	"h1{font-size:1.3em;margin:0.2em 0}"
	"h2{font-size:1.1em;margin:1.2em 0 0.4em}"
	".health{margin:0.4em 0}"
	".warn{background:#ffd6d0;border:1px solid #c33;padding:0.3em 0.5em;margin:0.4em 0}"
	".note{background:#fff4d0;border:1px solid #c93;padding:0.3em 0.5em;margin:0.4em 0}"
	".meta{font-size:0.85em;color:#555;margin-top:1.5em}"
	"table{border-collapse:collapse;background:#fff;width:100%}"
	"th,td{border:1px solid #ccc;padding:0.3em 0.5em;text-align:left;overflow-wrap:anywhere}"
	"th{background:#e8e8e4}"
	".call{font-family:monospace,monospace}"
	"time{border-bottom:1px dotted #888}"
	".onair{background:#ffe9b0}"
	"dl{display:grid;grid-template-columns:max-content 1fr;gap:0.2em 0.8em;margin:0}"
	"dt{font-weight:bold}dd{margin:0;overflow-wrap:anywhere}"
	"#config{white-space:pre-line}"
	"@media (max-width:40em){"
	"table,tbody,tr,td{display:block}"
	"tr.head{display:none}"
	"tr{border:1px solid #ccc;margin-bottom:0.5em}"
	"td{border:none;padding:0.1em 0.5em}"
	"td[data-label]::before{content:attr(data-label) \": \";font-weight:bold;"
	"font-family:sans-serif}"
	"dl{grid-template-columns:1fr}dd{margin-bottom:0.3em}}";

// Starts a table with the given column heads.
static std::string table_head(const std::vector<std::string> &heads)
{
	std::string s = "<table><tr class=\"head\">";
	for (const std::string &h : heads)
		s += "<th>" + h + "</th>";
	return s + "</tr>\n";
}

static std::string cell(const std::string &label, const std::string &value,
			const char *cls = nullptr)
{
	std::string s = "<td data-label=\"" + label + "\"";
	if (cls)
		s += std::string(" class=\"") + cls + "\"";
	return s + ">" + html_escape(value) + "</td>";
}

// A time as "3 min ago" with the absolute time on hover.
static std::string html_time(const LogTime &t, const LogTime &now)
{
	if (!t.valid)
		return "";
	std::string abs = log_time_text(t);
	std::string rel = relative_text(t, now);
	std::string iso = abs;
	iso[10] = 'T';
	return "<time datetime=\"" + iso + "\" title=\"" + abs + "\" data-t=\"" +
	       std::to_string(log_epoch(t)) + "\">" + html_escape(rel.empty() ? abs : rel) +
	       "</time>";
}

static std::string time_cell(const std::string &label, const LogTime &t, const LogTime &now)
{
	return "<td data-label=\"" + label + "\">" + html_time(t, now) + "</td>";
}

// The page's script, when it has the JSON beside it: every few seconds
// it reads the JSON and sets the texts of the parts that change, so an
// open page follows the server within seconds. It sets text only (no
// markup from the data) and loads nothing else; without scripts the
// page reloads itself as before.
// A JSON string that cannot end the script it stands in.
static std::string script_safe(std::string s)
{
	for (size_t at = s.find("</"); at != std::string::npos; at = s.find("</", at))
		s.replace(at, 2, "<\\/");
	return s;
}

static std::string page_script(const std::string &json_name)
{
	return "<script>\n(function () {\n"
	       "var url = " +
	       script_safe(json_quote(json_name)) +
	       ";\n"
	       "function el(tag, text) { var e = document.createElement(tag); "
	       "if (text !== undefined) e.textContent = text; return e; }\n"
	       // How long ago a time of the server was, by the browser's clock.
	       "function ago(t) {\n"
	       "  var d = Math.floor(Date.now() / 1000 - t);\n"
	       "  if (d < 5) return 'just now';\n"
	       "  if (d < 60) return d + ' s ago';\n"
	       "  if (d < 3600) return Math.floor(d / 60) + ' min ago';\n"
	       "  if (d < 172800) return Math.floor(d / 3600) + ' h ago';\n"
	       "  return Math.floor(d / 86400) + ' days ago';\n"
	       "}\n"
	       "function ages() {\n"
	       "  var ts = document.querySelectorAll('time[data-t]');\n"
	       "  for (var i = 0; i < ts.length; i++) "
	       "ts[i].textContent = ago(Number(ts[i].getAttribute('data-t')));\n"
	       "}\n"
	       // A piece of text: a string, or a time {t, at}.
	       "function piece(v) {\n"
	       "  if (typeof v === 'string') return document.createTextNode(v);\n"
	       "  var e = el('time', ago(v.t));\n"
	       "  e.setAttribute('data-t', String(v.t));\n"
	       "  e.setAttribute('title', String(v.at));\n"
	       "  e.setAttribute('datetime', String(v.at).replace(' ', 'T'));\n"
	       "  return e;\n"
	       "}\n"
	       "function put(e, v) {\n"
	       "  if (typeof v === 'string') { e.textContent = v; return; }\n"
	       "  if (!Array.isArray(v)) return;\n"
	       "  e.textContent = '';\n"
	       "  v.forEach(function (p) { if (p !== null) e.appendChild(piece(p)); });\n"
	       "}\n"
	       "function text(id, v) { var e = document.getElementById(id); if (e) put(e, v); }\n"
	       "function config(s) {\n"
	       "  if (typeof s !== 'string') return;\n"
	       "  text('config', s);\n"
	       "  ['config', 'config_label'].forEach(function (id) {\n"
	       "    var e = document.getElementById(id); if (e) e.hidden = !s; });\n"
	       "}\n"
	       "function table(id, t) {\n"
	       "  var d = document.getElementById(id);\n"
	       "  if (!d || !t || !Array.isArray(t.rows)) return;\n"
	       "  var calls = Array.isArray(t.call) ? t.call : [];\n"
	       "  d.textContent = '';\n"
	       "  d.appendChild(el('h2', t.title));\n"
	       "  if (!t.rows.length) { d.appendChild(el('p', t.empty)); return; }\n"
	       "  var tb = el('table'), tr = el('tr');\n"
	       "  tr.className = 'head';\n"
	       "  t.heads.forEach(function (h) { tr.appendChild(el('th', h)); });\n"
	       "  tb.appendChild(tr);\n"
	       "  t.rows.forEach(function (r) {\n"
	       "    var row = el('tr');\n"
	       "    if (r.onair) row.className = 'onair';\n"
	       "    r.cells.forEach(function (c, i) { var td = el('td'); put(td, [c]); "
	       "td.setAttribute('data-label', t.heads[i]); "
	       "if (calls.indexOf(i) >= 0) td.className = 'call'; row.appendChild(td); });\n"
	       "    tb.appendChild(row);\n"
	       "  });\n"
	       "  d.appendChild(tb);\n"
	       "}\n"
	       "function load() {\n"
	       "  var x = new XMLHttpRequest();\n"
	       "  x.open('GET', url + '?' + Date.now());\n"
	       "  x.onload = function () {\n"
	       "    var p;\n"
	       "    try { p = JSON.parse(x.responseText).page; } catch (e) { return; }\n"
	       "    if (x.status !== 200 || !p) return;\n"
	       "    ['health', 'server', 'link', 'talker'].forEach(function (k) { text(k, p[k]); });\n"
	       "    config(p.config);\n"
	       "    table('stations', p.stations);\n"
	       "    table('heard', p.heard);\n"
	       "    table('calls', p.calls);\n"
	       "  };\n"
	       "  x.send();\n"
	       "}\n"
	       "ages();\n"
	       "setInterval(ages, 1000);\n"
	       "setInterval(load, " +
	       std::to_string(PAGE_SCRIPT_SECONDS * 1000) +
	       ");\n"
	       "})();\n</script>\n";
}

// The callsigns heard, which only the server's status socket tells; in
// a part of its own that the script fills as it does the others.
static std::string calls_table(const StatusState &st, const Origin &o)
{
	std::string out = "<div id=\"calls\">\n<h2>Callsigns heard</h2>\n";
	if (st.heard_calls.empty())
		return out + "<p>No callsign heard yet.</p>\n</div>\n";
	out += table_head({"Callsign", "Last heard", "Where"});
	for (const HeardCall &c : st.heard_calls)
		out += "<tr>" + cell("Callsign", c.my, "call") +
		       time_cell("Last heard", c.last, o.now) +
		       cell("Where", call_heard_where(c, o.show_ip)) + "</tr>\n";
	return out + "</table>\n</div>\n";
}

std::string status_html(const StatusState &st, const Origin &o)
{
	std::string out;
	out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
	out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
	if (o.refresh_seconds > 0)
		out += "<meta http-equiv=\"refresh\" content=\"" +
		       std::to_string(o.refresh_seconds) + "\">\n";
	std::string title = "Reflector status";
	if (!owner_of(st).empty())
		title = "Reflector " + owner_of(st);
	out += "<title>" + html_escape(title) + "</title>\n";
	out += std::string("<style>") + PAGE_STYLE + "</style>\n</head>\n<body>\n";
	out += "<h1>" + html_escape(title) + "</h1>\n";

	// The one line that shows a stopped server: nothing else would.
	std::string rf = st.last_local.valid ? html_time(st.last_local, o.now)
					     : "never in this log";
	out += "<p class=\"health\" id=\"health\">Log written " + html_time(o.log_written, o.now) +
	       "; repeater last heard " + rf + ".</p>\n";
	for (const std::string &w : health_warnings(st, o))
		out += "<p class=\"warn\">Warning: " + html_escape(w) + "</p>\n";

	const Link &l = st.link;
	out += "<dl>\n<dt>Server</dt><dd id=\"server\">" + html_escape(server_text(st)) + "</dd>\n";
	// Always there, hidden while empty, for the script to fill.
	std::string config = reload_text(st, "\n");
	out += std::string("<dt id=\"config_label\"") + (config.empty() ? " hidden" : "") +
	       ">Configuration</dt><dd id=\"config\"" + (config.empty() ? " hidden" : "") + ">" +
	       html_escape(config) + "</dd>\n";
	if (!st.held_back.empty())
		out += "<dt>Held back</dt><dd>" + html_escape(held_back_text(st)) +
		       " lines, by the log's rate limit</dd>\n";
	// The time goes in as a marker, so that the text around it is escaped
	// and the time element is not.
	std::string link = html_escape(link_text(l, "\x01", o.show_ip));
	size_t mark = link.find('\x01');
	if (mark != std::string::npos)
		link.replace(mark, 1, html_time(l.since, o.now));
	out += "<dt>Link</dt><dd id=\"link\">" + link;
	out += "</dd>\n";
	std::string talking = html_escape(talking_text(st, o.show_ip, "\x01"));
	mark = talking.find('\x01');
	if (mark != std::string::npos)
		talking.replace(mark, 1, html_time(talking_since(st), o.now));
	out += "<dt>Talking</dt><dd id=\"talker\">" + talking + "</dd>\n</dl>\n";

	out += "<div id=\"stations\">\n";
	out += "<h2>Stations (" + capacity_text(st) + ")</h2>\n";
	if (st.list_incomplete)
		out += "<p class=\"note\">" + html_escape(incomplete_note(st)) + "</p>\n";
	if (st.stations.empty()) {
		out += "<p>No station registered.</p>\n";
	} else {
		std::vector<std::string> heads = {"Callsign"};
		if (o.show_ip)
			heads.push_back("IP");
		heads.push_back("Since");
		out += table_head(heads);
		for (const auto &[ip, s] : st.stations) {
			out += "<tr>" + cell("Callsign", s.call, "call");
			if (o.show_ip)
				out += cell("IP", s.ip);
			out += time_cell("Since", s.since, o.now) + "</tr>\n";
		}
		out += "</table>\n";
	}

	out += "</div>\n<div id=\"heard\">\n";
	out += "<h2>Last heard</h2>\n";
	if (st.heard.empty()) {
		out += "<p>Nothing heard yet.</p>\n";
	} else {
		out += table_head(
			{"Callsign", "Suffix", "UR", "RPT1", "From", "Start", "Duration", "State"});
		for (const Heard &h : st.heard) {
			out += h.open ? "<tr class=\"onair\">" : "<tr>";
			out += cell("Callsign", h.my, "call") + cell("Suffix", h.sfx, "call") +
			       cell("UR", h.ur, "call") + cell("RPT1", h.rpt1, "call") +
			       cell("From", heard_from(h, o.show_ip)) +
			       time_cell("Start", h.start, o.now) +
			       cell("Duration", duration_text(h)) + cell("State", heard_state(h)) +
			       "</tr>\n";
		}
		out += "</table>\n";
	}
	out += "</div>\n";
	if (o.from_server)
		out += calls_table(st, o);
	if (o.from_server)
		out += "<p class=\"meta\">Stations, link, talker and last heard from the server "
		       "itself.</p>\n";
	out += "<p class=\"meta\">State derived at " + html_escape(o.derived_at) +
	       ". Last log line: " +
	       html_escape(st.last_stamp.valid ? log_time_text(st.last_stamp) : "none") + " (" +
	       html_escape(reading_text(st)) + "). " +
	       (unread_note(st).empty() ? "" : html_escape(unread_note(st)) + " ") +
	       html_escape(TIME_NOTE) + "</p>\n";
	if (!o.json_name.empty())
		out += page_script(o.json_name);
	out += "</body>\n</html>\n";
	return out;
}
