// SPDX-License-Identifier: GPL-3.0-or-later
#include "fresh_state.h"

#include <cstring>

#include "base/wallclock.h"
#include "config/config.h"
#include "config/resolver.h"
#include "log/counters.h"
#include "registry/blocks.h"
#include "relay/heard.h"
#include "relay/streams.h"
#include "log/ratelimit.h"
#include "shell/loop.h"
#include "shell/reload.h"
#include "shell/signals.h"
#include "registry/link.h"
#include "registry/link_file.h"
#include "registry/link_names.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "wire/packets.h"

// Replaces the program's time sources with a clock that tests move by hand, and puts its global
// state back to a fresh start. Both installed functions read this one variable at each call, so
// moving it shifts loop time and calendar together. A full reset clears settings and users, then
// runs the run-state reset, which ends by installing the clock.
RTPTime virtual_now(1000, 0);

static RTPTime virtual_clock()
{
	return virtual_now;
}

// The calendar moves with the virtual clock, from a fixed day on.
static const time_t VIRTUAL_WALL_BASE = 1798761600;	// 2027-01-01T00:00:00Z

static time_t virtual_wall()
{
	// Microseconds are dropped: the default start of 1000 s reads as 00:16:40 on the base day.
	return VIRTUAL_WALL_BASE + time_t(virtual_now.sec);
}

void use_virtual_clock(uint32_t sec, uint32_t usec)
{
	virtual_now = RTPTime(sec, usec);
	time_source = virtual_clock;
	wall_source = virtual_wall;
	// Equal timers mean no time has elapsed yet; advance_clock leaves them alone, so its step
	// shows up as elapsed time.
	the_loop.HBinterStart = the_talker.starttimeRX = the_loop.tNowHB = the_talker.tNowRX = virtual_now;
}

void advance_clock(uint32_t sec, uint32_t usec)
{
	virtual_now.usec += usec;
	// The carry is taken before the remainder below discards it: 1000.700000 plus 0.600000 gives
	// 1300000 us, hence 1001.300000.
	virtual_now.sec += sec + virtual_now.usec / 1000000;
	virtual_now.usec %= 1000000;
}

// One assignment or reset per owner of state.
void reset_run_state()
{
	the_link = {};
	reset_state_files();
	the_talker = {};
	conversion = {};
	reset_log_limits();
	reset_reload_spacing();
	reset_reload();
	reset_link_names();
	the_resolver.may_wait = true;
	reset_local_streams();
	reset_streams();
	reset_heard();
	reset_blocks();
	counters = {};
	// Must follow the clearing of the_talker, which would otherwise wipe the start times set here.
	use_virtual_clock();
}

void reset_server_state()
{
	reset_config();
	reset_users();
	reset_run_state();
}
