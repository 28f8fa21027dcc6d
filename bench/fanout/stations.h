// SPDX-License-Identifier: GPL-3.0-or-later
// The station addresses shared by the fan-out benchmark, its bare loop
// and the soak test: station i lives at net.0.(1 + i / 250).(1 + i % 250)
// on the server's port. On loopback (127.0.1.1 on) the stations share
// the server's namespace; on the captured link (198.18.1.1 to
// 198.18.4.250) they are addresses of the repeater namespace's veth
// end; behind a second link (198.19.1.1 to 198.19.4.250) addresses of a
// third host's (more_links.h). IPv6 stations live behind that second
// link too (ipv6_world.h), station i at
// 2001:db8:4f1e:19c7:a5e1:7c3b:e2XX:e2YY with XX = 1 + i / 250 and
// YY = 1 + i % 250 in hex: texts of 38 characters that share their
// first 31, so that the tables compare long texts.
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

constexpr const char *FAR_STATIONS6 = "2001:db8:4f1e:19c7:a5e1:7c3b::";

inline sockaddr_in6 station_addr6(int i)
{
	sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(STATION_PORT);
	inet_pton(AF_INET6, FAR_STATIONS6, &sin6.sin6_addr);
	sin6.sin6_addr.s6_addr[12] = 0xe2;
	sin6.sin6_addr.s6_addr[13] = (unsigned char)(1 + i / 250);
	sin6.sin6_addr.s6_addr[14] = 0xe2;
	sin6.sin6_addr.s6_addr[15] = (unsigned char)(1 + i % 250);
	return sin6;
}
