// SPDX-License-Identifier: GPL-3.0-or-later
// What the one-interface, second-link and flood topologies add to the
// world of netns_world.h.
//
// One interface: the stations become addresses of the repeater
// namespace's veth end (198.18.1.1 to 198.18.4.250, see stations.h), so
// every datagram that the server sends them leaves through the captured
// interface, as on a box with one Ethernet port. The server namespace
// reaches them through the repeater end, 198.18.0.2: one neighbour
// entry, not a thousand.
//
// The far host: a third namespace with two links. One goes straight
// into the server namespace (198.18.17.0/30), an interface that is not
// captured: behind it live the stations of the second-link topology
// (198.19.1.1 to 198.19.4.250), the same veth path as the one-interface
// stations but around the capture socket. The other goes into the
// repeater namespace (198.18.16.0/30), which forwards, so that a flood
// from the far host reaches the server through the captured interface
// like traffic from any other host on that Ethernet. far_route_via
// picks the flood's path by the far host's route to the server's
// 198.18.0.0/24.
#pragma once

#include <cstdio>

#include "netns_world.h"
#include "stations.h"

constexpr const char *FAR_LAN_IP = "198.18.16.2";	// towards the repeater namespace
constexpr const char *FAR_ROUTER_IP = "198.18.16.1";	// the repeater namespace's end
constexpr const char *FAR_DIRECT_IP = "198.18.17.2";	// towards the server namespace
constexpr const char *SERVER_SIDE_IP = "198.18.17.1";	// the server's uncaptured interface

// Writes the 1000 station addresses of net for `ip -batch` into path.
inline bool write_station_addresses(const char *path, uint32_t net, const char *dev)
{
	FILE *fp = fopen(path, "w");
	if (!fp)
		return false;
	for (int i = 0; i < MAX_STATIONS; i++) {
		char ip[16];
		sockaddr_in a = station_addr(i, net);
		inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
		fprintf(fp, "address add %s/32 dev %s\n", ip, dev);
	}
	return fclose(fp) == 0;
}

inline bool world_add_link_stations(world *w)
{
	char path[128];
	snprintf(path, sizeof path, "%s/link_stations.ip", w->dir);
	return write_station_addresses(path, LINK_STATIONS, w->repeater_if) &&
	       run_cmd("ip -n %s -batch %s", w->repeater_ns, path) &&
	       run_cmd("ip -n %s route add 198.18.0.0/16 via %s", w->server_ns, REPEATER_VETH_IP);
}

inline bool world_add_far_host(world *w)
{
	int pid = int(getpid());
	char r_end[16], f_lan[16], s_end[16], f_direct[16], path[128];
	snprintf(w->far_ns, sizeof w->far_ns, "ofar%df", pid);
	snprintf(r_end, sizeof r_end, "ofar%dc", pid);
	snprintf(f_lan, sizeof f_lan, "ofar%dd", pid);
	snprintf(s_end, sizeof s_end, "ofar%de", pid);
	snprintf(f_direct, sizeof f_direct, "ofar%dg", pid);
	snprintf(path, sizeof path, "%s/far_stations.ip", w->dir);
	if (!run_cmd("ip netns add %s", w->far_ns)) {
		w->far_ns[0] = '\0';
		return false;
	}
	return run_cmd("ip -n %s link set lo up", w->far_ns) &&
	       run_cmd("ip link add %s netns %s type veth peer name %s netns %s", r_end,
		       w->repeater_ns, f_lan, w->far_ns) &&
	       run_cmd("ip link add %s netns %s type veth peer name %s netns %s", s_end,
		       w->server_ns, f_direct, w->far_ns) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->repeater_ns, FAR_ROUTER_IP, r_end) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->far_ns, FAR_LAN_IP, f_lan) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->server_ns, SERVER_SIDE_IP, s_end) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->far_ns, FAR_DIRECT_IP, f_direct) &&
	       run_cmd("ip -n %s link set %s up", w->repeater_ns, r_end) &&
	       run_cmd("ip -n %s link set %s up", w->far_ns, f_lan) &&
	       run_cmd("ip -n %s link set %s up", w->server_ns, s_end) &&
	       run_cmd("ip -n %s link set %s up", w->far_ns, f_direct) &&
	       run_cmd("ip netns exec %s sysctl -qw net.ipv4.ip_forward=1", w->repeater_ns) &&
	       write_station_addresses(path, FAR_STATIONS, f_direct) &&
	       run_cmd("ip -n %s -batch %s", w->far_ns, path) &&
	       run_cmd("ip -n %s route add 198.19.0.0/16 via %s", w->server_ns, FAR_DIRECT_IP);
}

// Sends the far host's traffic for the server through the captured
// interface (by way of the repeater namespace) or around it.
inline bool far_route_via(world *w, bool captured)
{
	return run_cmd("ip -n %s route replace 198.18.0.0/24 via %s", w->far_ns,
		       captured ? FAR_ROUTER_IP : SERVER_SIDE_IP);
}
