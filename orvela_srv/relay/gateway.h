// SPDX-License-Identifier: GPL-3.0-or-later
// The user-to-gateway path: one registered station at a time talks to
// the local gateway.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "base/address.h"
#include "base/rtptime.h"

// Address of the active talker, compared by host alone; all zero
// (address_is_set false): nobody talks.
extern ip_address SAVED_ADDR;

// The talker's idle timer, which the loop tests in every iteration.
extern RTPTime starttimeRX;	// last packet accepted from the active talker
extern RTPTime tNowRX;		// time since starttimeRX

// Packets sent to the gateway since the start.
extern uint64_t packets_to_gateway;

// Datagrams from the server socket dropped since the start, by why:
// not a length the loop takes, the right length but not a DSVT packet,
// a header from an unregistered address, a header while another
// station talks, voice from anyone but the talker.
enum drop_reason {
	DROPPED_LENGTH,
	DROPPED_NOT_DSVT,
	DROPPED_UNREGISTERED,
	DROPPED_BUSY,
	DROPPED_NOT_TALKER,
	DROP_REASONS
};
extern uint64_t dropped[DROP_REASONS];
extern const char *const DROP_NAMES[DROP_REASONS];

// A 56-byte header or 27-byte voice packet from a station.
void process_user_packet(unsigned char *pkt, int recvlen, const ip_address *from);

// Ends the active talker's turn; nothing while nobody talks.
void idle_release();
