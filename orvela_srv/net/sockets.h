// The two sockets: the server's UDP socket and the capture socket.
#pragma once

#include <netinet/in.h>
#include <linux/if_packet.h>

extern int srv_sock;		// UDP on LISTEN_IP:LISTEN_PORT; every send leaves here
extern int raw_sock;		// packet socket on LISTEN_IF
extern sockaddr_in toDst4;	// the gateway, GW_IP:GW_PORT

// Each returns 0 on success, 1 on failure after logging the reason.
int srv_open();
int raw_open();

// The dotted-quad text of an IPv4 address, at most 15 characters and a
// zero, into ip (16 bytes). Stations and links are keyed by this text.
void ip_text(in_addr addr, char ip[16]);
