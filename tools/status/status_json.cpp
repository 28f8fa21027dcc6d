// SPDX-License-Identifier: GPL-3.0-or-later
// The status tool's JSON view: the document for scripts, and the one
// beside the page that its script reads.
#include "status_phrases.h"

#include <algorithm>
#include <cstdio>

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
	return "{\"t\": " + std::to_string(log_epoch(t)) +
	       ", \"at\": " + json_quote(log_time_text(t)) + "}";
}

// A text with one time in it, where the mark \x01 stands: the pieces
// before and after it as strings, the time between them.
static std::string page_pieces(const std::string &text, const LogTime &t)
{
	// Built by appending: "[" + a temporary string makes GCC 12 warn
	// at -O2 of an overlap (-Wrestrict) that cannot happen.
	std::string out = "[";
	size_t mark = text.find('\x01');
	if (mark == std::string::npos)
		return out.append(json_quote(text)).append("]");
	return out.append(json_quote(text.substr(0, mark)))
		.append(", ")
		.append(page_time(t))
		.append(", ")
		.append(json_quote(text.substr(mark + 1)))
		.append("]");
}

// A list of cells as JSON: cells[i] is a time where times[i] is valid.
static std::string page_cells(const std::vector<std::string> &cells,
			      const std::vector<LogTime> &times)
{
	std::string out = "[";
	for (size_t i = 0; i < cells.size(); i++)
		out += (i ? ", " : "") + (i < times.size() && times[i].valid
						  ? page_time(times[i])
						  : json_quote(cells[i]));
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
			  ", \"config\": " + json_quote(reload_text(st, "\n")) + ", \"link\": " +
			  page_pieces(link_text(st.link, "\x01", o.show_ip), st.link.since) +
			  ", \"talker\": " +
			  page_pieces(talking_text(st, o.show_ip, "\x01"), talking_since(st));
	std::vector<std::string> heads = {"Callsign"};
	if (o.show_ip)
		heads.push_back("IP");
	heads.push_back("Since");
	out += ",\n    \"stations\": {\"title\": " +
	       json_quote("Stations (" + capacity_text(st) + ")") +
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
		out += std::string(first ? "" : ", ") + "{\"cells\": " + page_cells(cells, times) +
		       "}";
		first = false;
	}
	out += "]},\n    \"heard\": {\"title\": \"Last heard\", \"empty\": \"Nothing heard yet.\", "
	       "\"heads\": " +
	       json_strings(
		       {"Callsign", "Suffix", "UR", "RPT1", "From", "Start", "Duration", "State"}) +
	       ", \"call\": [0, 1, 2, 3], \"rows\": [";
	first = true;
	for (const Heard &h : st.heard) {
		std::vector<LogTime> times(8);
		times[5] = h.start;
		out += std::string(first ? "" : ", ") +
		       "{\"onair\": " + (h.open ? "true" : "false") + ", \"cells\": " +
		       page_cells({h.my, h.sfx, h.ur, h.rpt1, heard_from(h, o.show_ip), "",
				   duration_text(h), heard_state(h)},
				  times) +
		       "}";
		first = false;
	}
	// Only the server's status socket tells the callsigns heard.
	if (!o.from_server)
		return out + "]}},\n";
	out += "]},\n    \"calls\": {\"title\": \"Callsigns heard\", \"empty\": "
	       "\"No callsign heard yet.\", \"heads\": " +
	       json_strings({"Callsign", "Last heard", "Where"}) + ", \"call\": [0], \"rows\": [";
	first = true;
	for (const HeardCall &c : st.heard_calls) {
		out += std::string(first ? "" : ", ") + "{\"cells\": " +
		       page_cells({c.my, "", call_heard_where(c, o.show_ip)}, {LogTime(), c.last}) +
		       "}";
		first = false;
	}
	return out + "]}},\n";
}

std::string status_json(const StatusState &st, const Origin &o)
{
	// For the web the addresses are as hidden as on the page.
	bool ips = !o.public_json || o.show_ip;
	auto ip_value = [&](const std::string &ip) {
		return ips ? json_quote(ip) : "null";
	};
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
	       ", \"cut\": " + std::to_string(st.cut) +
	       ", \"first_unknown\": " + (st.unknown > 0 ? json_quote(st.first_unknown) : "null") +
	       "},\n";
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
		       (st.talker_left >= 0 ? ", \"talk_left\": " + std::to_string(st.talker_left)
					    : "") +
		       "},\n";
	else
		out += "  \"talker\": null,\n";
	if (const Heard *h = local_on_air(st))
		out += "  \"local_on_air\": {\"my\": " + json_quote(h->my) +
		       ", \"rpt1\": " + json_quote(h->rpt1) +
		       ", \"since\": " + json_time(h->start) + "},\n";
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
		       ", \"stream\": " +
		       json_quote(std::to_string(h.stream_hi) + "," + std::to_string(h.stream_lo)) +
		       ", \"start\": " + json_time(h.start) +
		       ", \"end\": " + (h.open ? "null" : json_time(h.end)) +
		       ", \"duration\": " + (d < 0 ? "null" : std::to_string(d)) +
		       ", \"state\": " + json_quote(heard_state(h)) + "}";
	}
	out += first ? "]\n" : "\n  ]\n";
	return out + "}\n";
}
