// SPDX-License-Identifier: GPL-3.0-or-later
// The phrases every view of the status tool shares: the state of the
// server, the link, the talker, the stations and the reading, in words.
#include "status_phrases.h"

#include <algorithm>
#include <cstdio>

const char *const TIME_NOTE =
	"Times are the server's local time from the log's stamps, which carry only a "
	"two-digit year (shown as 20YY) and whole seconds.";

std::string html_escape(const std::string &s)
{
	std::string out;
	for (char c : s) {
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\'':
			out += "&#39;";
			break;
		default:
			out += c;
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

std::string module_text(char m)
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
	else if (d < 2LL * 86400)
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
long long duration_seconds(const Heard &h)
{
	if (h.open || !h.start.valid || !h.end.valid)
		return -1;
	long long d = log_seconds(h.end) - log_seconds(h.start);
	return d < 0 ? 0 : d;
}

std::string duration_text(const Heard &h)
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

const char *heard_state(const Heard &h)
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
std::string heard_from(const Heard &h, bool show_ip)
{
	if (!h.remote)
		return "local repeater";
	return who(h.station, h.ip, show_ip);
}

// Where a callsign was heard last, in the words of heard_from.
std::string call_heard_where(const HeardCall &c, bool show_ip)
{
	if (!c.remote)
		return "local repeater";
	return who(c.station, c.ip, show_ip);
}

// One word for the server's life, for programs reading the JSON.
const char *server_state(const StatusState &st)
{
	if (st.exited)
		return "start-up failed";
	if (st.stopped)
		return "stopped";
	if (st.started || st.resumed)
		return "running";
	return "unknown";
}

std::string server_text(const StatusState &st)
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
std::string reload_text(const StatusState &st, const std::string &sep)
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
std::string held_back_text(const StatusState &st)
{
	std::string out;
	for (const auto &[kind, n] : st.held_back)
		out += (out.empty() ? "" : ", ") + std::to_string(n) + " " +
		       (kind.empty() ? std::string("of unnamed kind") : kind);
	return out;
}

// The link as the log tells it; at is the time text of the request.
std::string link_text(const Link &l, const std::string &at, bool show_ip)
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
		return "link requested to " + target + " at " + when +
		       ", waiting for the reflector";
	return "linked to " + target + " since " + when;
}

// The newest local transmission still on the air, if any.
const Heard *local_on_air(const StatusState &st)
{
	for (const Heard &h : st.heard)
		if (h.open && !h.remote)
			return &h;
	return nullptr;
}

// Who is talking: the local repeater while a local stream is on the air,
// the remote talker otherwise; since when is talking_since.
std::string talking_text(const StatusState &st, bool show_ip, const std::string &at)
{
	if (const Heard *h = local_on_air(st))
		return "local repeater: " + h->my + " on " + h->rpt1 + " since " + at;
	if (st.talker_ip.empty())
		return "nobody";
	std::string left = st.talker_left >= 0 ? ", " + std::to_string(st.talker_left) + " s left"
					       : "";
	return who(st.talker_call, st.talker_ip, show_ip) + " since " + at + left;
}

LogTime talking_since(const StatusState &st)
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

std::string capacity_text(const StatusState &st)
{
	std::string n = std::to_string(station_count(st));
	if (st.max_users > 0)
		n += " of " + std::to_string(st.max_users);
	if (st.list_incomplete)
		n += ", list incomplete";
	return n;
}

// Why the list is incomplete, and what makes it whole.
std::string incomplete_note(const StatusState &st)
{
	return "The log's rate limit left admissions or removals out: " +
	       std::to_string(st.stations.size()) +
	       " stations are known from the log, and some of them may have gone. The count is "
	       "the server's. The list is whole again after the server's next state lines, "
	       "which a reload (systemctl reload orvela_srv) or a rotation of the log writes.";
}

// "120 lines read", with the lines not read when there are some.
std::string reading_text(const StatusState &st)
{
	std::string out = std::to_string(st.lines) + " lines read";
	if (st.unknown > 0)
		out += ", " + std::to_string(st.unknown) + " not recognised";
	if (st.cut > 0)
		out += ", " + std::to_string(st.cut) + " cut at the line limit";
	return out;
}

// What lines not recognised or cut mean; empty when there are none.
std::string unread_note(const StatusState &st)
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

std::string owner_of(const StatusState &st)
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
std::string health_text(const StatusState &st, const Origin &o)
{
	std::string rf = st.last_local.valid ? time_with_age(st.last_local, o.now)
					     : "never in this log";
	return "log written " + time_with_age(o.log_written, o.now) + "; repeater last heard " + rf;
}
