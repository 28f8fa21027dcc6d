// SPDX-License-Identifier: GPL-3.0-or-later
// The server's UDP socket: opening it, reading batches of datagrams and
// sending one, from the address a station wrote to.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/address.h"

// The server socket's read: a batch of datagrams, in the order they
// came. Each is read into a buffer just longer than the longest valid
// packet (56 bytes) and its whole length is reported, so a longer one
// costs the kernel's work on it, never a copy, and is dropped by its
// length. A batch of 64 takes some 40 microseconds of small datagrams
// and a fraction of a millisecond of the longest ones, reassembled from
// fragments (bench/MEASUREMENTS.md); the loop reads one batch in each
// iteration, so a flood delays a capture frame by one batch at most.
// What keeps a full link from crowding out the stations' packets is the
// in-kernel filter srv_open attaches: only datagrams of the three
// lengths the loop takes are queued at all.
constexpr int DATAGRAM_BATCH = 64;
constexpr int DATAGRAM_ROOM = 64;  // bytes kept of each datagram
struct datagram {
	int len;	  // as sent; more than DATAGRAM_ROOM for a longer one
	ip_address from;  // its source, as the kernel gave it
	// The address of this host to answer it from: the one it was sent
	// to, or for a broadcast the interface's own (port 0; for a
	// link-local one its interface in the scope); no address when the
	// kernel gave none, and always none on a socket on one address.
	ip_address to;
	unsigned char data[DATAGRAM_ROOM];
};

// The server socket and what goes with it.
struct server_socket {
	int srv_sock = -1;  // UDP on LISTEN_IP:LISTEN_PORT; every send leaves here
	// AF_INET, or AF_INET6 for LISTEN_IP "::": then the socket serves
	// IPv6 and IPv4 stations alike, and the IPv4 gateway is reached
	// through it.
	int srv_family = AF_INET;
	// True when LISTEN_IP is 0.0.0.0 or "::": only then can the kernel
	// send from any of several addresses, so only then does a datagram
	// carry the address it was sent to, and an answer the address it
	// leaves from. A socket on one address sends from it anyway.
	bool srv_wildcard = false;
	sockaddr_in toDst4 = {};		  // the gateway, GW_IP:GW_PORT; always IPv4
	datagram datagrams[DATAGRAM_BATCH] = {};  // the last batch read
};
extern server_socket the_server_socket;

// At most DATAGRAM_BATCH datagrams from the server socket into
// datagrams; returns how many, 0 when none waits or the read failed.
int srv_read();

// Returns 0 on success, 1 on failure after logging the reason; attaches
// the server socket's in-kernel filter.
int srv_open();

// Fills toDst4 from GW_IP and GW_PORT: srv_open, and a reload that may
// have changed them.
void set_gateway_address();

// The control message that makes a datagram leave from the local address
// from (datagram.to): IP_PKTINFO for IPv4, IPV6_PKTINFO for IPv6. Written
// into room, which holds SOURCE_CONTROL_ROOM bytes; returns its length,
// 0 for no address or a socket on one address (the kernel chooses the
// source then, or sends from the socket's).
int source_control(const ip_address *from, void *room);

// Room for the control messages of one datagram, read or sent, aligned
// as the kernel wants them: an IPv4 datagram on the IPv6 socket comes
// with both kinds.
constexpr int SOURCE_CONTROL_ROOM = CMSG_SPACE(sizeof(in6_pktinfo)) +
				    CMSG_SPACE(sizeof(in_pktinfo));
struct alignas(cmsghdr) control_room {
	unsigned char room[SOURCE_CONTROL_ROOM];
};

// One datagram through srv_sock to a station, a reflector or the
// gateway; an IPv4 destination goes through an IPv6 socket v4-mapped;
// from a local address when from is one (else null).
// True when the kernel took it; false with errno set. Only the link
// request looks at it, to log nothing as sent that was not.
bool srv_send(const void *data, int len, const ip_address *to, const ip_address *from = nullptr);
