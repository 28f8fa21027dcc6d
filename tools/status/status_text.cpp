// SPDX-License-Identifier: GPL-3.0-or-later
// The status tool's plain text view.
#include "status_phrases.h"

#include <algorithm>
#include <cstdio>

// Builds the whole page as one string, from the general state down to the lists: source and health
// first, then link and talker, then tables of stations, transmissions and callsigns. The wording
// comes from helper functions that take the same state, while this function decides the order, the
// labels and the column widths. It only reads its arguments and returns the text, so printing is
// left to the caller.
std::string status_text(const StatusState &st, const Origin &o)
{
	std::string out;
	// Holds one formatted row at a time; append it to out before the next snprintf overwrites it.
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
	// The call with an empty second argument only tests whether there is a reload to tell of.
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
	// An IPv4 address needs at most 15 columns; a 39-character IPv6 address widens the column to
	// 39.
	for (const auto &[ip, s] : st.stations)
		ip_width = std::max(ip_width, int(ip.size()));
	if (!st.stations.empty()) {
		snprintf(buf, sizeof buf, "  %-8s  %-*s  %s\n", "CALL", ip_width, "IP", "SINCE");
		out += buf;
	}
	for (const auto &[ip, s] : st.stations) {
		// The temporary string from log_time_text lives until the whole snprintf call ends, so its
		// c_str() stays valid here.
		snprintf(buf, sizeof buf, "  %-8s  %-*s  %s\n", s.call.c_str(), ip_width,
			 s.ip.c_str(),
			 s.since.valid ? log_time_text(s.since).c_str() : "(before this log)");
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
		// Keep these widths equal to those of the heading above, or the columns drift apart.
		snprintf(buf, sizeof buf, "  %-8s %-4s  %-8s  %-8s  %-19s  %-8s  %-26s  %s\n",
			 h.my.c_str(), h.sfx.c_str(), h.ur.c_str(), h.rpt1.c_str(),
			 log_time_text(h.start).c_str(), duration_text(h).c_str(),
			 heard_from(h, true).c_str(), heard_state(h));
		out += buf;
	}

	// Only the server's status socket tells the callsigns heard.
	if (o.from_server) {
		snprintf(buf, sizeof buf, "\nCallsigns heard (%zu, the most recent first)\n",
			 st.heard_calls.size());
		out += buf;
		if (!st.heard_calls.empty()) {
			snprintf(buf, sizeof buf, "  %-8s  %-19s  %s\n", "MY", "LAST", "WHERE");
			out += buf;
		}
		for (const HeardCall &c : st.heard_calls) {
			// A callsign without a valid time gets 19 blanks, so WHERE still lines up.
			snprintf(buf, sizeof buf, "  %-8s  %-19s  %s\n", c.my.c_str(),
				 c.last.valid ? log_time_text(c.last).c_str() : "",
				 call_heard_where(c, true).c_str());
			out += buf;
		}
	}
	return out;
}
