// SPDX-License-Identifier: GPL-3.0-or-later
// The server's one loop and its two timers.
#pragma once

#include "base/rtptime.h"

// The loop's timers.
struct loop_timers {
	RTPTime delay;	       // longest wait of one iteration, 20 ms
	RTPTime HBinterStart;  // when the last heartbeat pass ended
	RTPTime tNowHB;	       // time since HBinterStart
};
extern loop_timers the_loop;

// Clears the link state, makes a remembered link again (link_file.h),
// takes up the blocks kept (registry/blocks.h) and runs run_iteration
// until a stop signal has come; returns that signal.
int runit();

// After the loop, at the stop signal sig: systemd told, the state files
// and the log's counts written, the control sockets closed, "orvela_srv
// exiting"; then the process ends by sig.
[[noreturn]] void shut_down(int sig);

// One iteration: heartbeat timer, idle timer, wait, one frame, one
// batch of datagrams. A stop signal taken at its start ends it there.
void run_iteration();
