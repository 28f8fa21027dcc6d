// SPDX-License-Identifier: GPL-3.0-or-later
// The capture path: overheard gateway frames to every registered station.
#pragma once

#include <cstdint>
#include <search.h>

#include "base/rtptime.h"

// One frame as read from the capture socket, Ethernet header first.
// pkttype is the packet type the kernel reported for it.
void process_capture(unsigned char *frame, int recvlen, int pkttype);

// Gateway frames handled since the start; the status line reads it once
// a second to tell whether the local repeater is on the air.
extern unsigned capture_frames;

// Stream packets queued for stations since the start.
extern uint64_t packets_to_stations;

// When the last gateway frame came; a local stream without an end flag
// ends 2 s after it.
extern RTPTime local_last_frame;

// Ends the repeater's stream once it has been quiet for more than 2 s,
// as a station's turn ends; the loop calls it with the idle timer.
void local_idle_check();

void send_a_pkt_to_all(const void *nodep, VISIT which, int depth);
