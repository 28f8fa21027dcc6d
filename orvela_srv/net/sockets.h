// SPDX-License-Identifier: GPL-3.0-or-later
// The two sockets: the server's UDP socket and the capture socket.
#pragma once

#include <netinet/in.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

extern int srv_sock;		// UDP on LISTEN_IP:LISTEN_PORT; every send leaves here
extern int raw_sock;		// packet socket on LISTEN_IF
extern sockaddr_in toDst4;	// the gateway, GW_IP:GW_PORT

// The capture socket's read: one frame, Ethernet header first, and its
// link-layer source with the packet type.
constexpr int READ_BUFFER_SIZE = 8192;
extern unsigned char readBuffer[READ_BUFFER_SIZE];
extern sockaddr_ll sll;

// The server socket's read: a batch of datagrams, in the order they
// came. Each is read into a buffer just longer than the longest valid
// packet (56 bytes) and its whole length is reported, so a longer one
// costs the kernel's work on it, never a copy, and is dropped by its
// length. A batch of 64 takes a few tens of microseconds of small
// datagrams and well under a millisecond of the longest ones
// (bench/MEASUREMENTS.md), so the loop, which reads one batch in each
// iteration, keeps up with a full link and still takes each capture
// frame within a millisecond.
constexpr int DATAGRAM_BATCH = 64;
constexpr int DATAGRAM_ROOM = 64;	// bytes kept of each datagram
struct datagram {
	int len;		// as sent; more than DATAGRAM_ROOM for a longer one
	sockaddr_storage from;	// its source
	unsigned char data[DATAGRAM_ROOM];
};
extern datagram datagrams[DATAGRAM_BATCH];

// One frame from the capture socket into readBuffer and sll: its
// length, or -1 with errno set.
int raw_read();
// At most DATAGRAM_BATCH datagrams from the server socket into
// datagrams; returns how many, 0 when none waits or the read failed.
int srv_read();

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
