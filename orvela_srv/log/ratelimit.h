// SPDX-License-Identifier: GPL-3.0-or-later
// A rate limit for the log lines that a remote sender can cause at will:
// a station that sends header packets as fast as it can, keepalives from
// a thousand forged addresses, link and unlink headers on LISTEN_IF.
//
// The lines are grouped by what they are worth, and each group has an
// allowance of its own that no other group can spend: a burst, then so
// many lines a second. The local stream lines ("START capture", "END
// capture") are the record a repeater's keeper looks for first; the
// remote stream lines ("START user", "END user") have theirs, so a
// station that floods headers cannot hide the repeater's transmissions;
// the lines that change the table or the link (an admission, a removal,
// a link made or dropped) have theirs; the notes ("countdown", "Trying to
// remove", link attempts and their failures) the rest. The README's "Log
// files" section gives each allowance and the worst case a week.
//
// Every line left out is counted: "%d similar lines suppressed (KIND)"
// for its kind. The counts of a group come together, one second after
// the first line the group left out, written as soon as they are due and
// charged to no allowance, so a count never waits behind other lines,
// and each kind writes at most one count a second (two while reloads go
// on, below). While counts of a group are still to come, every line of
// that group is left out too, so the log never shows a line before the
// counts of the lines of its group left out before it: a reader that
// adds the held-back "new CALL" and subtracts the held-back removals to
// the last users=N it saw has the server's count. A line that only the
// operator causes (a kick, a block) has no allowance and is never held
// back: the counts of its group still to come are written before it
// instead, at once, so its users=N too comes after the counts it
// includes. Before the state lines and the exit line every count comes,
// due or not, so a stop loses none.
//
// The cost: a table that fills at once (every station back after a
// restart) is logged only as far as its allowance goes. The count stays
// right, the list of callsigns does not; the server's state lines after
// a reload ("systemctl reload orvela_srv") or a rotation list every
// station again.
#pragma once

enum log_kind {
	// Local stream lines.
	START_CAPTURE_LINE,  // "START capture", a header on LISTEN_IF
	END_CAPTURE_LINE,    // "END capture", an end frame or a stream gone silent
	// Remote stream lines.
	START_USER_LINE,  // "START user", a station's header
	END_USER_LINE,	  // "END user"
	// Lines that change the table or the link.
	NEW_CALL_LINE,		// "new CALL", an admission
	TIMEOUT_REMOVED_LINE,	// "timeout, removed", a station timed out
	NOT_ADMITTED_LINE,	// "not admitted any more", removed by a reload
	SENDING_LINK_LINE,	// "sending link command to", the link made
	LINKED_FROM_LINE,	// "trying to link from", its local module
	UNLINKED_LINE,		// "station ... unlinked", the link dropped
	UNLINK_NOT_FOUND_LINE,	// "Could not find the connected station", the link dropped
	// Lines of the table group that only the operator causes, with no
	// allowance: never held back (below).
	KICKED_LINE,   // "call=... kicked, removed", by the kick command
	BLOCKED_LINE,  // "call=... blocked, removed", by the block command
	// Notes.
	COUNTDOWN_LINE,		// "countdown ... negative", a station due
	TRYING_TO_REMOVE_LINE,	// "Trying to remove", before a removal
	TRYING_TO_LINK_LINE,	// "trying to link to", a link command seen
	NO_LINK_IP_LINE,	// "Could not find IP to link with"
	LINK_NOT_SENT_LINE,	// "Link request to ... not sent", no request left
	LOOKUP_AGAIN_LINE,	// "Looking up ... again", a LINK host asked again
	LOOKUP_RESULT_LINE,	// "... resolved to" or "... still does not resolve"
	LOG_KINDS
};

enum log_group {
	LOCAL_STREAM_GROUP,
	REMOTE_STREAM_GROUP,
	TABLE_GROUP,
	NOTE_GROUP,
	LOG_GROUPS
};

// One group's allowance: a burst of `burst` lines, then `rate` lines a
// second.
struct log_allowance {
	int burst;
	int rate;
};
extern const log_allowance log_allowances[LOG_GROUPS];

// The counts of a group's left-out lines are due this long after the
// first of them.
constexpr int SUMMARY_DELAY_MS = 1000;

// The kind's name as the count of its left-out lines gives it, and the
// group whose allowance it spends.
const char *log_kind_name(log_kind kind);
log_group log_kind_group(log_kind kind);

// True when a line of this kind may be written now; false counts it as
// left out. A kind without an allowance (KICKED_LINE, BLOCKED_LINE) is
// always written, after the counts still to come of its group.
bool log_allowed(log_kind kind);

// Writes the counts of left-out lines that are due. The loop calls it in
// every iteration, so the counts also come when a flood has ended.
void log_suppressed_summaries();

// Writes every count still to come at once, due or not. Called before
// the server's state lines, which carry users=N, and before the exit
// line. At most LOG_KINDS lines per call.
void log_flush_summaries();

// Lines left out since the start, all kinds together, counted or not.
long long log_held_back_total();

// Allowances full again, nothing counted; for tests.
void reset_log_limits();
