// SPDX-License-Identifier: GPL-3.0-or-later
#include "relay/heard.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/wallclock.h"
#include "log/json.h"
#include "log/trace.h"
#include "registry/state_file.h"

heard_lists remembered;

// The longest line the server writes is shorter: an IPv6 address with
// its interface, three numbers and the fields.
static const int LINE_MAX_LEN = 200;
static const size_t FILE_MAX = size_t(HEARD_STREAMS + HEARD_CALLS + 2) * LINE_MAX_LEN;

// The widths of the fields between bars: the station's callsign, then
// my, sfx, ur, rpt1 and rpt2.
static const int STREAM_WIDTHS[] = {6, 8, 4, 8, 8, 8};
static const int CALL_WIDTHS[] = {6, 8};

static bool file_text(std::string &out)
{
	out = heard_file_text();
	return true;
}

static state_file heard_file = {HEARD_FILE_NAME, file_text, false, false, false, RTPTime()};

// A field off the air at its width: up to its first zero byte, then
// spaces; a byte outside printable ASCII as '.'.
static void copy_field(char *to, const unsigned char *from, int width)
{
	int i = 0;
	for (; i < width && from[i] != '\0'; i++)
		to[i] = shown_byte(from[i]);
	for (; i < width; i++)
		to[i] = ' ';
	to[width] = '\0';
}

static heard_key key_of(const char *my)
{
	heard_key k;
	for (int i = 0; i < 8; i++)
		k[size_t(i)] = char(toupper((unsigned char)my[i]));
	return k;
}

// The callsign heard at time when from where: first in the list, the
// oldest forgotten past HEARD_CALLS. A blank MY is no callsign.
static void touch_call(const char *my, const heard_where &from, time_t when)
{
	heard_key k = key_of(my);
	if (k == heard_key{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '})
		return;
	auto found = remembered.by_call.find(k);
	if (found != remembered.by_call.end()) {
		remembered.calls.splice(remembered.calls.begin(), remembered.calls, found->second);
	} else {
		remembered.calls.emplace_front();
		remembered.by_call.emplace(k, remembered.calls.begin());
		if (int(remembered.calls.size()) > HEARD_CALLS) {
			remembered.by_call.erase(key_of(remembered.calls.back().my));
			remembered.calls.pop_back();
		}
	}
	heard_callsign &c = remembered.calls.front();
	memcpy(c.my, k.data(), 8);
	c.my[8] = '\0';
	c.from = from;
	c.last = when;
}

// A new slot at the front of the ring, cleared.
static heard_record *new_record()
{
	remembered.newest = (remembered.newest + 1) % HEARD_STREAMS;
	if (remembered.count < HEARD_STREAMS)
		remembered.count++;
	heard_record *r = &remembered.streams[remembered.newest];
	*r = heard_record();
	return r;
}

void heard_started(const heard_stream *s)
{
	heard_record *r = new_record();
	r->from.local = s->local;
	copy_field(r->from.call, (const unsigned char *)s->call, 6);
	snprintf(r->from.ip, sizeof r->from.ip, "%s", s->local ? "" : s->ip);
	copy_field(r->my, (const unsigned char *)s->my, 8);
	copy_field(r->sfx, (const unsigned char *)s->sfx, 4);
	copy_field(r->ur, (const unsigned char *)s->ur, 8);
	copy_field(r->rpt1, (const unsigned char *)s->rpt1, 8);
	copy_field(r->rpt2, (const unsigned char *)s->rpt2, 8);
	r->start = s->start;
	r->live = {const_cast<heard_stream *>(s), s->serial};
	touch_call(r->my, r->from, r->start);
	state_file_due(&heard_file);
}

void heard_ended(const heard_stream *s)
{
	// Streams end about in the order they start: the slot is among the
	// newest, and at most the whole ring is looked at.
	for (int i = 0; i < remembered.count; i++) {
		heard_record *r = &remembered.streams[(remembered.newest - i + HEARD_STREAMS) %
						      HEARD_STREAMS];
		if (r->live.entry != s || r->live.serial != s->serial)
			continue;
		r->end = s->end;
		r->frames = s->frames;
		r->live = stream_ref();
		auto found = remembered.by_call.find(key_of(r->my));
		if (found != remembered.by_call.end() && found->second->last < r->end)
			found->second->last = r->end;
		state_file_due(&heard_file);
		return;
	}
}

const heard_record *heard_stream_at(int i)
{
	return &remembered.streams[(remembered.newest - i + HEARD_STREAMS) % HEARD_STREAMS];
}

const heard_callsign *heard_call(const char *my)
{
	char padded[9];
	snprintf(padded, sizeof padded, "%-8.8s", my);
	auto found = remembered.by_call.find(key_of(padded));
	return found == remembered.by_call.end() ? nullptr : &*found->second;
}

// The frames of a record: the ring's count while the stream runs.
static uint32_t frames_of(const heard_record *r)
{
	const heard_stream *s = followed(r->live);
	return s ? s->frames : r->frames;
}

static void where_fields(std::string &out, const heard_where &w)
{
	json_text(out, "source", w.local ? "local" : "station");
	if (!w.local) {
		json_field(out, "call", w.call, 6);
		json_text(out, "ip", w.ip);
	}
}

void heard_status(std::string &out)
{
	json_open(out, "heard_streams", '[');
	for (int i = 0; i < remembered.count; i++) {
		const heard_record *r = heard_stream_at(i);
		json_open(out, nullptr, '{');
		where_fields(out, r->from);
		json_header_fields(out, *r);
		json_time(out, "start", r->start);
		json_time(out, "end", r->end);
		json_number(out, "frames", frames_of(r));
		json_close(out, '}');
	}
	json_close(out, ']');
	json_open(out, "heard_calls", '[');
	for (const heard_callsign &c : remembered.calls) {
		json_open(out, nullptr, '{');
		json_field(out, "my", c.my, 8);
		json_time(out, "last", c.last);
		where_fields(out, c.from);
		json_close(out, '}');
	}
	json_close(out, ']');
}

// --- The file -----------------------------------------------------------

static std::string where_text(const heard_where &w)
{
	return w.local ? std::string("local") : std::string(w.ip);
}

std::string heard_file_text()
{
	std::string out = std::string(HEARD_FORMAT) + "\n";
	char line[LINE_MAX_LEN + 64];
	time_t now = wall_now();
	for (int i = 0; i < remembered.count; i++) {
		const heard_record *r = heard_stream_at(i);
		time_t end = r->end != 0 ? r->end : now;
		snprintf(line, sizeof line, "stream %lld %lld %u %s |%s|%s|%s|%s|%s|%s|\n",
			 (long long)r->start, (long long)end, unsigned(frames_of(r)),
			 where_text(r->from).c_str(), r->from.call, r->my, r->sfx, r->ur, r->rpt1,
			 r->rpt2);
		out += line;
	}
	for (const heard_callsign &c : remembered.calls) {
		snprintf(line, sizeof line, "call %lld %s |%s|%s|\n", (long long)c.last,
			 where_text(c.from).c_str(), c.from.call, c.my);
		out += line;
	}
	return out + "end\n";
}

// A whole number of at most digits digits into *n, at most max.
static bool read_number(const std::string &text, int digits, long long max, long long *n)
{
	if (text.empty() || int(text.size()) > digits ||
	    text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	errno = 0;
	*n = strtoll(text.c_str(), nullptr, 10);
	return errno == 0 && *n <= max;
}

// The words of text, split at single spaces; false for an empty word.
static bool split_words(const std::string &text, std::vector<std::string> &words)
{
	size_t at = 0;
	for (;;) {
		size_t space = text.find(' ', at);
		words.push_back(text.substr(at, space - at));
		if (words.back().empty())
			return false;
		if (space == std::string::npos)
			return true;
		at = space + 1;
	}
}

static bool read_where(const std::string &text, heard_where *w)
{
	*w = heard_where();
	w->local = text == "local";
	if (!w->local) {
		if (text.size() >= sizeof w->ip)
			return false;
		memcpy(w->ip, text.data(), text.size());
	}
	return true;
}

// A line "WORDS |F1|F2|...|": the words before the bars, and each
// field at its width into fields[i] (zero-terminated). false when it is
// not of that form.
static bool split_line(const std::string &line, const int *widths, int n,
		       std::vector<std::string> &words, char *const *fields)
{
	size_t bars = 1;
	for (int i = 0; i < n; i++)
		bars += size_t(widths[i]) + 1;
	if (line.size() < bars + 2 || line[line.size() - bars - 1] != ' ')
		return false;
	size_t at = line.size() - bars;
	if (line[at] != '|')
		return false;
	for (int i = 0; i < n; i++) {
		size_t w = size_t(widths[i]);
		if (line[at + w + 1] != '|')
			return false;
		memcpy(fields[i], line.data() + at + 1, w);
		fields[i][w] = '\0';
		at += w + 1;
	}
	return split_words(line.substr(0, line.size() - bars - 1), words);
}

static bool read_stream(const std::string &line, heard_record *r)
{
	std::vector<std::string> words;
	*r = heard_record();
	char *fields[] = {r->from.call, r->my, r->sfx, r->ur, r->rpt1, r->rpt2};
	char call[7];
	fields[0] = call;
	long long start, end, frames;
	if (!split_line(line, STREAM_WIDTHS, 6, words, fields) || words.size() != 5 ||
	    words[0] != "stream" || !read_number(words[1], 19, LLONG_MAX, &start) ||
	    !read_number(words[2], 19, LLONG_MAX, &end) ||
	    !read_number(words[3], 10, UINT32_MAX, &frames) || !read_where(words[4], &r->from))
		return false;
	memcpy(r->from.call, call, sizeof call);
	r->start = time_t(start);
	r->end = time_t(end);
	r->frames = uint32_t(frames);
	return true;
}

static bool read_call(const std::string &line, heard_callsign *c)
{
	std::vector<std::string> words;
	*c = heard_callsign();
	char call[7];
	char *fields[] = {call, c->my};
	long long last;
	if (!split_line(line, CALL_WIDTHS, 2, words, fields) || words.size() != 3 ||
	    words[0] != "call" || !read_number(words[1], 19, LLONG_MAX, &last) ||
	    !read_where(words[2], &c->from))
		return false;
	memcpy(c->from.call, call, sizeof call);
	c->last = time_t(last);
	return true;
}

const char *read_heard(const char *text, size_t len)
{
	if (len > FILE_MAX)
		return "oversized";
	for (size_t i = 0; i < len; i++)
		if ((text[i] < ' ' || text[i] > '~') && text[i] != '\n')
			return "not a heard file";
	// The first line names the format: another program's file has
	// something else there, one cut short a part of it.
	std::string first = std::string(HEARD_FORMAT) + "\n";
	if (len < first.size() || memcmp(text, first.data(), first.size()) != 0)
		return len < first.size() && memcmp(text, first.data(), len) == 0
			       ? "truncated"
			       : "not a heard file";
	std::vector<std::string> lines;
	size_t at = 0;
	while (at < len) {
		const char *nl = (const char *)memchr(text + at, '\n', len - at);
		// A write cut short leaves a last line without its newline.
		if (!nl)
			return "truncated";
		lines.emplace_back(text + at, size_t(nl - (text + at)));
		at = size_t(nl - text) + 1;
	}
	if (lines.size() < 2 || lines.back() != "end")
		return "truncated";
	std::vector<heard_record> streams;
	std::vector<heard_callsign> calls;
	for (size_t i = 1; i + 1 < lines.size(); i++) {
		const std::string &line = lines[i];
		if (int(line.size()) > LINE_MAX_LEN)
			return "a line too long";
		heard_record r;
		heard_callsign c;
		if (read_stream(line, &r))
			streams.push_back(r);
		else if (read_call(line, &c))
			calls.push_back(c);
		else
			return "a line out of its form";
	}
	if (streams.size() > size_t(HEARD_STREAMS) || calls.size() > size_t(HEARD_CALLS))
		return "oversized";
	reset_heard();
	// Oldest first, so that the newest ends up in front.
	for (size_t i = streams.size(); i-- > 0;)
		*new_record() = streams[i];
	for (size_t i = calls.size(); i-- > 0;)
		touch_call(calls[i].my, calls[i].from, calls[i].last);
	return nullptr;
}

void restore_heard()
{
	std::string dir = state_directory();
	if (dir.empty())
		return;
	std::string path = dir + "/" + HEARD_FILE_NAME;
	std::vector<char> buf(FILE_MAX + 1);
	bool missing;
	int len = read_state_file(path, buf.data(), int(buf.size()), &missing);
	if (missing)
		return;
	const char *why = len < 0 ? "unreadable" : read_heard(buf.data(), size_t(len));
	if (!why)
		return;
	std::string aside = path + ".bad";
	if (rename(path.c_str(), aside.c_str()) == 0)
		traceit("State file %s set aside as %s: %s\n", path.c_str(), aside.c_str(), why);
	else
		traceit("State file %s ignored: %s; not set aside, errno=%d\n", path.c_str(), why,
			errno);
}

void reset_heard()
{
	for (heard_record &r : remembered.streams)
		r = heard_record();
	remembered.count = 0;
	remembered.newest = HEARD_STREAMS - 1;
	remembered.calls.clear();
	remembered.by_call.clear();
	heard_file.due = false;
	heard_file.rename_due = false;
}
