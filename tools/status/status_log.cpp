// SPDX-License-Identifier: GPL-3.0-or-later
// Log reader of the status tool. Each line of the server's log is one
// event; the reader recognises the events that change the registry, the
// link or the transmissions and skips every other line.
//
// Variable fields are found from the fixed text that follows them, and
// the callsign fields of the stream lines by their fixed widths, because
// callsigns are padded with blanks and may hold any printable character.
#include "status_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Nobody is talking.
static void no_talker(StatusState &st)
{
	st.talker_ip.clear();
	st.talker_call.clear();
	st.talker_since = LogTime();
}

void status_reset_server(StatusState &st)
{
	st.started = false;
	st.exited = false;
	st.stopped = false;
	st.resumed = false;
	st.version.clear();
	st.started_at = LogTime();
	st.stopped_at = LogTime();
	st.owner.clear();
	st.reloaded_at = LogTime();
	st.reload_refused_at = LogTime();
	st.reloading = false;
	st.reload_reasons.clear();
	st.reasons_read.clear();
	st.reading_reasons = false;
	st.stations.clear();
	st.link = Link();
	st.users = -1;
	st.list_incomplete = false;
	st.held_back.clear();
	st.in_state_block = false;
	no_talker(st);
	st.heard.clear();
	// With the last heard list, or the page would say the repeater was
	// heard just now beside "Nothing heard yet".
	st.last_local = LogTime();
}

// Reads a run of digits at pos (at least min, at most max of them).
static bool read_digits(const std::string &s, size_t &pos, int min, int max, int &value)
{
	int n = 0;
	value = 0;
	while (n < max && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
		value = value * 10 + (s[pos] - '0');
		pos++;
		n++;
	}
	return n >= min;
}

static bool read_literal(const std::string &s, size_t &pos, const char *lit)
{
	size_t n = strlen(lit);
	if (s.compare(pos, n, lit) != 0)
		return false;
	pos += n;
	return true;
}

bool parse_stamp(const std::string &line, LogTime &t, size_t &len)
{
	size_t pos = 0;
	LogTime v;
	if (!read_digits(line, pos, 2, 2, v.month) || !read_digits(line, pos, 2, 2, v.day) ||
	    !read_digits(line, pos, 2, 2, v.year2) || !read_literal(line, pos, " at ") ||
	    !read_digits(line, pos, 1, 2, v.hour) || !read_literal(line, pos, ":") ||
	    !read_digits(line, pos, 2, 2, v.minute) || !read_literal(line, pos, ":") ||
	    !read_digits(line, pos, 2, 2, v.second) || !read_literal(line, pos, ":"))
		return false;
	if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > 31 || v.hour > 23 ||
	    v.minute > 59 || v.second > 60)
		return false;
	v.valid = true;
	t = v;
	len = pos;
	return true;
}

// Days from 2000-01-01 to the given date of the Gregorian calendar.
static long long days_since_2000(int year, int month, int day)
{
	// Count the year from March, so that the leap day comes last.
	if (month <= 2)
		year--;
	long long era_year = year;
	int shifted_month = (month + 9) % 12;  // March = 0
	long long days = 365 * era_year + era_year / 4 - era_year / 100 + era_year / 400 +
			 (153 * shifted_month + 2) / 5 + day - 1;
	return days - 730425;  // the same count for 2000-01-01
}

long long log_seconds(const LogTime &t)
{
	long long days = days_since_2000(2000 + t.year2, t.month, t.day);
	return days * 86400 + (long long)t.hour * 3600 + (long long)t.minute * 60 + t.second;
}

long long log_epoch(const LogTime &t)
{
	if (!t.valid)
		return -1;
	struct tm tm = {};
	tm.tm_year = 100 + t.year2;
	tm.tm_mon = t.month - 1;
	tm.tm_mday = t.day;
	tm.tm_hour = t.hour;
	tm.tm_min = t.minute;
	tm.tm_sec = t.second;
	tm.tm_isdst = -1;  // the zone's rules say whether summer time held
	return (long long)mktime(&tm);
}

std::string log_time_text(const LogTime &t)
{
	if (!t.valid)
		return "";
	char buf[32];
	snprintf(buf, sizeof buf, "20%02d-%02d-%02d %02d:%02d:%02d", t.year2, t.month, t.day,
		 t.hour, t.minute, t.second);
	return buf;
}

// Removes blanks at the end; callsign fields are padded with them.
static std::string trim_right(const std::string &s)
{
	size_t n = s.size();
	while (n > 0 && s[n - 1] == ' ')
		n--;
	return s.substr(0, n);
}

static bool starts_with(const std::string &s, const char *lead)
{
	return s.compare(0, strlen(lead), lead) == 0;
}

// True if s ends with suffix; then strips it from s.
static bool cut_suffix(std::string &s, const char *suffix)
{
	size_t n = strlen(suffix);
	if (s.size() < n || s.compare(s.size() - n, n, suffix) != 0)
		return false;
	s.erase(s.size() - n);
	return true;
}

// True if s is a number (optionally negative) with nothing else.
static bool is_number(const std::string &s)
{
	size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
	if (i >= s.size())
		return false;
	for (; i < s.size(); i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	return true;
}

bool is_ip_text(const std::string &s)
{
	if (s.empty() || s.size() > 45)
		return false;
	size_t scope = s.find('%');
	std::string addr = s.substr(0, scope);
	bool v6 = addr.find(':') != std::string::npos;
	for (char c : addr) {
		bool digit = c >= '0' && c <= '9';
		bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
		if (!digit && c != '.' && !(v6 && (hex || c == ':')))
			return false;
	}
	if (addr.empty() || (!v6 && addr.size() > 15))
		return false;
	if (scope == std::string::npos)
		return true;
	// An interface name: what the server appends to a link-local
	// address, never a blank or the separators of its lines.
	if (!v6 || scope + 1 >= s.size())
		return false;
	for (size_t i = scope + 1; i < s.size(); i++)
		if (s[i] == ' ' || s[i] == ',' || s[i] == '(' || s[i] == ')' || s[i] == '%')
			return false;
	return true;
}

// Takes a field printed with "%.Ns" and followed by delim. The field has
// its full width unless the callsign held a zero byte, which ends it
// early; so the full width is tried first and then the shortest length
// that the delimiter follows.
static bool read_field(const std::string &s, size_t &pos, size_t width, const char *delim,
		       std::string &out)
{
	size_t dlen = strlen(delim);
	if (pos + width <= s.size() && s.compare(pos + width, dlen, delim) == 0) {
		out = s.substr(pos, width);
		pos += width + dlen;
		return true;
	}
	for (size_t k = 0; k < width && pos + k <= s.size(); k++) {
		if (s.compare(pos + k, dlen, delim) == 0) {
			out = s.substr(pos, k);
			pos += k + dlen;
			return true;
		}
	}
	return false;
}

// The part shared by "START capture" and "START user", from "streamID="
// to the byte count: fills h and leaves pos after "%d bytes".
static bool read_header_fields(const std::string &s, size_t &pos, Heard &h)
{
	int bytes = 0;
	if (!read_literal(s, pos, "streamID=") || !read_digits(s, pos, 1, 3, h.stream_hi) ||
	    !read_literal(s, pos, ",") || !read_digits(s, pos, 1, 3, h.stream_lo) ||
	    !read_literal(s, pos, ", my=") || !read_field(s, pos, 8, ", sfx=", h.my) ||
	    !read_field(s, pos, 4, ", ur=", h.sfx) || !read_field(s, pos, 8, ", rpt1=", h.ur) ||
	    !read_field(s, pos, 8, ", rpt2=", h.rpt1) || !read_field(s, pos, 8, ", ", h.rpt2) ||
	    !read_digits(s, pos, 1, 5, bytes) || !read_literal(s, pos, " bytes"))
		return false;
	return true;
}

// Closes an open transmission at time t.
static void close_heard(Heard &h, const LogTime &t, bool end_seen)
{
	h.open = false;
	h.end = t;
	h.end_seen = end_seen;
}

// Puts a new transmission at the head of the list. An earlier, finished
// entry of the same callsign goes, so that each callsign shows once with
// its latest transmission; the list keeps at most MAX_HEARD entries.
static void add_heard(StatusState &st, const Heard &h)
{
	for (size_t i = 0; i < st.heard.size(); i++) {
		if (!st.heard[i].open && st.heard[i].my == h.my) {
			st.heard.erase(st.heard.begin() + i);
			break;
		}
	}
	st.heard.insert(st.heard.begin(), h);
	// Drop the oldest finished entries first; open ones are still on air.
	for (size_t i = st.heard.size(); st.heard.size() > MAX_HEARD && i > 0; i--) {
		if (!st.heard[i - 1].open)
			st.heard.erase(st.heard.begin() + (i - 1));
	}
	// All of them open: the oldest never saw its end and goes.
	while (st.heard.size() > MAX_HEARD)
		st.heard.pop_back();
}

// "START capture: ..." from the local repeater.
static bool on_start_capture(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	Heard h;
	if (!read_literal(msg, pos, "START capture: ") || !read_header_fields(msg, pos, h) ||
	    pos != msg.size())
		return false;
	h.my = trim_right(h.my);
	h.sfx = trim_right(h.sfx);
	h.ur = trim_right(h.ur);
	h.rpt1 = trim_right(h.rpt1);
	h.rpt2 = trim_right(h.rpt2);
	h.start = t;
	st.last_local = t;
	for (Heard &o : st.heard) {
		if (o.open && !o.remote && o.stream_hi == h.stream_hi && o.stream_lo == h.stream_lo)
			return true;  // the same stream's header again
	}
	// A repeater module carries one stream at a time: a new header on
	// it ends a stream whose end frame never appeared.
	for (Heard &o : st.heard) {
		if (o.open && !o.remote && o.rpt1 == h.rpt1)
			close_heard(o, t, false);
	}
	add_heard(st, h);
	return true;
}

// The common part of both end lines: PREFIX, then "%d,%d, %d bytes"
// with the two stream ID bytes and the length.
static bool read_stream_end(const std::string &msg, size_t &pos, const char *prefix, int &hi,
			    int &lo)
{
	int bytes;
	return read_literal(msg, pos, prefix) && read_digits(msg, pos, 1, 3, hi) &&
	       read_literal(msg, pos, ",") && read_digits(msg, pos, 1, 3, lo) &&
	       read_literal(msg, pos, ", ") && read_digits(msg, pos, 1, 5, bytes) &&
	       read_literal(msg, pos, " bytes");
}

// "END capture: streamID=%d,%d, %d bytes".
static bool on_end_capture(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	int hi, lo;
	if (!read_stream_end(msg, pos, "END capture: streamID=", hi, lo) || pos != msg.size())
		return false;
	st.last_local = t;
	for (Heard &o : st.heard) {
		if (o.open && !o.remote && o.stream_hi == hi && o.stream_lo == lo)
			close_heard(o, t, true);
	}
	return true;
}

// "END capture: streamID=%d,%d, no end frame, 1 s without frames": the
// server ended a local stream whose end frame was lost.
static bool on_silent_capture(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	int hi, lo;
	if (!read_literal(msg, pos, "END capture: streamID=") || !read_digits(msg, pos, 1, 3, hi) ||
	    !read_literal(msg, pos, ",") || !read_digits(msg, pos, 1, 3, lo) ||
	    !read_literal(msg, pos, ", no end frame, 1 s without frames") || pos != msg.size())
		return false;
	for (Heard &o : st.heard) {
		if (o.open && !o.remote && o.stream_hi == hi && o.stream_lo == lo)
			close_heard(o, t, false);
	}
	return true;
}

// "START user: ... fromIP=%s" from a registered station.
static bool on_start_user(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	Heard h;
	if (!read_literal(msg, pos, "START user: ") || !read_header_fields(msg, pos, h) ||
	    !read_literal(msg, pos, " fromIP="))
		return false;
	h.ip = msg.substr(pos);
	if (!is_ip_text(h.ip))
		return false;
	h.remote = true;
	h.my = trim_right(h.my);
	h.sfx = trim_right(h.sfx);
	h.ur = trim_right(h.ur);
	h.rpt1 = trim_right(h.rpt1);
	h.rpt2 = trim_right(h.rpt2);
	h.start = t;
	// Only a registered station opens a turn: the linked reflector that
	// talks has answered, though its admission line may have been held
	// back (its count then kept the server's count right).
	if (st.link.up && h.ip == st.link.ip) {
		st.link.answered = true;
		if (!st.stations.count(h.ip))
			st.stations[h.ip] = Station{st.link.reflector, h.ip, LogTime()};
	}
	auto found = st.stations.find(h.ip);
	if (found != st.stations.end())
		h.station = found->second.call;
	else if (h.ip == st.talker_ip)
		h.station = st.talker_call;  // removed while talking

	if (st.talker_ip != h.ip) {
		st.talker_ip = h.ip;
		st.talker_call = h.station;
		st.talker_since = t;
	}
	for (Heard &o : st.heard) {
		if (o.open && o.remote && o.ip == h.ip && o.stream_hi == h.stream_hi &&
		    o.stream_lo == h.stream_lo)
			return true;  // the talker repeated its header
	}
	// One remote talker at a time: a new stream ends the previous one.
	for (Heard &o : st.heard) {
		if (o.open && o.remote)
			close_heard(o, t, false);
	}
	add_heard(st, h);
	return true;
}

// "END user: streamID=%d,%d, %d bytes from IP=%s".
static bool on_end_user(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	int hi, lo;
	if (!read_stream_end(msg, pos, "END user: streamID=", hi, lo) ||
	    !read_literal(msg, pos, " from IP="))
		return false;
	std::string ip = msg.substr(pos);
	if (!is_ip_text(ip))
		return false;
	for (Heard &o : st.heard) {
		if (o.open && o.remote && o.ip == ip && o.stream_hi == hi && o.stream_lo == lo)
			close_heard(o, t, true);
	}
	return true;
}

// The talker's turn ends: its open streams close, with an end frame or
// not, and nobody talks.
static void end_turn(StatusState &st, const LogTime &t, bool with_end)
{
	for (Heard &o : st.heard) {
		if (o.open && o.remote)
			close_heard(o, t, with_end);
	}
	no_talker(st);
}

// "END user: streamID=%d,%d, talk limit %d s reached, %d bytes from
// IP=%s": the talk limit ends the talker's stream and its turn.
static bool on_talk_limit(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	int hi, lo, limit, bytes;
	if (!read_literal(msg, pos, "END user: streamID=") || !read_digits(msg, pos, 1, 3, hi) ||
	    !read_literal(msg, pos, ",") || !read_digits(msg, pos, 1, 3, lo) ||
	    !read_literal(msg, pos, ", talk limit ") || !read_digits(msg, pos, 1, 5, limit) ||
	    !read_literal(msg, pos, " s reached, ") || !read_digits(msg, pos, 1, 2, bytes) ||
	    !read_literal(msg, pos, " bytes from IP="))
		return false;
	std::string ip = msg.substr(pos);
	if (!is_ip_text(ip))
		return false;
	// The server sent the gateway the stream's end frame.
	end_turn(st, t, true);
	return true;
}

// "End transmission from IP %s": the idle release ends the talker's turn.
static bool on_end_transmission(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	if (!read_literal(msg, pos, "End transmission from IP "))
		return false;
	std::string ip = msg.substr(pos);
	if (!is_ip_text(ip))
		return false;
	end_turn(st, t, false);
	return true;
}

// The users=N of a line: the server's count at that line. Every count of
// admissions or timeouts left out before it has come before it, so it is
// exact; an empty table is an empty list, whatever was left out.
static void set_users(StatusState &st, int n)
{
	st.users = n;
	if (n == 0) {
		st.stations.clear();
		st.list_incomplete = false;
	}
}

// "new CALL=%s,ip=%s, users=%d": a station admitted.
static bool on_new_call(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	if (!read_literal(msg, pos, "new CALL="))
		return false;
	size_t users = msg.rfind(", users=");
	if (users == std::string::npos || users < pos || !is_number(msg.substr(users + 8)))
		return false;
	// The IP string holds no ",ip=", so the last one ends the callsign.
	size_t ip = msg.rfind(",ip=", users);
	if (ip == std::string::npos || ip < pos)
		return false;
	Station s;
	s.call = trim_right(msg.substr(pos, ip - pos));
	s.ip = msg.substr(ip + 4, users - ip - 4);
	s.since = t;
	if (!is_ip_text(s.ip))
		return false;
	st.stations[s.ip] = s;
	set_users(st, atoi(msg.c_str() + users + 8));
	// The reflector asked for a link registers when it answers.
	if (st.link.up && s.ip == st.link.ip)
		st.link.answered = true;
	return true;
}

// "call=%s %s, removed %s, users=%d": a station timed out, or was
// removed by a block or a kick of the control socket.
static bool on_removed(StatusState &st, const std::string &msg, const LogTime &t)
{
	if (msg.compare(0, 5, "call=") != 0)
		return false;
	size_t users = msg.rfind(", users=");
	if (users == std::string::npos || !is_number(msg.substr(users + 8)))
		return false;
	static const char *const mids[] = {" timeout, removed ", " blocked, removed ",
					   " kicked, removed "};
	size_t m = std::string::npos, ip_at = 0;
	for (const char *mid : mids) {
		m = msg.rfind(mid, users);
		if (m != std::string::npos) {
			ip_at = m + strlen(mid);
			break;
		}
	}
	if (m == std::string::npos || m < 5 || ip_at > users)
		return false;
	std::string ip = msg.substr(ip_at, users - ip_at);
	if (!is_ip_text(ip))
		return false;
	st.stations.erase(ip);
	set_users(st, atoi(msg.c_str() + users + 8));
	// A talker removed by a command loses its turn; the server's line
	// "End transmission from IP" follows, but a held back one would not.
	if (ip == st.talker_ip && msg[m + 1] != 't') {
		no_talker(st);
		for (Heard &h : st.heard)
			if (h.open && h.remote && h.ip == ip)
				close_heard(h, t, false);
	}
	// The server stays linked to a reflector that went, and takes it
	// back when its keepalives resume: until then it is not answering.
	if (st.link.up && ip == st.link.ip)
		st.link.answered = false;
	return true;
}

// Splits "NAMEm IP" (a reflector name run into its module letter, a
// blank and an IP string) as the link lines print them.
static bool split_name_module_ip(const std::string &s, std::string &name, char &module,
				 std::string &ip)
{
	size_t sp = s.rfind(' ');
	if (sp == std::string::npos || sp < 2)
		return false;
	ip = s.substr(sp + 1);
	if (!is_ip_text(ip))
		return false;
	module = s[sp - 1];
	name = s.substr(0, sp - 1);
	return true;
}

// "Reflector %s%c %s back" and "Reflector %s%c %s silent, waiting for
// the reflector": the linked reflector's keepalives stopped or resumed.
static bool on_reflector(StatusState &st, const std::string &msg)
{
	std::string rest = msg;
	if (!starts_with(rest, "Reflector "))
		return false;
	bool back = cut_suffix(rest, " back");
	if (!back && !cut_suffix(rest, " silent, waiting for the reflector"))
		return false;
	std::string name, ip;
	char module;
	if (!split_name_module_ip(rest.substr(10), name, module, ip))
		return false;
	if (st.link.up && st.link.ip == ip)
		st.link.answered = back;
	return true;
}

// "sending link command to %s%c %s", or "Link request to %s%c %s not
// sent, errno=%d" when the kernel took none: the server counts as linked
// from here on, whether or not the reflector answers.
static bool on_link(StatusState &st, const std::string &msg, const LogTime &t)
{
	std::string rest = msg;
	const char *lead = "sending link command to ";
	const char *unsent = "Link request to ";
	if (rest.compare(0, strlen(lead), lead) == 0) {
		rest.erase(0, strlen(lead));
	} else if (rest.compare(0, strlen(unsent), unsent) == 0) {
		size_t tail = rest.rfind(" not sent, errno=");
		if (tail == std::string::npos)
			return false;
		rest = rest.substr(strlen(unsent), tail - strlen(unsent));
	} else {
		return false;
	}
	Link l;
	if (!split_name_module_ip(rest, l.reflector, l.module, l.ip))
		return false;
	l.up = true;
	l.since = t;
	// Already registered: it has answered an earlier link, or links to us.
	l.answered = st.stations.count(l.ip) > 0;
	st.link = l;
	return true;
}

// "Link to %s%c moved from %s to %s, where the link table lists it
// now": a reload found the reflector's name at a new address. The link
// stays up; it waits for the reflector at the new address, whose old
// record a "not admitted any more" line removes.
static bool on_link_moved(StatusState &st, const std::string &msg)
{
	const char *lead = "Link to ";
	const char *from = " moved from ";
	const char *tail = ", where the link table lists it now";
	if (!starts_with(msg, lead) || !msg.ends_with(tail))
		return false;
	size_t at = msg.find(from);
	if (at == std::string::npos)
		return false;
	std::string addresses = msg.substr(at + strlen(from),
					   msg.size() - strlen(tail) - at - strlen(from));
	size_t to = addresses.find(" to ");
	if (to == std::string::npos || !st.link.up)
		return true;  // known, but nothing to move
	st.link.ip = addresses.substr(to + 4);
	st.link.answered = st.stations.count(st.link.ip) > 0;
	return true;
}

// "trying to link from %s%c": the server's callsign and the local module.
static bool on_link_from(StatusState &st, const std::string &msg)
{
	const char *lead = "trying to link from ";
	size_t n = strlen(lead);
	if (msg.compare(0, n, lead) != 0 || msg.size() < n + 1)
		return false;
	st.owner = trim_right(msg.substr(n, msg.size() - n - 1));
	if (st.link.up)
		st.link.local_module = msg.back();
	return true;
}

// "station %s%c %s unlinked, users=%d": link cleared, reflector removed
// from the table. Older servers wrote it without the count.
static bool on_unlinked(StatusState &st, const std::string &msg)
{
	std::string rest = msg;
	if (rest.compare(0, 8, "station ") != 0)
		return false;
	int users = -1;
	size_t count = rest.rfind(" unlinked, users=");
	if (count != std::string::npos && is_number(rest.substr(count + 17))) {
		users = atoi(rest.c_str() + count + 17);
		rest.erase(count);
	} else if (!cut_suffix(rest, " unlinked")) {
		return false;
	}
	rest.erase(0, 8);
	std::string name, ip;
	char module;
	if (!split_name_module_ip(rest, name, module, ip))
		return false;
	st.stations.erase(ip);
	st.link = Link();
	if (users >= 0)
		set_users(st, users);
	else if (st.users > 0)
		st.users--;
	return true;
}

// "Could not find the connected station %s %s to unlink": the reflector
// was not registered; the link is cleared all the same.
static bool on_unlink_not_found(StatusState &st, const std::string &msg)
{
	std::string rest = msg;
	const char *lead = "Could not find the connected station ";
	if (rest.compare(0, strlen(lead), lead) != 0 || !cut_suffix(rest, " to unlink"))
		return false;
	st.link = Link();
	return true;
}

// "orvela_srv %s initialized...entering processing loop": a fresh start
// with an empty table and no link.
static bool on_start(StatusState &st, const std::string &msg, const LogTime &t)
{
	std::string rest = msg;
	if (rest.compare(0, 11, "orvela_srv ") != 0 ||
	    !cut_suffix(rest, " initialized...entering processing loop"))
		return false;
	status_reset_server(st);
	st.started = true;
	st.started_at = t;
	st.version = rest.substr(11);
	st.users = 0;
	return true;
}

// "orvela_srv exiting": after a start line the server stopped, and took
// its stations, the link and the talker's turn with it; without one, its
// start-up failed.
static void on_exit(StatusState &st, const LogTime &t)
{
	if (!st.started && !st.resumed) {
		st.exited = true;
		return;
	}
	st.stopped = true;
	st.stopped_at = t;
	st.stations.clear();
	st.link = Link();
	st.users = 0;
	st.list_incomplete = false;
	no_talker(st);
	for (Heard &h : st.heard)
		if (h.open)
			close_heard(h, t, false);
}

// "%d similar lines suppressed (%s)": lines of one kind that the rate
// limit left out. The count of left-out admissions and timeouts keeps
// the server's count of stations; its list lacks them.
static bool on_suppressed(StatusState &st, const std::string &msg, const LogTime &t)
{
	size_t pos = 0;
	int n;
	if (!read_digits(msg, pos, 1, 10, n) ||
	    !read_literal(msg, pos, " similar lines suppressed"))
		return false;
	std::string kind;
	if (pos < msg.size()) {
		if (!read_literal(msg, pos, " (") || msg.back() != ')')
			return false;
		kind = msg.substr(pos, msg.size() - pos - 1);
	}
	st.held_back[kind] += n;
	// Admissions and removals: the count goes on, the list lacks them.
	bool removals = kind == "timeout, removed" || kind == "not admitted any more" ||
			kind == "station unlinked";
	if (kind == "new CALL" || removals || kind.empty()) {
		st.list_incomplete = true;
		if (st.users >= 0 && kind == "new CALL")
			st.users += n;
		if (st.users >= 0 && removals)
			set_users(st, st.users > n ? st.users - n : 0);
	}
	// The link was dropped: the lines of a table group come in order,
	// so nothing after the count can have linked again.
	if (kind == "station unlinked" || kind == "Could not find the connected station")
		st.link = Link();
	// Ends of local streams left out: the streams that were on the air
	// have ended, their end frames unseen here.
	if (kind == "END capture")
		for (Heard &h : st.heard)
			if (h.open && !h.remote)
				close_heard(h, t, false);
	return true;
}

// "call=%s not admitted any more (%s), removed %s, users=%d": a reload
// removed a station that the new configuration does not admit.
static bool on_not_admitted(StatusState &st, const std::string &msg, const LogTime &t)
{
	if (msg.compare(0, 5, "call=") != 0)
		return false;
	size_t users = msg.rfind(", users=");
	if (users == std::string::npos || !is_number(msg.substr(users + 8)))
		return false;
	size_t removed = msg.rfind("), removed ", users);
	if (removed == std::string::npos ||
	    msg.find(" not admitted any more (") == std::string::npos)
		return false;
	size_t ip_at = removed + 11;
	std::string ip = msg.substr(ip_at, users - ip_at);
	if (!is_ip_text(ip))
		return false;
	st.stations.erase(ip);
	// A station removed while it talks loses its turn.
	if (ip == st.talker_ip) {
		no_talker(st);
		for (Heard &h : st.heard)
			if (h.open && h.remote && h.ip == ip)
				close_heard(h, t, false);
	}
	set_users(st, atoi(msg.c_str() + users + 8));
	return true;
}

// The reload's first and last lines, and the refusal of an invalid file.
// The configuration lines between them are read as at start; a refused
// reload puts back what they changed.
static bool on_reload(StatusState &st, const std::string &msg, const LogTime &t)
{
	if (starts_with(msg, "Reloading configuration file ")) {
		st.reloading = true;
		st.reasons_read.clear();
		st.reading_reasons = false;
		st.max_users_before_reload = st.max_users;
		st.owner_before_reload = st.config_owner;
		return true;
	}
	if (starts_with(msg, "Configuration reloaded from ")) {
		st.reloading = false;
		st.reloaded_at = t;
		return true;
	}
	// Why the file was refused: the lines that follow this one, up to
	// the outcome, are its reasons.
	if (starts_with(msg, "Configuration file ") && msg.ends_with(" invalid")) {
		st.reasons_read.clear();
		st.reading_reasons = true;
		return true;
	}
	if (starts_with(msg, "Failed to open file ")) {
		st.reasons_read = {msg};
		return true;
	}
	if (starts_with(msg, "Failed to process config file ")) {
		st.reading_reasons = false;
		return true;
	}
	if (msg == "Running configuration kept") {
		st.reload_reasons = st.reasons_read;
		st.reasons_read.clear();
		st.reading_reasons = false;
		if (st.reloading) {
			st.max_users = st.max_users_before_reload;
			st.config_owner = st.owner_before_reload;
		}
		st.reloading = false;
		st.reload_refused_at = t;
		return true;
	}
	return false;
}

// The server's state, written after a reopen of the log and after each
// reload: "State: users=%d, MAX_USERS=%d", one "State: CALL=%s,ip=%s" per
// station, the link, the talker, "State: end". At its end it replaces
// what the lines before it said: a rotated log is whole from here on.
static bool on_state(StatusState &st, const std::string &msg, const LogTime &t)
{
	const char *lead = "State: ";
	if (msg.compare(0, 7, lead) != 0)
		return false;
	std::string rest = msg.substr(7);
	size_t pos = 0;
	int users, max_users;
	if (read_literal(rest, pos, "users=") && read_digits(rest, pos, 1, 9, users) &&
	    read_literal(rest, pos, ", MAX_USERS=") && read_digits(rest, pos, 1, 9, max_users) &&
	    pos == rest.size()) {
		st.in_state_block = true;
		st.state_users = users;
		st.state_max_users = max_users;
		st.state_stations.clear();
		st.state_link = Link();
		st.state_talker_ip.clear();
		return true;
	}
	if (!st.in_state_block)
		return false;
	if (rest.compare(0, 5, "CALL=") == 0) {
		size_t ip = rest.rfind(",ip=");
		if (ip == std::string::npos || ip < 5)
			return false;
		Station s;
		s.call = trim_right(rest.substr(5, ip - 5));
		s.ip = rest.substr(ip + 4);
		if (!is_ip_text(s.ip))
			return false;
		// A station known from its admission keeps its time.
		auto known = st.stations.find(s.ip);
		if (known != st.stations.end() && known->second.call == s.call)
			s.since = known->second.since;
		st.state_stations[s.ip] = s;
		return true;
	}
	if (rest == "not linked") {
		st.state_link = Link();
		return true;
	}
	if (rest.compare(0, 10, "linked to ") == 0) {
		// The server says so itself when the reflector is not
		// registered; the stations of the block tell the same.
		cut_suffix(rest, ", waiting for the reflector");
		size_t from = rest.rfind(" from ");
		if (from == std::string::npos || from < 10 || rest.size() < from + 7)
			return false;
		Link l;
		if (!split_name_module_ip(rest.substr(10, from - 10), l.reflector, l.module, l.ip))
			return false;
		l.up = true;
		l.local_module = rest.back();
		// Kept from the link line when it is the same link.
		if (st.link.up && st.link.ip == l.ip && st.link.reflector == l.reflector)
			l.since = st.link.since;
		st.state_link = l;
		return true;
	}
	if (rest == "no talker") {
		st.state_talker_ip.clear();
		return true;
	}
	if (rest.compare(0, 10, "talker ip=") == 0 && is_ip_text(rest.substr(10))) {
		st.state_talker_ip = rest.substr(10);
		return true;
	}
	if (rest != "end")
		return false;
	st.in_state_block = false;
	if (!st.started && !st.stopped)
		st.resumed = true;
	st.stations = st.state_stations;
	st.users = st.state_users;
	st.max_users = st.state_max_users;
	st.list_incomplete = (int)st.stations.size() != st.users;
	st.link = st.state_link;
	if (st.link.up)
		st.link.answered = st.stations.count(st.link.ip) > 0;
	if (st.state_talker_ip != st.talker_ip) {
		st.talker_ip = st.state_talker_ip;
		auto found = st.stations.find(st.talker_ip);
		st.talker_call = found != st.stations.end() ? found->second.call : "";
		st.talker_since = st.talker_ip.empty() ? LogTime() : t;
	}
	return true;
}

// "MAX_USERS=%d" and "OWNER=%s" of the configuration read at start-up.
static bool on_config(StatusState &st, const std::string &msg)
{
	if (msg.compare(0, 10, "MAX_USERS=") == 0 && is_number(msg.substr(10))) {
		st.max_users = atoi(msg.c_str() + 10);
		return true;
	}
	if (msg.compare(0, 6, "OWNER=") == 0) {
		st.config_owner = trim_right(msg.substr(6));
		return true;
	}
	return false;
}

// Lines that report an event without changing what the views show:
// their outcome, if any, is in the lines that follow them.
static bool is_note_only(const std::string &msg)
{
	static const char *const leads[] = {
		// The table of stations and the link.
		"Trying to remove ",
		"Failed to remove call=",
		"countdown for ",
		"trying to link to ",
		"Could not find IP to link with ",
		"Link to ",
		"Restoring link to ",
		"Forgetting link to ",
		"State file ",
		"Restored ",
		"Keepalive from ",
		"malloc() failed for new ",
		"tsearch() failed to add ",
		// The control socket: its sockets, and the commands that the
		// lines after them carry out ("call=... blocked, removed ...").
		"Control socket ",
		"Control sockets ",
		"Block on ",
		"Kick ",
		"Unlink from ",
		"Reload, asked by ",
		// The log itself and the capture.
		"Log reopened: ",
		"Cannot reopen log ",
		"Capture on ",
		// What the configuration reader lists at start and at each
		// reload, with what it drops.
		"Reading file ",
		"The following USERS have been defined",
		"The following LINK(s) have been defined",
		"--->[",
		"GW_IP resolved to ",
		"Failed to resolve ",
		"Invalid LINK ",
		"duplicate LINK ip=",
		"duplicate USER=",
		"LINK ",
		"Looking up ",
		"Failed to add link ",
		"Failed to allocate memory ",
		// Why a start-up failed; "orvela_srv exiting" follows.
		"Failed to create ",
		"Failed to bind ",
		"setsockopt ",
		"SIOCGIFINDEX failed on ",
		// The hint after such a line: what it means and what to do.
		"no interface ",
		"the capture socket needs ",
		"Another orvela_srv captures on ",
		"srv_open() failed",
		"raw_open() failed",
	};
	for (const char *lead : leads)
		if (starts_with(msg, lead))
			return true;
	// The hints of a socket that could not be bound: "port N is taken
	// by another program: ...", "port N is a privileged port ...",
	// "ADDRESS is not an address of this host: ...".
	if ((starts_with(msg, "port ") &&
	     (msg.find(" is taken by another program: ") != std::string::npos ||
	      msg.find(" is a privileged port ") != std::string::npos)) ||
	    msg.find(" is not an address of this host: ") != std::string::npos)
		return true;
	static const char *const keys[] = {
		"LOCAL_USER=", "LISTEN_IF=",   "LISTEN_IP=",  "LISTEN_PORT=",
		"GW_IP=",      "GW_PORT=",     "ALLOW=",      "LINK=",
		"USERS=",      "LINK_SOURCE=", "TALK_LIMIT=",
	};
	for (const char *key : keys)
		if (starts_with(msg, key))
			return true;
	if (starts_with(msg, "CALL ") && msg.ends_with(" invalid, dropping it"))
		return true;
	// "%s value %s invalid", and LISTEN_IP's with why.
	size_t value = msg.find(" value ");
	return value != std::string::npos && value > 0 && msg.find(' ') == value &&
	       (msg.ends_with(" invalid") || msg.find(" invalid: ") != std::string::npos);
}

// A line of the reasons of a refused file ("line 48: ignored: ...",
// a key missing, how many more): kept, the first MAX_REASONS of them.
static void take_reason(StatusState &st, const std::string &msg)
{
	if (st.reasons_read.size() < MAX_REASONS)
		st.reasons_read.push_back(msg);
}

// Interprets one message (the line after its stamp).
static bool interpret(StatusState &st, const std::string &msg, const LogTime &t)
{
	if (msg == "orvela_srv exiting") {
		on_exit(st, t);
		return true;
	}
	// A reload's note that a listening setting waits for the next start.
	if (msg.ends_with(" changed, takes effect at the next start"))
		return true;
	if (st.reading_reasons) {
		if (!on_reload(st, msg, t))
			take_reason(st, msg);
		return true;
	}
	return on_state(st, msg, t) || on_suppressed(st, msg, t) || on_not_admitted(st, msg, t) ||
	       on_reload(st, msg, t) || on_start_capture(st, msg, t) ||
	       on_end_capture(st, msg, t) || on_silent_capture(st, msg, t) ||
	       on_start_user(st, msg, t) || on_end_user(st, msg, t) || on_talk_limit(st, msg, t) ||
	       on_end_transmission(st, msg, t) || on_new_call(st, msg, t) ||
	       on_removed(st, msg, t) || on_link(st, msg, t) || on_link_moved(st, msg) ||
	       on_link_from(st, msg) || on_unlinked(st, msg) || on_reflector(st, msg) ||
	       on_unlink_not_found(st, msg) || on_start(st, msg, t) || on_config(st, msg) ||
	       is_note_only(msg);
}

// One line of the file as the server wrote it: at most LOG_LINE_MAX - 1
// characters before the newline.
static void feed_one(StatusState &st, std::string line)
{
	st.lines++;
	// The server writes only printable ASCII; treat anything else alike.
	for (char &c : line)
		if (c < 0x20 || c > 0x7e)
			c = '.';
	LogTime t;
	size_t stamp_len;
	bool stamped = parse_stamp(line, t, stamp_len);
	if (stamped)
		st.last_stamp = t;
	if (line.size() >= LOG_LINE_MAX - 1) {
		// A line at the limit lost the end of its message; none of the
		// events read here is that long, so it is counted and skipped.
		st.cut++;
		return;
	}
	if (!stamped || !interpret(st, line.substr(stamp_len), t)) {
		if (st.unknown++ == 0)
			st.first_unknown = line;
	}
}

void status_feed_line(StatusState &st, const std::string &line)
{
	// A cut line that lost its newline has the next line run into it:
	// the first LOG_LINE_MAX characters are the cut line, the rest is the
	// next one.
	size_t pos = 0;
	while (line.size() - pos > LOG_LINE_MAX - 1) {
		feed_one(st, line.substr(pos, LOG_LINE_MAX));
		pos += LOG_LINE_MAX;
	}
	feed_one(st, line.substr(pos));
}

// Most bytes kept of an unfinished line; anything longer is not a log
// line of the server and is taken as a line of its own.
static const size_t MAX_PARTIAL = 65536;

void status_feed_bytes(StatusState &st, const char *data, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (data[i] == 0)
			continue;
		if (data[i] == '\n') {
			status_feed_line(st, st.partial);
			st.partial.clear();
		} else {
			st.partial += data[i];
			if (st.partial.size() >= MAX_PARTIAL) {
				status_feed_line(st, st.partial);
				st.partial.clear();
			}
		}
	}
}

long long status_read_fd(StatusState &st, int fd)
{
	char buf[8192];
	long long total = 0;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0)
			return -1;
		if (n == 0)
			return total;
		status_feed_bytes(st, buf, (size_t)n);
		total += n;
	}
}
