// SPDX-License-Identifier: GPL-3.0-or-later
// The capture path: overheard gateway frames to every registered station.
#pragma once

#include <cstdint>

#include "registry/users.h"
#include "relay/streams.h"

// One frame as read from the capture socket, Ethernet header first.
// pkttype is the packet type the kernel reported for it.
void process_capture(unsigned char *frame, int recvlen, int pkttype);

// Ends, with "END capture: ... no end frame, 1 s without frames", each
// local stream that has had no frame for more than a second and never
// sent its end frame. The loop calls it in every iteration.
void end_silent_streams();

// No local stream on the air; for tests.
void reset_local_streams();

// The newest of the repeater's streams on the air, or null.
const heard_stream *newest_local_stream();

// Sends the packet just converted (wire/packets.h) to the station.
void send_a_pkt_to_all(const a_user *user, void *);
