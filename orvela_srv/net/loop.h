// SPDX-License-Identifier: GPL-3.0-or-later
// The server's one loop and its two timers.
#pragma once

#include <netinet/in.h>
#include <linux/if_packet.h>

#include "net/address.h"

#include "net/rtptime.h"

constexpr int READ_BUFFER_SIZE = 8192;

extern unsigned char readBuffer[READ_BUFFER_SIZE]; // frame or datagram just read
extern ip_address fromUser;	// sender of the last datagram; IPv4 unmapped
extern sockaddr_ll sll;		// link-layer source of the last frame

extern RTPTime delay;		// longest wait of one iteration, 20 ms
extern RTPTime HBinterStart;	// when the last heartbeat pass ended
extern RTPTime tNowHB;		// time since HBinterStart
extern RTPTime starttimeRX;	// last packet accepted from the active talker
extern RTPTime tNowRX;		// time since starttimeRX

// Clears the link state, makes a remembered link again (link_file.h)
// and runs run_iteration for ever.
[[noreturn]] void runit();

// One iteration: heartbeat timer, idle timer, wait, one frame, one datagram.
void run_iteration();
