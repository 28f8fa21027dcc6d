// SPDX-License-Identifier: GPL-3.0-or-later
// The bare loop: the least a relay must do, as the yardstick of the
// fan-out benchmark. It waits at most 20 ms on a packet socket, reads
// one frame, keeps gateway voice frames (UDP 20000 to 20000, 29 or 32
// bytes), turns each into a 27-byte packet and sends one copy to each
// station with one sendto per station.
//
//   bare_loop <interface> <stations> [<own address> <station net>]
//
// It sends from <own address> (127.0.0.1 unless given) on the server's
// port to the stations of stations.h on <station net> (127.0.0.0,
// 198.18.0.0 or 198.19.0.0, or the IPv6 stations' 2001:db8:4f1e:19c7:...).
// An own address of :: makes it an IPv6 socket that also takes IPv4, as
// the server's with LISTEN_IP ::, and sends to IPv4 stations through it.
//
// Its capture socket gets what the server's gets: the server's own
// in-kernel filter, attached before the bind, and the same 8 MiB receive
// buffer, so the two compare on equal terms.
//
// Prints "ready" once its sockets are open; runs until it is killed.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/capture_filter.h"
#include "stations.h"

// The station addresses, into to; returns the length of each, or 0.
static socklen_t station_addresses(const char *own, const char *net, int count,
				   sockaddr_storage *to)
{
	in_addr net4 = {htonl(LOOPBACK_STATIONS)};
	bool v6_socket = strchr(own, ':') != nullptr;
	if (strchr(net, ':')) {
		if (!v6_socket || strcmp(net, FAR_STATIONS6) != 0)
			return 0;
		for (int i = 0; i < count; i++)
			*(sockaddr_in6 *)&to[i] = station_addr6(i);
		return sizeof(sockaddr_in6);
	}
	if (!inet_aton(net, &net4))
		return 0;
	for (int i = 0; i < count; i++) {
		sockaddr_in sin = station_addr(i, ntohl(net4.s_addr));
		if (!v6_socket) {
			*(sockaddr_in *)&to[i] = sin;
			continue;
		}
		// An IPv4 station through an IPv6 socket: its v4-mapped address.
		sockaddr_in6 *sin6 = (sockaddr_in6 *)&to[i];
		*sin6 = {};
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = sin.sin_port;
		sin6->sin6_addr.s6_addr[10] = 0xff;
		sin6->sin6_addr.s6_addr[11] = 0xff;
		memcpy(&sin6->sin6_addr.s6_addr[12], &sin.sin_addr, 4);
	}
	return v6_socket ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The socket it sends from, on the server's port.
static int sending_socket(const char *own)
{
	sockaddr_storage self = {};
	socklen_t len;
	int family = strchr(own, ':') ? AF_INET6 : AF_INET;
	if (family == AF_INET6) {
		sockaddr_in6 *sin6 = (sockaddr_in6 *)&self;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons(STATION_PORT);
		if (inet_pton(AF_INET6, own, &sin6->sin6_addr) != 1)
			return -1;
		len = sizeof(*sin6);
	} else {
		sockaddr_in *sin = (sockaddr_in *)&self;
		sin->sin_family = AF_INET;
		sin->sin_port = htons(STATION_PORT);
		if (!inet_aton(own, &sin->sin_addr))
			return -1;
		len = sizeof(*sin);
	}
	int out = socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	int off = 0;
	if (out >= 0 && family == AF_INET6)
		setsockopt(out, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
	if (out >= 0 && bind(out, (sockaddr *)&self, len) != 0) {
		close(out);
		return -1;
	}
	return out;
}

int main(int argc, char **argv)
{
	if (argc != 3 && argc != 5)
		return 2;
	int count = atoi(argv[2]);
	const char *own = argc == 5 ? argv[3] : "127.0.0.1";
	const char *net = argc == 5 ? argv[4] : "127.0.0.0";
	static sockaddr_storage to[MAX_STATIONS];
	if (count < 0 || count > MAX_STATIONS)
		return 2;
	socklen_t to_len = station_addresses(own, net, count, to);
	if (to_len == 0)
		return 2;

	int raw = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_IP));
	sock_filter prog[CAPTURE_FILTER_MAX];
	// The benchmark captures on a veth end, never on a loopback interface.
	sock_fprog fprog = {(unsigned short)capture_filter(false, prog), prog};
	sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(ETH_P_ALL);
	sll.sll_ifindex = if_nametoindex(argv[1]);
	if (raw < 0 || sll.sll_ifindex == 0 ||
	    setsockopt(raw, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0 ||
	    bind(raw, (sockaddr *)&sll, sizeof sll) != 0) {
		perror("packet socket");
		return 1;
	}
	int size = 8 << 20;
	setsockopt(raw, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	int out = sending_socket(own);
	if (out < 0) {
		perror("udp socket");
		return 1;
	}
	printf("ready\n");
	fflush(stdout);

	unsigned char frame[8192];
	unsigned char pkt[27] = {'D', 'S', 'V', 'T', 0x20, 0, 0xF1, 8, 0x20, 0, 1, 2};
	for (;;) {
		struct pollfd p = {raw, POLLIN, 0};
		poll(&p, 1, 20);
		socklen_t len = sizeof sll;
		int n = recvfrom(raw, frame, sizeof frame, 0, (sockaddr *)&sll, &len);
		if (n < 14 + 20 + 8 + 29 || (sll.sll_pkttype != PACKET_HOST &&
					     sll.sll_pkttype != PACKET_OUTGOING))
			continue;
		if (frame[12] != 8 || frame[13] != 0 || frame[23] != 17)
			continue;
		int udp = 14 + 4 * (frame[14] & 15);
		int payload = ((frame[16] << 8) | frame[17]) - 4 * (frame[14] & 15) - 8;
		if (((frame[udp] << 8) | frame[udp + 1]) != 20000 ||
		    ((frame[udp + 2] << 8) | frame[udp + 3]) != 20000 ||
		    (payload != 29 && payload != 32) || n < udp + 8 + payload)
			continue;
		const unsigned char *f = frame + udp + 8;
		memcpy(pkt + 12, f + 14, 3);	// stream id and sequence
		memcpy(pkt + 15, f + 17, 9);	// voice
		memcpy(pkt + 24, "\x70\x4f\x93", 3);
		for (int i = 0; i < count; i++)
			sendto(out, pkt, sizeof pkt, 0, (sockaddr *)&to[i], to_len);
	}
}
