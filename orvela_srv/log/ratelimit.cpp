// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/ratelimit.h"

#include <cstdint>

#include "config/config.h"
#include "log/trace.h"
#include "net/rtptime.h"

// The allowance of one kind is kept as time: a line costs a tenth of a
// second of credit, credit grows by one second each second, and it holds
// at most the cost of a whole burst. The loop's clock drives it, so
// tests run it in virtual time.
static const int64_t LINE_COST_US = 1000000 / LOG_RATE;

static int64_t full_credit_us(int kind)
{
	int burst = LOG_BURST;
	if (kind == NEW_CALL_LINE && MAX_USERS > burst)
		burst = MAX_USERS;
	return burst * LINE_COST_US;
}

struct allowance {
	int64_t credit_us;
	int64_t updated_us;	// when credit was last brought up to date
	int suppressed;		// lines left out since the last summary
	int64_t summary_us;	// when the summary of those is due
};

static allowance limits[LOG_KINDS];
static bool limits_ready = false;

static int64_t now_us()
{
	RTPTime t = RTPTime::CurrentTime();
	return int64_t(t.GetSeconds()) * 1000000 + t.GetMicroSeconds();
}

void reset_log_limits()
{
	int64_t now = now_us();
	for (int kind = 0; kind < LOG_KINDS; kind++)
		limits[kind] = {full_credit_us(kind), now, 0, 0};
	limits_ready = true;
}

bool log_allowed(log_kind kind)
{
	if (!limits_ready)
		reset_log_limits();
	allowance &a = limits[kind];
	int64_t now = now_us();
	// A clock that went back (only a test's virtual one can) adds
	// nothing.
	if (now > a.updated_us) {
		int64_t full = full_credit_us(kind);
		a.credit_us += now - a.updated_us;
		if (a.credit_us > full)
			a.credit_us = full;
	}
	a.updated_us = now;
	if (a.credit_us >= LINE_COST_US) {
		a.credit_us -= LINE_COST_US;
		return true;
	}
	if (a.suppressed++ == 0)
		a.summary_us = now + 1000000;
	return false;
}

void log_suppressed_summaries()
{
	// Called in every iteration of the loop: while nothing is held back,
	// which is always but in a flood, it reads no clock.
	int64_t now = -1;
	for (allowance &a : limits) {
		if (a.suppressed == 0)
			continue;
		if (now < 0)
			now = now_us();
		if (now >= a.summary_us) {
			traceit("%d similar lines suppressed\n", a.suppressed);
			a.suppressed = 0;
		}
	}
}
