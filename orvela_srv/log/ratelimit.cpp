// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/ratelimit.h"

#include <cstdint>

#include "log/trace.h"
#include "base/rtptime.h"

// The allowance is kept as time: a line costs 1/LOG_RATE of a second of
// credit, credit grows by one second each second, and it holds at most
// the cost of a whole burst. The loop's clock drives it, so tests run it
// in virtual time.
static const int64_t LINE_COST_US = 1000000 / LOG_RATE;
static const int64_t FULL_CREDIT_US = LOG_BURST * LINE_COST_US;
static const int64_t SUMMARY_DELAY_US = 1000000;

static const char *const kind_names[LOG_KINDS] = {
	"START user",	    "END user",		"new CALL",	    "START capture",
	"END capture",	    "countdown",	"Trying to remove", "timeout, removed",
	"trying to link",   "Could not find IP",
};

// Lines of one kind left out since its last count, and when that count
// is due.
struct held_back {
	int lines;
	int64_t due_us;
};

uint64_t log_held_back = 0;

static int64_t credit_us;
static int64_t updated_us;	// when credit was last brought up to date
static held_back held[LOG_KINDS];
static int kinds_held = 0;	// kinds with lines left out and no count yet
static bool limits_ready = false;

const char *log_kind_name(log_kind kind)
{
	return kind_names[kind];
}

static int64_t now_us()
{
	RTPTime t = RTPTime::CurrentTime();
	return int64_t(t.GetSeconds()) * 1000000 + t.GetMicroSeconds();
}

void reset_log_limits()
{
	credit_us = FULL_CREDIT_US;
	updated_us = now_us();
	for (held_back &h : held)
		h = {0, 0};
	kinds_held = 0;
	limits_ready = true;
}

// Brings the credit up to now; a clock that went back (only a test's
// virtual one can) adds nothing.
static void refill(int64_t now)
{
	if (!limits_ready)
		reset_log_limits();
	if (now > updated_us) {
		credit_us += now - updated_us;
		if (credit_us > FULL_CREDIT_US)
			credit_us = FULL_CREDIT_US;
	}
	updated_us = now;
}

bool log_allowed(log_kind kind)
{
	int64_t now = now_us();
	refill(now);
	// While any count is still to come, nothing passes: a line written
	// now would overtake lines left out before it.
	if (kinds_held == 0 && credit_us >= LINE_COST_US) {
		credit_us -= LINE_COST_US;
		return true;
	}
	log_held_back++;
	held_back &h = held[kind];
	if (h.lines++ == 0) {
		h.due_us = now + SUMMARY_DELAY_US;
		kinds_held++;
	}
	return false;
}

// The kind whose count has waited longest among those due by `by`, or
// -1.
static int oldest_due(int64_t by)
{
	int oldest = -1;
	for (int k = 0; k < LOG_KINDS; k++)
		if (held[k].lines > 0 && held[k].due_us <= by &&
		    (oldest < 0 || held[k].due_us < held[oldest].due_us))
			oldest = k;
	return oldest;
}

static void write_count(int kind)
{
	traceit("%d similar lines suppressed (%s)\n", held[kind].lines, kind_names[kind]);
	credit_us -= LINE_COST_US;
	held[kind].lines = 0;
	kinds_held--;
}

void log_suppressed_summaries()
{
	// Called in every iteration of the loop: while nothing is held back,
	// which is always but in a flood, it reads no clock.
	if (kinds_held == 0)
		return;
	int64_t now = now_us();
	refill(now);
	// The count due longest goes first, so that none waits for ever
	// while the allowance is short.
	while (credit_us >= LINE_COST_US) {
		int kind = oldest_due(now);
		if (kind < 0)
			return;
		write_count(kind);
	}
}

void log_flush_summaries()
{
	if (kinds_held == 0)
		return;
	refill(now_us());
	for (int kind; (kind = oldest_due(INT64_MAX)) >= 0;)
		write_count(kind);
}
