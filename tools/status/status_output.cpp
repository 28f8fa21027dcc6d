// SPDX-License-Identifier: GPL-3.0-or-later
// The views of the status tool. All three show the same facts: where the
// state came from, the server's start, the registered stations, the link,
// the active talker and the last heard list.
#include "status_output.h"

#include <algorithm>
#include <cstdio>

// The log's stamps limit what the views can claim about time.
// How often the page's script reads the JSON beside it.
static const int PAGE_SCRIPT_SECONDS = 5;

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

// "42 s", "3 min", "5 h", "2 days".
static std::string span_text(long long d)
{
	char buf[48];
	if (d < 60)
		snprintf(buf, sizeof buf, "%lld s", d);
	else if (d < 3600)
		snprintf(buf, sizeof buf, "%lld min", d / 60);
	else if (d < 2 * 86400)
		snprintf(buf, sizeof buf, "%lld h", d / 3600);
	else
		snprintf(buf, sizeof buf, "%lld days", d / 86400);
	return buf;
}

// Seconds from t to now, or -1 when either is unknown.
static long long age_seconds(const LogTime &t, const LogTime &now)
{
	if (!t.valid || !now.valid)
		return -1;
	long long d = log_seconds(now) - log_seconds(t);
	return d < 0 ? 0 : d;
}

std::string relative_text(const LogTime &t, const LogTime &now)
{
	long long d = age_seconds(t, now);
	if (d < 0)
		return "";
	// A few seconds either way: the reader's clock and the log's agree
	// only to the second, and the log may run a little ahead.
	if (d < 5)
		return "just now";
	return span_text(d) + " ago";
}

std::vector<std::string> health_warnings(const StatusState &st, const Origin &o)
{
	std::vector<std::string> out;
	long long log_age = age_seconds(o.log_written, o.now);
	if (o.log_quiet_minutes > 0 && log_age >= 60LL * o.log_quiet_minutes)
		out.push_back("the log has not grown for " + span_text(log_age) +
			      ": is the server still running?");
	// Not heard in this log at all: count from the server's start, so
	// that a fresh start does not raise the alarm at once.
	const LogTime &heard = st.last_local.valid ? st.last_local : st.started_at;
	long long rf_age = age_seconds(heard, o.now);
	if (o.repeater_quiet_hours > 0 && rf_age >= 3600LL * o.repeater_quiet_hours)
		out.push_back("the repeater has not been heard for " + span_text(rf_age) +
			      (st.last_local.valid ? "" : " (not since the server started)") +
			      ": are the gateway and LISTEN_IF right?");
	return out;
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

// A station's name, with its address where that may be shown.
static std::string who(const std::string &call, const std::string &ip, bool show_ip)
{
	if (call.empty())
		return show_ip ? ip : "unregistered station";
	return show_ip ? call + " (" + ip + ")" : call;
}

// Where a transmission came from: the local repeater or a station.
static std::string heard_from(const Heard &h, bool show_ip)
{
	if (!h.remote)
		return "local repeater";
	return who(h.station, h.ip, show_ip);
}

// One word for the server's life, for programs reading the JSON.
static const char *server_state(const StatusState &st)
{
	if (st.exited)
		return "start-up failed";
	if (st.stopped)
		return "stopped";
	if (st.started || st.resumed)
		return "running";
	return "unknown";
}

static std::string server_text(const StatusState &st)
{
	if (st.exited)
		return "start-up failed, the server exited";
	// A log that begins at a reopen names no version: "stopped at ..."
	// alone, after the label "Server:".
	if (st.stopped)
		return (st.version.empty() ? std::string() : st.version + " ") + "stopped at " +
		       log_time_text(st.stopped_at) +
		       (st.started ? " (started " + log_time_text(st.started_at) + ")" : "");
	if (st.started)
		return st.version + " started " + log_time_text(st.started_at);
	if (st.resumed)
		return "running; this log begins at a reopen, its state lines say what the server held";
	return "no start line in the log";
}

// True when the last reload was refused: no good one came after it.
static bool reload_refused(const StatusState &st)
{
	return st.reload_refused_at.valid &&
	       (!st.reloaded_at.valid ||
		log_seconds(st.reload_refused_at) >= log_seconds(st.reloaded_at));
}

// When the configuration was last reloaded, and a later refusal with
// its reasons, joined by sep; empty when the log shows no reload.
static std::string reload_text(const StatusState &st, const std::string &sep)
{
	std::string out;
	if (st.reloaded_at.valid)
		out = "reloaded " + log_time_text(st.reloaded_at);
	if (!reload_refused(st))
		return out;
	out += std::string(out.empty() ? "" : "; ") + "reload refused " +
	       log_time_text(st.reload_refused_at) + ", the running configuration kept";
	if (st.reload_reasons.empty())
		return out + " (the log gives no reason)";
	out += ", because:";
	for (const std::string &r : st.reload_reasons)
		out += sep + r;
	return out;
}

// The kinds of line the rate limit left out, with their counts.
static std::string held_back_text(const StatusState &st)
{
	std::string out;
	for (const auto &[kind, n] : st.held_back)
		out += (out.empty() ? "" : ", ") + std::to_string(n) + " " +
		       (kind.empty() ? std::string("of unnamed kind") : kind);
	return out;
}

// The link as the log tells it; at is the time text of the request.
static std::string link_text(const Link &l, const std::string &at, bool show_ip)
{
	if (!l.up)
		return "not linked";
	std::string target = l.reflector + " module " + module_text(l.module);
	if (l.local_module)
		target += " from local module " + module_text(l.local_module);
	if (show_ip)
		target += " (" + l.ip + ")";
	// A link known from the state lines alone has no time of its own.
	std::string when = l.since.valid ? at : std::string("before this log");
	if (!l.answered)
		return "link requested to " + target + " at " + when + ", waiting for the reflector";
	return "linked to " + target + " since " + when;
}

// The newest local transmission still on the air, if any.
static const Heard *local_on_air(const StatusState &st)
{
	for (const Heard &h : st.heard)
		if (h.open && !h.remote)
			return &h;
	return nullptr;
}

// Who is talking: the local repeater while a local stream is on the air,
// the remote talker otherwise; since when is talking_since.
static std::string talking_text(const StatusState &st, bool show_ip, const std::string &at)
{
	if (const Heard *h = local_on_air(st))
		return "local repeater: " + h->my + " on " + h->rpt1 + " since " + at;
	if (st.talker_ip.empty())
		return "nobody";
	std::string left = st.talker_left >= 0 ? ", " + std::to_string(st.talker_left) + " s left" : "";
	return who(st.talker_call, st.talker_ip, show_ip) + " since " + at + left;
}

static LogTime talking_since(const StatusState &st)
{
	if (const Heard *h = local_on_air(st))
		return h->start;
	return st.talker_since;
}

int station_count(const StatusState &st)
{
	if (st.list_incomplete && st.users >= 0)
		return st.users;
	return int(st.stations.size());
}

static std::string capacity_text(const StatusState &st)
{
	std::string n = std::to_string(station_count(st));
	if (st.max_users > 0)
		n += " of " + std::to_string(st.max_users);
	if (st.list_incomplete)
		n += ", list incomplete";
	return n;
}

// Why the list is incomplete, and what makes it whole.
static std::string incomplete_note(const StatusState &st)
{
	return "The log's rate limit left admissions or removals out: " +
	       std::to_string(st.stations.size()) +
	       " stations are known from the log, and some of them may have gone. The count is "
	       "the server's. The list is whole again after the server's next state lines, "
	       "which a reload (systemctl reload orvela_srv) or a rotation of the log writes.";
}

// "120 lines read", with the lines not read when there are some.
static std::string reading_text(const StatusState &st)
{
	std::string out = std::to_string(st.lines) + " lines read";
	if (st.unknown > 0)
		out += ", " + std::to_string(st.unknown) + " not recognised";
	if (st.cut > 0)
		out += ", " + std::to_string(st.cut) + " cut at the line limit";
	return out;
}

// What lines not recognised or cut mean; empty when there are none.
static std::string unread_note(const StatusState &st)
{
	std::string out;
	if (st.unknown > 0)
		out = "Lines not recognised are not the server's lines (another program's, or a "
		      "newer server's): what they say is not in this summary. The first: \"" +
		      st.first_unknown + "\".";
	if (st.cut > 0)
		out += std::string(out.empty() ? "" : " ") +
		       "Lines cut at the line limit lost their end and were not read.";
	return out;
}

static std::string owner_of(const StatusState &st)
{
	return st.config_owner.empty() ? st.owner : st.config_owner;
}

// "2025-06-01 20:02:00 (3 min ago)", or the time alone when now is unknown.
static std::string time_with_age(const LogTime &t, const LogTime &now)
{
	if (!t.valid)
		return "never";
	std::string rel = relative_text(t, now);
	return rel.empty() ? log_time_text(t) : log_time_text(t) + " (" + rel + ")";
}

// "Log written ...; repeater last heard ..."
static std::string health_text(const StatusState &st, const Origin &o)
{
	std::string rf = st.last_local.valid ? time_with_age(st.last_local, o.now) : "never in this log";
	return "log written " + time_with_age(o.log_written, o.now) + "; repeater last heard " + rf;
}

// --- plain text ---

std::string status_text(const StatusState &st, const Origin &o)
{
	std::string out;
	char buf[512];
	out += "State derived at " + o.derived_at + " from " + o.file + "\n";
	if (o.from_server)
		out += "Stations, link, talker and last heard from the server's status socket\n";
	out += "Last log line:  " +
	       (st.last_stamp.valid ? log_time_text(st.last_stamp) : std::string("none")) + " (" +
	       reading_text(st) + ")\n";
	if (!unread_note(st).empty())
		out += unread_note(st) + "\n";
	out += std::string(TIME_NOTE) + "\n\n";
	out += "Health:  " + health_text(st, o) + "\n";
	for (const std::string &w : health_warnings(st, o))
		out += "WARNING: " + w + "\n";
	out += "Server:  " + server_text(st) + "\n";
	if (!reload_text(st, "").empty())
		out += "Config:  " + reload_text(st, "\n           ") + "\n";
	if (!st.held_back.empty())
		out += "Held back by the log's rate limit: " + held_back_text(st) + "\n";
	out += "Link:    " + link_text(st.link, log_time_text(st.link.since), true) + "\n";
	out += "Talking: " + talking_text(st, true, log_time_text(talking_since(st))) + "\n\n";

	out += "Stations (" + capacity_text(st) + ")\n";
	if (st.list_incomplete)
		out += incomplete_note(st) + "\n";
	// The IP column as wide as its longest address: IPv6 ones are long.
	int ip_width = 15;
	for (const auto &[ip, s] : st.stations)
		ip_width = std::max(ip_width, int(ip.size()));
	if (!st.stations.empty()) {
		snprintf(buf, sizeof buf, "  %-8s  %-*s  %s\n", "CALL", ip_width, "IP", "SINCE");
		out += buf;
	}
	for (const auto &[ip, s] : st.stations) {
		snprintf(buf, sizeof buf, "  %-8s  %-*s  %s\n", s.call.c_str(), ip_width,
			 s.ip.c_str(), s.since.valid ? log_time_text(s.since).c_str() : "(before this log)");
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
			 heard_from(h, true).c_str(), heard_state(h));
		out += buf;
	}
	return out;
}

// --- JSON ---

static std::string json_time(const LogTime &t)
{
	return t.valid ? json_quote(log_time_text(t)) : "null";
}

static std::string json_strings(const std::vector<std::string> &v)
{
	std::string out = "[";
	for (size_t i = 0; i < v.size(); i++)
		out += (i ? ", " : "") + json_quote(v[i]);
	return out + "]";
}

// A time for the page's script: the seconds since the epoch, which it
// counts from against the browser's clock, and the time as text.
static std::string page_time(const LogTime &t)
{
	if (!t.valid)
		return "\"\"";
	return "{\"t\": " + std::to_string(log_epoch(t)) + ", \"at\": " +
	       json_quote(log_time_text(t)) + "}";
}

// A text with one time in it, where the mark \x01 stands: the pieces
// before and after it as strings, the time between them.
static std::string page_pieces(const std::string &text, const LogTime &t)
{
	size_t mark = text.find('\x01');
	if (mark == std::string::npos)
		return "[" + json_quote(text) + "]";
	return "[" + json_quote(text.substr(0, mark)) + ", " + page_time(t) + ", " +
	       json_quote(text.substr(mark + 1)) + "]";
}

// A list of cells as JSON: cells[i] is a time where times[i] is valid.
static std::string page_cells(const std::vector<std::string> &cells,
			      const std::vector<LogTime> &times)
{
	std::string out = "[";
	for (size_t i = 0; i < cells.size(); i++)
		out += (i ? ", " : "") +
		       (i < times.size() && times[i].valid ? page_time(times[i]) : json_quote(cells[i]));
	return out + "]";
}

// The texts of the page's parts that change, for the page's script:
// it sets them as text, so nothing in them is ever taken as HTML. Each
// table is its title, its column heads, the columns that hold
// callsigns and its rows of cells. Times are given as times, and the
// script says how long ago they were by the browser's clock.
static std::string page_json(const StatusState &st, const Origin &o)
{
	std::string health = "[\"Log written \", " + page_time(o.log_written) +
			     ", \"; repeater last heard \", " +
			     (st.last_local.valid ? page_time(st.last_local)
						  : std::string("\"never in this log\"")) +
			     ", \".\"]";
	std::string out = "  \"page\": {\"health\": " + health +
			  ", \"server\": " + json_quote(server_text(st)) +
			  ", \"config\": " + json_quote(reload_text(st, "\n")) +
			  ", \"link\": " +
			  page_pieces(link_text(st.link, "\x01", o.show_ip), st.link.since) +
			  ", \"talker\": " +
			  page_pieces(talking_text(st, o.show_ip, "\x01"), talking_since(st));
	std::vector<std::string> heads = {"Callsign"};
	if (o.show_ip)
		heads.push_back("IP");
	heads.push_back("Since");
	out += ",\n    \"stations\": {\"title\": " + json_quote("Stations (" + capacity_text(st) + ")") +
	       ", \"empty\": \"No station registered.\", \"heads\": " + json_strings(heads) +
	       ", \"call\": [0], \"rows\": [";
	bool first = true;
	for (const auto &[ip, s] : st.stations) {
		std::vector<std::string> cells = {s.call};
		std::vector<LogTime> times = {LogTime()};
		if (o.show_ip) {
			cells.push_back(s.ip);
			times.push_back(LogTime());
		}
		cells.push_back("");
		times.push_back(s.since);
		out += std::string(first ? "" : ", ") + "{\"cells\": " + page_cells(cells, times) + "}";
		first = false;
	}
	out += "]},\n    \"heard\": {\"title\": \"Last heard\", \"empty\": \"Nothing heard yet.\", "
	       "\"heads\": " +
	       json_strings({"Callsign", "Suffix", "UR", "RPT1", "From", "Start", "Duration", "State"}) +
	       ", \"call\": [0, 1, 2, 3], \"rows\": [";
	first = true;
	for (const Heard &h : st.heard) {
		std::vector<LogTime> times(8);
		times[5] = h.start;
		out += std::string(first ? "" : ", ") + "{\"onair\": " + (h.open ? "true" : "false") +
		       ", \"cells\": " +
		       page_cells({h.my, h.sfx, h.ur, h.rpt1, heard_from(h, o.show_ip), "",
				   duration_text(h), heard_state(h)},
				  times) +
		       "}";
		first = false;
	}
	return out + "]}},\n";
}

std::string status_json(const StatusState &st, const Origin &o)
{
	// For the web the addresses are as hidden as on the page.
	bool ips = !o.public_json || o.show_ip;
	auto ip_value = [&](const std::string &ip) { return ips ? json_quote(ip) : "null"; };
	std::string out = "{\n";
	if (!o.public_json)
		out += "  \"log_file\": " + json_quote(o.file) + ",\n";
	out += "  \"derived_at\": " + json_quote(o.derived_at) + ",\n";
	out += "  \"time_note\": " + json_quote(TIME_NOTE) + ",\n";
	if (o.from_server)
		out += "  \"source\": \"server\",\n";
	if (o.public_json)
		out += page_json(st, o);
	out += "  \"last_stamp\": " + json_time(st.last_stamp) + ",\n";
	out += "  \"lines\": {\"read\": " + std::to_string(st.lines) +
	       ", \"unknown\": " + std::to_string(st.unknown) +
	       ", \"cut\": " + std::to_string(st.cut) + ", \"first_unknown\": " +
	       (st.unknown > 0 ? json_quote(st.first_unknown) : "null") + "},\n";
	out += "  \"health\": {\"log_written\": " + json_time(o.log_written) +
	       ", \"repeater_heard\": " + json_time(st.last_local) + ", \"warnings\": [";
	bool first = true;
	for (const std::string &w : health_warnings(st, o)) {
		out += (first ? "" : ", ") + json_quote(w);
		first = false;
	}
	out += "]},\n";
	out += "  \"server\": {\"state\": " + json_quote(server_state(st)) +
	       ", \"started\": " + json_time(st.started_at) +
	       ", \"stopped\": " + json_time(st.stopped_at) +
	       ", \"version\": " + json_quote(st.version) +
	       ", \"exited\": " + (st.exited ? "true" : "false") +
	       ", \"owner\": " + json_quote(owner_of(st)) +
	       ", \"max_users\": " + (st.max_users > 0 ? std::to_string(st.max_users) : "null") +
	       ", \"reloaded\": " + json_time(st.reloaded_at) +
	       ", \"reload_refused\": " + json_time(st.reload_refused_at) +
	       ", \"reload_reasons\": " + json_strings(st.reload_reasons) + "},\n";
	out += "  \"users\": " + std::to_string(station_count(st)) +
	       ", \"stations_complete\": " + (st.list_incomplete ? "false" : "true") +
	       ", \"held_back\": {";
	first = true;
	for (const auto &[kind, n] : st.held_back) {
		out += (first ? "" : ", ") + json_quote(kind) + ": " + std::to_string(n);
		first = false;
	}
	out += "},\n";

	out += "  \"stations\": [";
	first = true;
	for (const auto &[ip, s] : st.stations) {
		out += first ? "\n" : ",\n";
		first = false;
		out += "    {\"call\": " + json_quote(s.call) + ", \"ip\": " + ip_value(s.ip) +
		       ", \"since\": " + json_time(s.since) + "}";
	}
	out += first ? "],\n" : "\n  ],\n";

	const Link &l = st.link;
	if (l.up)
		out += "  \"link\": {\"reflector\": " + json_quote(l.reflector) +
		       ", \"module\": " + json_quote(module_text(l.module)) +
		       ", \"local_module\": " + json_quote(module_text(l.local_module)) +
		       ", \"ip\": " + ip_value(l.ip) + ", \"since\": " + json_time(l.since) +
		       ", \"answered\": " + (l.answered ? "true" : "false") + "},\n";
	else
		out += "  \"link\": null,\n";

	if (!st.talker_ip.empty())
		out += "  \"talker\": {\"call\": " + json_quote(st.talker_call) +
		       ", \"ip\": " + ip_value(st.talker_ip) +
		       ", \"since\": " + json_time(st.talker_since) +
		       (st.talker_left >= 0 ? ", \"talk_left\": " + std::to_string(st.talker_left) : "") +
		       "},\n";
	else
		out += "  \"talker\": null,\n";
	if (const Heard *h = local_on_air(st))
		out += "  \"local_on_air\": {\"my\": " + json_quote(h->my) +
		       ", \"rpt1\": " + json_quote(h->rpt1) + ", \"since\": " + json_time(h->start) +
		       "},\n";
	else
		out += "  \"local_on_air\": null,\n";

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
		       ", \"station\": " + json_quote(h.station) +
		       ", \"ip\": " + (h.remote ? ip_value(h.ip) : json_quote("")) +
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

static std::string cell(const std::string &label, const std::string &value, const char *cls = nullptr)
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
	       "var url = " + script_safe(json_quote(json_name)) + ";\n"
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
	       "  };\n"
	       "  x.send();\n"
	       "}\n"
	       "ages();\n"
	       "setInterval(ages, 1000);\n"
	       "setInterval(load, " + std::to_string(PAGE_SCRIPT_SECONDS * 1000) + ");\n"
	       "})();\n</script>\n";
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
	std::string rf = st.last_local.valid ? html_time(st.last_local, o.now) : "never in this log";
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
		out += table_head({"Callsign", "Suffix", "UR", "RPT1", "From", "Start", "Duration",
				   "State"});
		for (const Heard &h : st.heard) {
			out += h.open ? "<tr class=\"onair\">" : "<tr>";
			out += cell("Callsign", h.my, "call") + cell("Suffix", h.sfx, "call") +
			       cell("UR", h.ur, "call") + cell("RPT1", h.rpt1, "call") +
			       cell("From", heard_from(h, o.show_ip)) + time_cell("Start", h.start, o.now) +
			       cell("Duration", duration_text(h)) + cell("State", heard_state(h)) + "</tr>\n";
		}
		out += "</table>\n";
	}
	out += "</div>\n";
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
