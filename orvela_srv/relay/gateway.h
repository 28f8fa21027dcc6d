// SPDX-License-Identifier: GPL-3.0-or-later
// The user-to-gateway path: one registered station at a time talks to
// the local gateway.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "base/address.h"
#include "base/rtptime.h"
#include "log/counters.h"
#include "relay/streams.h"

// The active talker: the one station whose stream goes to the gateway.
struct talker_state {
	// Its address, compared by host alone; all zero (address_is_set
	// false): nobody talks.
	ip_address SAVED_ADDR;
	// Its idle timer, which the loop tests in every iteration.
	RTPTime starttimeRX;  // last packet accepted from the active talker
	RTPTime tNowRX;	      // time since starttimeRX
	// Its last stream, kept, ended or not, until its turn ends; none
	// while nobody talks. The repeater's streams on the air are
	// followed by the capture path (relay/capture.h).
	stream_ref remote_stream;
	// When its turn began: the header that made it the active talker.
	// A header of its own later in the turn does not restart it.
	RTPTime turn_start;
	// Bytes 12-14 of the last packet it had sent on to the gateway: the
	// stream ID and the sequence byte, from which the end packet of a
	// turn the talk limit ends follows on.
	unsigned char last_sent[3];
	// The station whose turn the talk limit ended, none (all zero) when
	// there is none, and its last packet since: its packets are dropped
	// until it has been silent for the idle release's 2 s, so it may
	// take a turn again only with a new stream.
	ip_address cut_off;
	RTPTime cut_off_last;
};
extern talker_state the_talker;

inline bool talker_active()
{
	return address_is_set(&the_talker.SAVED_ADDR);
}

// A 56-byte header or 27-byte voice packet from a station.
void process_user_packet(unsigned char *pkt, int recvlen, const ip_address *from);

// Ends the active talker's turn; nothing while nobody talks.
void idle_release();

// Ends the active talker's turn once it has lasted TALK_LIMIT seconds,
// a reload's lower limit too; the loop calls it in every iteration.
// Nothing without a limit or while nobody talks.
void talk_limit_tick();

// The whole seconds left of the active talker's turn, rounded up; -1
// without a limit or while nobody talks.
int talk_left();
