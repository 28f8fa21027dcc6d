// SPDX-License-Identifier: GPL-3.0-or-later
// A rate limit for the log lines that a remote sender can cause at will:
// a station that sends header packets as fast as it can, keepalives from
// a thousand forged addresses, anything on LISTEN_IF. All these kinds of
// line share one allowance: a burst of LOG_BURST lines, then at most
// LOG_RATE lines a second, the counts of lines left out included. So the
// log grows by at most LOG_RATE lines a second however many kinds a
// sender drives at once: at 254 characters a line at most, 2 lines a
// second are 44 MB a day, 307 MB a week. Only the log lines are limited;
// the packets behind them are relayed as ever.
//
// While lines are being left out, a count for each kind, "%d similar
// lines suppressed (KIND)", is due one second after the first of them,
// and until every due count is written no line of any of these kinds
// is. So every line of the log that carries "users=N" comes after the
// counts of all the admissions and removals left out before it: a
// reader that adds the held-back "new CALL" and subtracts the held-back
// "timeout, removed" to the last users=N it saw has the server's count.
//
// The cost: a table that fills at once (every station back after a
// restart) is logged only as far as the burst goes. The count stays
// right, the list of callsigns does not; the server's state lines after
// a reload ("systemctl reload orvela_srv") or a rotation list every
// station again.
#pragma once

#include <cstdint>

enum log_kind {
	START_USER_LINE,	// "START user", a station's header
	END_USER_LINE,		// "END user"
	NEW_CALL_LINE,		// "new CALL", an admission
	START_CAPTURE_LINE,	// "START capture", a header on LISTEN_IF
	END_CAPTURE_LINE,	// "END capture"
	COUNTDOWN_LINE,		// "countdown ... negative", a station due
	TRYING_TO_REMOVE_LINE,	// "Trying to remove", before a removal
	TIMEOUT_REMOVED_LINE,	// "timeout, removed", a station timed out
	TRYING_TO_LINK_LINE,	// "trying to link to", a link command seen
	NO_LINK_IP_LINE,	// "Could not find IP to link with"
	LOG_KINDS
};

constexpr int LOG_BURST = 50;
constexpr int LOG_RATE = 2;	// lines a second, all kinds together, once the burst is spent

// Lines left out since the start, all kinds together.
extern uint64_t log_held_back;

// The kind's name as the count of its left-out lines gives it.
const char *log_kind_name(log_kind kind);

// True when a line of this kind may be written now; false counts it as
// left out.
bool log_allowed(log_kind kind);

// Writes the counts of left-out lines that are due, oldest first, as
// the allowance lets them. The loop calls it in every iteration, so the
// counts also come when a flood has ended.
void log_suppressed_summaries();

// Writes every count still to come at once, due or not, oldest first.
// Called before the server writes its state or a reload's lines, which
// carry users=N as well: the counts of the lines left out before them
// must come first. They are charged to the allowance, which may go
// below nothing for a while; at most LOG_KINDS lines per call.
void log_flush_summaries();

// Allowance full again, nothing counted; for tests.
void reset_log_limits();
