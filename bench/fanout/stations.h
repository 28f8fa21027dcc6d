// The station addresses shared by the fan-out benchmark and its bare
// loop: station i lives at 127.0.(1 + i / 250).(1 + i % 250), every one
// on the server's port, in the server's namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

constexpr int STATION_PORT = 30001;
constexpr int MAX_STATIONS = 1000;

inline sockaddr_in station_addr(int i)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(STATION_PORT);
	sin.sin_addr.s_addr = htonl((127u << 24) | ((1u + i / 250) << 8) | (1u + i % 250));
	return sin;
}
