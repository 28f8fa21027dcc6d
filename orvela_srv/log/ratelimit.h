// SPDX-License-Identifier: GPL-3.0-or-later
// A rate limit for the log lines that a remote sender can cause at will:
// a station that sends header packets as fast as it can, a burst of
// forged keepalives, anything on LISTEN_IF. Each kind of line has its
// own allowance: a burst of LOG_BURST lines, then at most LOG_RATE
// lines a second. While a kind is held back, one line a second says how
// many of its lines were left out. Only the log lines are limited; the
// packets behind them are relayed as ever.
//
// The burst of "new CALL" is MAX_USERS when that is more, so that a full
// table registering at once (every station back after a restart) is
// logged in full: the status tool builds its list of stations from
// those lines. The cost: a flood of forged keepalives may write that
// many lines at once before the limit holds.
#pragma once

enum log_kind {
	START_USER_LINE,	// "START user", a station's header
	END_USER_LINE,		// "END user"
	NEW_CALL_LINE,		// "new CALL", an admission
	START_CAPTURE_LINE,	// "START capture", a header on LISTEN_IF
	END_CAPTURE_LINE,	// "END capture"
	LOG_KINDS
};

constexpr int LOG_BURST = 50;
constexpr int LOG_RATE = 10;	// lines a second once the burst is spent

// True when a line of this kind may be written now; false counts it as
// left out.
bool log_allowed(log_kind kind);

// Logs "%d similar lines suppressed" for each kind that has left lines
// out, one second after the first of them. The loop calls it in
// every iteration, so the count also comes when a flood has ended.
void log_suppressed_summaries();

// Every allowance full again, nothing counted; for tests.
void reset_log_limits();
