// SPDX-License-Identifier: GPL-3.0-or-later
// Log reader of the status tool: replays the server's log line by line
// and keeps the live state that the lines describe (registered stations,
// the link, the active talker and the last heard list).
#pragma once

#include <map>
#include <string>
#include <vector>

// A time stamp of the log, "MMDDYY at H:MM:SS:". The log gives the year
// only modulo 100 and whole seconds, in the server's local time.
struct LogTime {
	bool valid = false;
	int month = 0, day = 0, year2 = 0;
	int hour = 0, minute = 0, second = 0;
};

// One registered station, as admitted ("new CALL=" line) or as listed
// by the server's state lines; these do not say since when (since is not
// valid then).
struct Station {
	std::string call;
	std::string ip;
	LogTime since;
};

// The link to a reflector, from the link lines of a local link command.
// The server counts itself linked once it has sent the request; the log
// shows the other side's answer only as that reflector's registration.
struct Link {
	bool up = false;
	bool answered = false;	// the reflector has registered since the request
	std::string reflector;	// e.g. KVZ002
	char module = 0;	// module on the reflector
	char local_module = 0;	// local module the link was made from
	std::string ip;
	LogTime since;
};

// One transmission, local (overheard between gateway and repeater) or
// remote (from a registered station to the gateway).
struct Heard {
	bool remote = false;
	std::string my, sfx, ur, rpt1, rpt2;
	std::string ip;	      // remote only: the sending station's IP
	std::string station;  // remote only: that station's callsign
	int stream_hi = 0, stream_lo = 0;
	LogTime start;
	LogTime end;
	bool open = true;	// still on the air as far as the log says
	bool end_seen = false;	// closed by an end frame, not by a later event
};

// Most entries kept in the last heard list. Entries still on the air
// count too: a header whose end never shows (ever-new rpt1 values, say)
// must not grow the list, so past this the oldest ones are closed and
// dropped, and the work per log line stays bounded.
constexpr size_t MAX_HEARD = 25;

// The longest line the server writes, its newline included. A line that
// reaches this length may have been cut and is not interpreted.
constexpr size_t LOG_LINE_MAX = 254;

// A callsign heard, as the server keeps them across its restarts: when
// it was heard last and where, the local repeater or a station.
struct HeardCall {
	std::string my;
	LogTime last;
	bool remote = false;
	std::string station;  // remote only: the station's callsign
	std::string ip;	      // remote only: its IP
};

// Most reasons kept of a refused reload; the server writes at most ten
// and then how many more.
constexpr size_t MAX_REASONS = 12;

struct StatusState {
	// Server life, from the start and exit lines. An exit line after a
	// start line is a stop; one without is a start-up that failed. A log
	// that begins at a reopen has no start line, only the state lines.
	bool started = false;
	bool exited = false;   // the start-up failed
	bool stopped = false;  // ran, then stopped
	bool resumed = false;  // no start line, but the server's state lines
	std::string version;
	LogTime started_at;
	LogTime stopped_at;
	std::string owner;  // the server's callsign, known once it linked

	// Configuration reloads: the last one that took effect, and whether
	// a later one was refused (the running configuration kept).
	LogTime reloaded_at;
	LogTime reload_refused_at;
	bool reloading = false;	 // between "Reloading ..." and its outcome
	// Why the last refused reload was refused: the lines the server
	// writes after "Configuration file ... invalid" ("line 48: ...")
	// or the file it could not open. At most MAX_REASONS are kept.
	std::vector<std::string> reload_reasons;
	std::vector<std::string> reasons_read;	// of the file being read
	bool reading_reasons = false;		// after "Configuration file ... invalid"
	int max_users_before_reload = 0;
	std::string owner_before_reload;

	// From the configuration lines that precede the start line; a start
	// keeps them, since they belong to it.
	int max_users = 0;  // 0: not in the log
	std::string config_owner;

	// The last local repeater traffic (a START or END capture line).
	LogTime last_local;

	// Registered stations by IP string; std::map orders them byte by
	// byte, as the server orders its table.
	std::map<std::string, Station> stations;
	Link link;

	// The server's own count of stations: the users=N of its lines, with
	// the admissions and timeouts its rate limit left out added and
	// taken off; -1 while no line has told it. When lines of admissions
	// or timeouts were left out, the list is incomplete and the count
	// is the one to believe, until the server's state lines list every
	// station again.
	int users = -1;
	bool list_incomplete = false;
	// Lines left out by the rate limit since the start, by kind ("" for
	// a count that names no kind).
	std::map<std::string, long> held_back;

	// A block of state lines being read ("State: users=" to "State:
	// end"); it replaces the stations, the link and the talker at its end.
	bool in_state_block = false;
	int state_users = 0;
	int state_max_users = 0;
	std::map<std::string, Station> state_stations;
	Link state_link;
	std::string state_talker_ip;

	// The active talker: set by "START user", cleared by the idle release.
	std::string talker_ip;
	std::string talker_call;
	LogTime talker_since;
	// Its seconds left under the server's TALK_LIMIT, as the status
	// socket tells them; -1: no limit, or a log that does not tell.
	int talker_left = -1;

	// Newest first; open transmissions stay until their end.
	std::vector<Heard> heard;
	// The callsigns heard, the most recent first: the server's status
	// socket alone tells them; the log does not.
	std::vector<HeardCall> heard_calls;

	// Reading statistics.
	long lines = 0;		    // complete lines read
	long unknown = 0;	    // lines not recognised, skipped
	std::string first_unknown;  // the first of them, as it stood
	long cut = 0;		    // lines cut at the line limit, skipped
	LogTime last_stamp;	    // stamp of the last line read

	// Bytes after the last newline, waiting for the rest of their line.
	std::string partial;
};

// Forgets everything but the reading statistics; used when the log shows
// a new start of the server.
void status_reset_server(StatusState &st);

// Parses "MMDDYY at H:MM:SS:" at the start of a line. On success stores
// the time and the length of the stamp and returns true.
bool parse_stamp(const std::string &line, LogTime &t, size_t &len);

// Seconds from 2000-01-01 00:00:00 to t, taking the year as 20YY.
long long log_seconds(const LogTime &t);

// Seconds since the epoch of t, taken as the local time of this host
// (the server's, whose log this is); -1 when t is not valid.
long long log_epoch(const LogTime &t);

// "2024-12-21 09:05:03", or "" when t is not valid.
std::string log_time_text(const LogTime &t);

// Feeds one complete line, without its newline.
void status_feed_line(StatusState &st, const std::string &line);

// Feeds raw bytes as they come from the file; complete lines are
// interpreted, an unfinished last line is kept until its newline comes.
// Zero bytes are skipped: the server never writes one, but a log that
// was truncated under a writer (copytruncate) begins with a run of them.
void status_feed_bytes(StatusState &st, const char *data, size_t len);

// An IP string as the server writes it: an IPv4 dotted quad, or IPv6
// text, with "%ifname" for a link-local address; at most 45 characters.
bool is_ip_text(const std::string &s);

// Reads fd from its current offset to its end and feeds what it read.
// Returns the number of bytes read, or -1 on a read error.
long long status_read_fd(StatusState &st, int fd);
