// SPDX-License-Identifier: GPL-3.0-or-later
// IPv6 on the far host's direct link (more_links.h), for the IPv6 against
// IPv4 comparison of the fan-out benchmark: the server namespace's end of
// the link gets 2001:db8:17::1, the far host's end 2001:db8:17::2, and
// the far host the 1000 IPv6 station addresses of stations.h, which the
// server namespace reaches through 2001:db8:17::2, one neighbour entry as
// for the IPv4 stations on the same link. Every address without duplicate
// address detection, so that it is usable at once.
#pragma once

#include <cstdio>

#include "more_links.h"
#include "netns_world.h"
#include "stations.h"

constexpr const char *SERVER_SIDE_IP6 = "2001:db8:17::1";
constexpr const char *FAR_DIRECT_IP6 = "2001:db8:17::2";

inline sockaddr_in6 ipv6(const char *ip, int port)
{
	sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(port);
	inet_pton(AF_INET6, ip, &sin6.sin6_addr);
	return sin6;
}

// A non-blocking IPv6 UDP socket in namespace ns bound to at.
inline int udp6_in_ns(world *w, const char *ns, sockaddr_in6 at, int rcvbuf = 0)
{
	return udp_socket_in_ns(w, ns, (sockaddr *)&at, sizeof at, rcvbuf);
}

// After world_add_far_host: the interface names are the ones it gave
// the direct link's two ends.
inline bool world_add_far_ipv6(world *w)
{
	int pid = int(getpid());
	char s_end[16], f_direct[16], path[128];
	snprintf(s_end, sizeof s_end, "ofar%de", pid);
	snprintf(f_direct, sizeof f_direct, "ofar%dg", pid);
	snprintf(path, sizeof path, "%s/far_stations6.ip", w->dir);
	FILE *fp = fopen(path, "w");
	if (!fp)
		return false;
	for (int i = 0; i < MAX_STATIONS; i++) {
		char ip[INET6_ADDRSTRLEN];
		sockaddr_in6 a = station_addr6(i);
		inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
		fprintf(fp, "address add %s/128 dev %s nodad\n", ip, f_direct);
	}
	if (fclose(fp) != 0)
		return false;
	return run_cmd("ip -n %s addr add %s/64 dev %s nodad", w->server_ns, SERVER_SIDE_IP6,
		       s_end) &&
	       run_cmd("ip -n %s addr add %s/64 dev %s nodad", w->far_ns, FAR_DIRECT_IP6, f_direct) &&
	       run_cmd("ip -n %s -batch %s", w->far_ns, path) &&
	       run_cmd("ip -n %s route add %s/96 via %s", w->server_ns, FAR_STATIONS6,
		       FAR_DIRECT_IP6);
}
