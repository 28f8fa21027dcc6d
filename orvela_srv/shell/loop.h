// SPDX-License-Identifier: GPL-3.0-or-later
// The server's one loop and its two timers.
#pragma once

#include "base/rtptime.h"

extern RTPTime delay;		// longest wait of one iteration, 20 ms
extern RTPTime HBinterStart;	// when the last heartbeat pass ended
extern RTPTime tNowHB;		// time since HBinterStart

// Clears the link state, makes a remembered link again (link_file.h),
// takes up the blocks kept (registry/blocks.h) and runs run_iteration for ever.
[[noreturn]] void runit();

// One iteration: heartbeat timer, idle timer, wait, one frame, one
// batch of datagrams.
void run_iteration();
