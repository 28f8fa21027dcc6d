// The views of the status tool. All three show the same facts: where the
// state came from, the server's start, the registered stations, the link,
// the active talker and the last heard list.
#include "status_output.h"

#include <cstdio>

// The log's stamps limit what the views can claim about time.
static const char *const TIME_NOTE =
	"Times are the server's local time from the log's stamps, which carry only a "
	"two-digit year (shown as 20YY) and whole seconds.";

std::string html_escape(const std::string &s)
{
	std::string out;
	for (char c : s) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&#39;"; break;
		default: out += c;
		}
	}
	return out;
}

std::string json_quote(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += (char)c;
		} else if (c < 0x20 || c == 0x7f) {
			// Log values are printable ASCII already; this keeps a file
			// name with control characters valid. UTF-8 passes as it is.
			char buf[8];
			snprintf(buf, sizeof buf, "\\u%04x", c);
			out += buf;
		} else {
			out += (char)c;
		}
	}
	return out + "\"";
}

static std::string module_text(char m)
{
	return m ? std::string(1, m) : std::string();
}

// Whole seconds from start to end of a finished transmission, else -1.
static long long duration_seconds(const Heard &h)
{
	if (h.open || !h.start.valid || !h.end.valid)
		return -1;
	long long d = log_seconds(h.end) - log_seconds(h.start);
	return d < 0 ? 0 : d;
}

static std::string duration_text(const Heard &h)
{
	long long d = duration_seconds(h);
	if (d < 0)
		return "";
	char buf[48];
	if (d < 60)
		snprintf(buf, sizeof buf, "%lld s", d);
	else
		snprintf(buf, sizeof buf, "%lld min %lld s", d / 60, d % 60);
	return buf;
}

static const char *heard_state(const Heard &h)
{
	if (h.open)
		return "on air";
	return h.end_seen ? "ended" : "ended, no end frame seen";
}

// Where a transmission came from: the local repeater or a station.
static std::string heard_from(const Heard &h)
{
	if (!h.remote)
		return "local repeater";
	if (h.station.empty())
		return h.ip;
	return h.station + " (" + h.ip + ")";
}

static std::string server_text(const StatusState &st)
{
	if (st.exited)
		return "start-up failed, the server exited";
	if (!st.started)
		return "no start line in the log";
	return st.version + " started " + log_time_text(st.started_at);
}

static std::string link_text(const Link &l)
{
	if (!l.up)
		return "not linked";
	std::string s = l.reflector + " module " + module_text(l.module);
	if (l.local_module)
		s += " from local module " + module_text(l.local_module);
	return s + ", " + l.ip + ", since " + log_time_text(l.since);
}

static std::string talker_text(const StatusState &st)
{
	if (st.talker_ip.empty())
		return "nobody";
	std::string who = st.talker_call.empty() ? st.talker_ip
						  : st.talker_call + " (" + st.talker_ip + ")";
	return who + " since " + log_time_text(st.talker_since);
}

static std::string reading_text(const StatusState &st)
{
	char buf[160];
	snprintf(buf, sizeof buf, "%ld lines read, %ld not recognised, %ld cut at the line limit",
		 st.lines, st.unknown, st.cut);
	return buf;
}

// --- plain text ---

std::string status_text(const StatusState &st, const Origin &o)
{
	std::string out;
	char buf[512];
	out += "State derived at " + o.derived_at + " from " + o.file + "\n";
	out += "Last log line:  " +
	       (st.last_stamp.valid ? log_time_text(st.last_stamp) : std::string("none")) + " (" +
	       reading_text(st) + ")\n";
	out += std::string(TIME_NOTE) + "\n\n";
	out += "Server:  " + server_text(st) + "\n";
	out += "Link:    " + link_text(st.link) + "\n";
	out += "Talking: " + talker_text(st) + "\n\n";

	snprintf(buf, sizeof buf, "Stations (%zu)\n", st.stations.size());
	out += buf;
	if (!st.stations.empty()) {
		snprintf(buf, sizeof buf, "  %-8s  %-15s  %s\n", "CALL", "IP", "SINCE");
		out += buf;
	}
	for (const auto &[ip, s] : st.stations) {
		snprintf(buf, sizeof buf, "  %-8s  %-15s  %s\n", s.call.c_str(), s.ip.c_str(),
			 log_time_text(s.since).c_str());
		out += buf;
	}

	snprintf(buf, sizeof buf, "\nLast heard (%zu, newest first)\n", st.heard.size());
	out += buf;
	if (!st.heard.empty()) {
		snprintf(buf, sizeof buf, "  %-8s %-4s  %-8s  %-8s  %-19s  %-8s  %-26s  %s\n", "MY",
			 "SFX", "UR", "RPT1", "START", "DURATION", "FROM", "STATE");
		out += buf;
	}
	for (const Heard &h : st.heard) {
		snprintf(buf, sizeof buf, "  %-8s %-4s  %-8s  %-8s  %-19s  %-8s  %-26s  %s\n",
			 h.my.c_str(), h.sfx.c_str(), h.ur.c_str(), h.rpt1.c_str(),
			 log_time_text(h.start).c_str(), duration_text(h).c_str(),
			 heard_from(h).c_str(), heard_state(h));
		out += buf;
	}
	return out;
}

// --- JSON ---

static std::string json_time(const LogTime &t)
{
	return t.valid ? json_quote(log_time_text(t)) : "null";
}

std::string status_json(const StatusState &st, const Origin &o)
{
	std::string out = "{\n";
	out += "  \"log_file\": " + json_quote(o.file) + ",\n";
	out += "  \"derived_at\": " + json_quote(o.derived_at) + ",\n";
	out += "  \"time_note\": " + json_quote(TIME_NOTE) + ",\n";
	out += "  \"last_stamp\": " + json_time(st.last_stamp) + ",\n";
	out += "  \"lines\": {\"read\": " + std::to_string(st.lines) +
	       ", \"unknown\": " + std::to_string(st.unknown) +
	       ", \"cut\": " + std::to_string(st.cut) + "},\n";
	out += "  \"server\": {\"started\": " + json_time(st.started_at) +
	       ", \"version\": " + json_quote(st.version) +
	       ", \"exited\": " + (st.exited ? "true" : "false") +
	       ", \"owner\": " + json_quote(st.owner) + "},\n";

	out += "  \"stations\": [";
	bool first = true;
	for (const auto &[ip, s] : st.stations) {
		out += first ? "\n" : ",\n";
		first = false;
		out += "    {\"call\": " + json_quote(s.call) + ", \"ip\": " + json_quote(s.ip) +
		       ", \"since\": " + json_time(s.since) + "}";
	}
	out += first ? "],\n" : "\n  ],\n";

	const Link &l = st.link;
	if (l.up)
		out += "  \"link\": {\"reflector\": " + json_quote(l.reflector) +
		       ", \"module\": " + json_quote(module_text(l.module)) +
		       ", \"local_module\": " + json_quote(module_text(l.local_module)) +
		       ", \"ip\": " + json_quote(l.ip) + ", \"since\": " + json_time(l.since) + "},\n";
	else
		out += "  \"link\": null,\n";

	if (!st.talker_ip.empty())
		out += "  \"talker\": {\"call\": " + json_quote(st.talker_call) +
		       ", \"ip\": " + json_quote(st.talker_ip) +
		       ", \"since\": " + json_time(st.talker_since) + "},\n";
	else
		out += "  \"talker\": null,\n";

	out += "  \"last_heard\": [";
	first = true;
	for (const Heard &h : st.heard) {
		out += first ? "\n" : ",\n";
		first = false;
		long long d = duration_seconds(h);
		out += "    {\"my\": " + json_quote(h.my) + ", \"sfx\": " + json_quote(h.sfx) +
		       ", \"ur\": " + json_quote(h.ur) + ", \"rpt1\": " + json_quote(h.rpt1) +
		       ", \"rpt2\": " + json_quote(h.rpt2) +
		       ", \"source\": " + json_quote(h.remote ? "remote" : "local") +
		       ", \"station\": " + json_quote(h.station) + ", \"ip\": " + json_quote(h.ip) +
		       ", \"stream\": " + json_quote(std::to_string(h.stream_hi) + "," +
						   std::to_string(h.stream_lo)) +
		       ", \"start\": " + json_time(h.start) +
		       ", \"end\": " + (h.open ? "null" : json_time(h.end)) +
		       ", \"duration\": " + (d < 0 ? "null" : std::to_string(d)) +
		       ", \"state\": " + json_quote(heard_state(h)) + "}";
	}
	out += first ? "]\n" : "\n  ]\n";
	return out + "}\n";
}

// --- HTML ---

static const char *const PAGE_STYLE =
	"body{font-family:sans-serif;margin:0;padding:0.6em;background:#f6f6f4;color:#222}"
	"h1{font-size:1.3em;margin:0.2em 0}"
	"h2{font-size:1.1em;margin:1.2em 0 0.4em}"
	".meta{font-size:0.85em;color:#555}"
	".wrap{overflow-x:auto}"
	"table{border-collapse:collapse;background:#fff;min-width:100%}"
	"th,td{border:1px solid #ccc;padding:0.3em 0.5em;text-align:left;white-space:nowrap}"
	"th{background:#e8e8e4}"
	"td.call{font-family:monospace;font-weight:bold}"
	".onair{background:#ffe9b0}"
	"dl{display:grid;grid-template-columns:max-content 1fr;gap:0.2em 0.8em;margin:0}"
	"dt{font-weight:bold}dd{margin:0}";

// Starts a table with the given column heads.
static std::string table_head(std::initializer_list<const char *> heads)
{
	std::string s = "<div class=\"wrap\"><table><tr>";
	for (const char *h : heads)
		s += std::string("<th>") + h + "</th>";
	return s + "</tr>\n";
}

static std::string cell(const std::string &value, const char *cls = nullptr)
{
	std::string s = cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>");
	return s + html_escape(value) + "</td>";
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
	if (!st.owner.empty())
		title += " " + st.owner;
	out += "<title>" + html_escape(title) + "</title>\n";
	out += std::string("<style>") + PAGE_STYLE + "</style>\n</head>\n<body>\n";
	out += "<h1>" + html_escape(title) + "</h1>\n";
	out += "<p class=\"meta\">State derived at " + html_escape(o.derived_at) +
	       " from <code>" + html_escape(o.file) + "</code>. Last log line: " +
	       html_escape(st.last_stamp.valid ? log_time_text(st.last_stamp) : "none") + " (" +
	       html_escape(reading_text(st)) + "). " + html_escape(TIME_NOTE) + "</p>\n";

	out += "<dl>\n<dt>Server</dt><dd>" + html_escape(server_text(st)) + "</dd>\n";
	out += "<dt>Talking</dt><dd id=\"talker\">" + html_escape(talker_text(st)) + "</dd>\n</dl>\n";

	out += "<h2>Stations (" + std::to_string(st.stations.size()) + ")</h2>\n";
	if (st.stations.empty()) {
		out += "<p>No station registered.</p>\n";
	} else {
		out += table_head({"Callsign", "IP", "Since"});
		for (const auto &[ip, s] : st.stations)
			out += "<tr>" + cell(s.call, "call") + cell(s.ip) + cell(log_time_text(s.since)) +
			       "</tr>\n";
		out += "</table></div>\n";
	}

	out += "<h2>Link</h2>\n";
	const Link &l = st.link;
	if (!l.up) {
		out += "<p>Not linked.</p>\n";
	} else {
		out += table_head({"Reflector", "Module", "Local module", "IP", "Since"});
		out += "<tr>" + cell(l.reflector, "call") + cell(module_text(l.module)) +
		       cell(module_text(l.local_module)) + cell(l.ip) + cell(log_time_text(l.since)) +
		       "</tr>\n</table></div>\n";
	}

	out += "<h2>Last heard</h2>\n";
	if (st.heard.empty()) {
		out += "<p>Nothing heard yet.</p>\n";
	} else {
		out += table_head({"Callsign", "Suffix", "UR", "RPT1", "From", "Start", "Duration",
				   "State"});
		for (const Heard &h : st.heard) {
			out += h.open ? "<tr class=\"onair\">" : "<tr>";
			out += cell(h.my, "call") + cell(h.sfx) + cell(h.ur) + cell(h.rpt1) +
			       cell(heard_from(h)) + cell(log_time_text(h.start)) +
			       cell(duration_text(h)) + cell(heard_state(h)) + "</tr>\n";
		}
		out += "</table></div>\n";
	}
	out += "</body>\n</html>\n";
	return out;
}
