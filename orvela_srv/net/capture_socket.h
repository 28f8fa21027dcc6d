// SPDX-License-Identifier: GPL-3.0-or-later
// The capture socket: the packet socket on LISTEN_IF that sees the
// repeater's frames, its reads, and its watch over a removed interface.
#pragma once

#include <linux/if_packet.h>

// The capture socket's read: one frame, Ethernet header first, and its
// link-layer source with the packet type.
constexpr int READ_BUFFER_SIZE = 8192;

// The capture socket and what goes with it.
struct capture_socket {
	int raw_sock = -1;  // packet socket on LISTEN_IF
	unsigned char readBuffer[READ_BUFFER_SIZE] = {};
	sockaddr_ll sll = {};
	// Set while the capture is lost: its interface was removed, and
	// raw_check tries to open it again.
	bool raw_lost = false;
	// The error of the last failed capture read, for the line that says
	// the capture was lost.
	int raw_error = 0;
};
extern capture_socket the_capture_socket;

// One frame from the capture socket into readBuffer and sll: its
// length, or -1 with errno set.
int raw_read();

// Returns 0 on success, 1 on failure after logging the reason; attaches
// the capture filter. Quiet, it logs nothing (the retries of raw_check).
int raw_open(bool quiet = false);

// Closes the capture socket, if open; returns 1, for raw_open's failures.
int raw_close();

// Watches over the capture, at every heartbeat pass and after a capture
// read failed with err (0 when there was no read): a capture socket
// whose interface was removed is closed, with "Capture on %s lost" in
// the log; while it is lost, each call tries raw_open again, quietly,
// and logs "Capture on %s resumed" once it succeeds.
void raw_check(int err);

// Claims LISTEN_IF for this server, once at start after raw_open: two
// servers that capture on one interface would each take the other's
// repeater frames for their own, and nothing in a frame tells whose
// repeater sent it. Returns 0 when the claim is made, 1 after logging
// why not: "Another orvela_srv captures on %s: ..." when another server
// of this network namespace holds it.
int capture_claim();
