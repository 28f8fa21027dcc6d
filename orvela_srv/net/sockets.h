// SPDX-License-Identifier: GPL-3.0-or-later
// The two sockets: the server's UDP socket and the capture socket.
#pragma once

#include <netinet/in.h>
#include <linux/if_packet.h>

#include "net/address.h"

extern int srv_sock;		// UDP on LISTEN_IP:LISTEN_PORT; every send leaves here
// AF_INET, or AF_INET6 for LISTEN_IP "::": then the socket serves IPv6
// and IPv4 stations alike, and the IPv4 gateway is reached through it.
extern int srv_family;
extern int raw_sock;		// packet socket on LISTEN_IF
extern sockaddr_in toDst4;	// the gateway, GW_IP:GW_PORT; always IPv4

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

// One datagram through srv_sock to a station, a reflector or the
// gateway; an IPv4 destination goes through an IPv6 socket v4-mapped.
// The result is not examined, as with every send of the server.
void srv_send(const void *data, int len, const ip_address *to);
