// SPDX-License-Identifier: GPL-3.0-or-later
// The station addresses shared by the fan-out benchmark, its bare loop
// and the soak test: station i lives at net.0.(1 + i / 250).(1 + i % 250)
// on the server's port. On loopback (127.0.1.1 on) the stations share
// the server's namespace; on the captured link (198.18.1.1 to
// 198.18.4.250) they are addresses of the repeater namespace's veth
// end; behind a second link (198.19.1.1 to 198.19.4.250) addresses of a
// third host's (more_links.h).
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

constexpr int STATION_PORT = 30001;
constexpr int MAX_STATIONS = 1000;
constexpr uint32_t LOOPBACK_STATIONS = 0x7f000000;	// 127.0.0.0
constexpr uint32_t LINK_STATIONS = 0xc6120000;		// 198.18.0.0
constexpr uint32_t FAR_STATIONS = 0xc6130000;		// 198.19.0.0

inline sockaddr_in station_addr(int i, uint32_t net = LOOPBACK_STATIONS)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(STATION_PORT);
	sin.sin_addr.s_addr = htonl(net | ((1u + i / 250) << 8) | (1u + i % 250));
	return sin;
}
