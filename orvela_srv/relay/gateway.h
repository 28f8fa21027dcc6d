// SPDX-License-Identifier: GPL-3.0-or-later
// The user-to-gateway path: one registered station at a time talks to
// the local gateway.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "base/address.h"
#include "base/rtptime.h"
#include "log/counters.h"

// Address of the active talker, compared by host alone; all zero
// (address_is_set false): nobody talks.
extern ip_address SAVED_ADDR;

// The talker's idle timer, which the loop tests in every iteration.
extern RTPTime starttimeRX;	// last packet accepted from the active talker
extern RTPTime tNowRX;		// time since starttimeRX

// A 56-byte header or 27-byte voice packet from a station.
void process_user_packet(unsigned char *pkt, int recvlen, const ip_address *from);

// Ends the active talker's turn; nothing while nobody talks.
void idle_release();
