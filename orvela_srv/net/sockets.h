// SPDX-License-Identifier: GPL-3.0-or-later
// The two sockets: the server's UDP socket and the capture socket.
#pragma once

#include <netinet/in.h>
#include <linux/if_packet.h>

extern int srv_sock;		// UDP on LISTEN_IP:LISTEN_PORT; every send leaves here
extern int raw_sock;		// packet socket on LISTEN_IF
extern sockaddr_in toDst4;	// the gateway, GW_IP:GW_PORT

// Each returns 0 on success, 1 on failure after logging the reason.
// raw_open also attaches the in-kernel capture filter; quiet, it logs
// nothing (the retries of raw_check).
int srv_open();
int raw_open(bool quiet = false);

// Fills toDst4 from GW_IP and GW_PORT: srv_open, and a reload that may
// have changed them.
void set_gateway_address();

// Closes the capture socket, if open; returns 1, for raw_open's failures.
int raw_close();

// Watches over the capture, at every heartbeat pass and after a capture
// read failed with err (0 when there was no read): a capture socket
// whose interface was removed is closed, with "Capture on %s lost" in
// the log; while it is lost, each call tries raw_open again, quietly,
// and logs "Capture on %s resumed" once it succeeds.
void raw_check(int err);

// The dotted-quad text of an IPv4 address, at most 15 characters and a
// zero, into ip (16 bytes). Stations and links are keyed by this text.
void ip_text(in_addr addr, char ip[16]);
