// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/ratelimit.h"

#include <cstdint>

#include "log/trace.h"
#include "base/rtptime.h"

const log_allowance log_allowances[LOG_GROUPS] = {
	{50, 2},  // local stream
	{20, 2},  // remote stream
	{50, 2},  // table and link
	{20, 1},  // notes
};

struct kind_info {
	const char *name;
	log_group group;
	bool limited = true;  // false: what only the operator causes
};

static const kind_info kinds[LOG_KINDS] = {
	{"START capture", LOCAL_STREAM_GROUP},
	{"END capture", LOCAL_STREAM_GROUP},
	{"START user", REMOTE_STREAM_GROUP},
	{"END user", REMOTE_STREAM_GROUP},
	{"new CALL", TABLE_GROUP},
	{"timeout, removed", TABLE_GROUP},
	{"not admitted any more", TABLE_GROUP},
	{"sending link command", TABLE_GROUP},
	{"trying to link from", TABLE_GROUP},
	{"station unlinked", TABLE_GROUP},
	{"Could not find the connected station", TABLE_GROUP},
	{"kicked", TABLE_GROUP, false},
	{"blocked", TABLE_GROUP, false},
	{"countdown", NOTE_GROUP},
	{"Trying to remove", NOTE_GROUP},
	{"trying to link", NOTE_GROUP},
	{"Could not find IP", NOTE_GROUP},
	{"Link request not sent", NOTE_GROUP},
	{"Looking up again", NOTE_GROUP},
	{"LINK host looked up", NOTE_GROUP},
};

// Each allowance is kept as time: a line costs 1/rate of a second of
// credit, credit grows by one second each second, and it holds at most
// the cost of a whole burst. The loop's clock drives it, so tests run it
// in virtual time.
struct credit {
	int64_t us;
	int64_t updated_us;  // when it was last brought up to date
};

// A group's lines left out since its last counts: the kinds that have
// some, and when their counts are due, a second after the first of them.
struct held_group {
	int kinds;
	int64_t due_us;
};

// The limit's state: each group's credit and lines held back, and
// whether reset_log_limits has filled the credits yet.
struct log_limit_state {
	credit credits[LOG_GROUPS];
	int held[LOG_KINDS];  // lines of each kind left out since its last count
	held_group groups_held[LOG_GROUPS];
	int kinds_held;	 // kinds with lines left out, all groups
	long long held_total;
	bool limits_ready;
};
static log_limit_state lim = {};

const char *log_kind_name(log_kind kind)
{
	return kinds[kind].name;
}

log_group log_kind_group(log_kind kind)
{
	return kinds[kind].group;
}

long long log_held_back_total()
{
	return lim.held_total;
}

static int64_t now_us()
{
	RTPTime t = RTPTime::CurrentTime();
	return int64_t(t.GetSeconds()) * 1000000 + t.GetMicroSeconds();
}

static int64_t line_cost_us(int group)
{
	return 1000000 / log_allowances[group].rate;
}

static int64_t full_credit_us(int group)
{
	return log_allowances[group].burst * line_cost_us(group);
}

void reset_log_limits()
{
	int64_t now = now_us();
	lim = {};
	for (int c = 0; c < LOG_GROUPS; c++)
		lim.credits[c] = {full_credit_us(c), now};
	lim.limits_ready = true;
}

// Brings a group's credit up to now; a clock that went back (only a
// test's virtual one can) adds nothing.
static void refill(int group, int64_t now)
{
	credit &c = lim.credits[group];
	if (now > c.updated_us) {
		c.us += now - c.updated_us;
		if (c.us > full_credit_us(group))
			c.us = full_credit_us(group);
	}
	c.updated_us = now;
}

// The counts of a group's left-out lines, in the order of the kinds,
// all at once: a reader sees what the group left out in one place.
static void write_counts(int group)
{
	for (int k = 0; k < LOG_KINDS; k++) {
		if (kinds[k].group != group || lim.held[k] == 0)
			continue;
		traceit("%d similar lines suppressed (%s)\n", lim.held[k], kinds[k].name);
		lim.held[k] = 0;
		lim.kinds_held--;
	}
	lim.groups_held[group].kinds = 0;
}

bool log_allowed(log_kind kind)
{
	if (!lim.limits_ready)
		reset_log_limits();
	int group = kinds[kind].group;
	held_group &g = lim.groups_held[group];
	// A line without an allowance cannot wait with the counts of its
	// group: they go first, so it still comes after them.
	if (!kinds[kind].limited) {
		if (g.kinds > 0)
			write_counts(group);
		return true;
	}
	int64_t now = now_us();
	refill(group, now);
	credit &c = lim.credits[group];
	// While counts of its group are still to come, no line of the group
	// passes: it would overtake lines left out before it, and a users=N
	// would come before the count of the admissions that it includes.
	if (g.kinds == 0 && c.us >= line_cost_us(group)) {
		c.us -= line_cost_us(group);
		return true;
	}
	if (g.kinds == 0)
		g.due_us = now + int64_t(SUMMARY_DELAY_MS) * 1000;
	if (lim.held[kind]++ == 0) {
		g.kinds++;
		lim.kinds_held++;
	}
	lim.held_total++;
	return false;
}

void log_suppressed_summaries()
{
	// Called in every iteration of the loop: while nothing is held back,
	// which is always but in a flood, it reads no clock.
	if (lim.kinds_held == 0)
		return;
	int64_t now = now_us();
	for (int group = 0; group < LOG_GROUPS; group++)
		if (lim.groups_held[group].kinds > 0 && lim.groups_held[group].due_us <= now)
			write_counts(group);
}

void log_flush_summaries()
{
	for (int group = 0; group < LOG_GROUPS && lim.kinds_held > 0; group++)
		if (lim.groups_held[group].kinds > 0)
			write_counts(group);
}
