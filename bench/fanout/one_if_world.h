// What the one-interface and flood topologies add to the world of
// netns_world.h.
//
// One interface: the stations become addresses of the repeater
// namespace's veth end (198.18.1.1 to 198.18.4.250, see stations.h), so
// every datagram that the server sends them leaves through the captured
// interface, as on a box with one Ethernet port. The server namespace
// reaches them through the repeater end, 198.18.0.2: one neighbour
// entry, not a thousand.
//
// The flood host: a third namespace with two links. One goes into the
// repeater namespace (198.18.16.0/30), which forwards, so the flood
// reaches the server through the captured interface like traffic from
// any other host on that Ethernet; the other goes straight into the
// server namespace (198.18.17.0/30), an interface that is not captured.
// flood_through picks the path by the flood host's route to the
// server's 198.18.0.0/24.
#pragma once

#include <cstdio>

#include "netns_world.h"
#include "stations.h"

constexpr const char *FLOOD_HOST_IP = "198.18.16.2";	// towards the repeater namespace
constexpr const char *FLOOD_ROUTER_IP = "198.18.16.1";	// the repeater namespace's end
constexpr const char *FLOOD_DIRECT_IP = "198.18.17.2";	// towards the server namespace
constexpr const char *SERVER_SIDE_IP = "198.18.17.1";	// the server's uncaptured interface

inline bool world_add_link_stations(world *w)
{
	char path[128];
	snprintf(path, sizeof path, "%s/stations.ip", w->dir);
	FILE *fp = fopen(path, "w");
	if (!fp)
		return false;
	for (int i = 0; i < MAX_STATIONS; i++) {
		char ip[16];
		sockaddr_in a = station_addr(i, LINK_STATIONS);
		inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
		fprintf(fp, "address add %s/32 dev %s\n", ip, w->repeater_if);
	}
	fclose(fp);
	return run_cmd("ip -n %s -batch %s", w->repeater_ns, path) &&
	       run_cmd("ip -n %s route add 198.18.0.0/15 via %s", w->server_ns, REPEATER_VETH_IP);
}

inline bool world_add_flood_host(world *w)
{
	int pid = int(getpid());
	char r_end[16], f_end[16], s_end[16], f_direct[16];
	snprintf(w->flood_ns, sizeof w->flood_ns, "ofld%df", pid);
	snprintf(r_end, sizeof r_end, "ofld%dc", pid);
	snprintf(f_end, sizeof f_end, "ofld%dd", pid);
	snprintf(s_end, sizeof s_end, "ofld%de", pid);
	snprintf(f_direct, sizeof f_direct, "ofld%dg", pid);
	if (!run_cmd("ip netns add %s", w->flood_ns)) {
		w->flood_ns[0] = '\0';
		return false;
	}
	return run_cmd("ip -n %s link set lo up", w->flood_ns) &&
	       run_cmd("ip link add %s netns %s type veth peer name %s netns %s", r_end,
		       w->repeater_ns, f_end, w->flood_ns) &&
	       run_cmd("ip link add %s netns %s type veth peer name %s netns %s", s_end,
		       w->server_ns, f_direct, w->flood_ns) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->repeater_ns, FLOOD_ROUTER_IP, r_end) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->flood_ns, FLOOD_HOST_IP, f_end) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->server_ns, SERVER_SIDE_IP, s_end) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->flood_ns, FLOOD_DIRECT_IP, f_direct) &&
	       run_cmd("ip -n %s link set %s up", w->repeater_ns, r_end) &&
	       run_cmd("ip -n %s link set %s up", w->flood_ns, f_end) &&
	       run_cmd("ip -n %s link set %s up", w->server_ns, s_end) &&
	       run_cmd("ip -n %s link set %s up", w->flood_ns, f_direct) &&
	       run_cmd("ip netns exec %s sysctl -qw net.ipv4.ip_forward=1", w->repeater_ns);
}

// Sends the flood host's traffic for the server through the captured
// interface (by way of the repeater namespace) or around it.
inline bool flood_through(world *w, bool captured)
{
	return run_cmd("ip -n %s route replace 198.18.0.0/24 via %s", w->flood_ns,
		       captured ? FLOOD_ROUTER_IP : SERVER_SIDE_IP);
}
