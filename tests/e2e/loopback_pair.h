// SPDX-License-Identifier: GPL-3.0-or-later
// One server with its gateway and repeater on the loopback of a single
// namespace, where the server captures:
//
//   one namespace, LISTEN_IF=lo
//   gateway 127.0.0.2:20000 <-> repeater 127.0.0.3:20000
//   server 127.0.0.1:30001
//
// A fixture sets what it needs in cfg and then calls start().
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "netns_fixture.h"

class E2eLoopbackPair : public E2eTest {
protected:
	std::string ns, log;
	server_cfg cfg;
	e2e_server *srv = nullptr;	// once started
	int gateway = -1;	// sends the gateway frames to the repeater
	int repeater = -1;	// the repeater's socket
	std::map<std::string, int> station;	// the stations' sockets, by IP

	// Makes the namespace, starts the server in it with cfg and opens
	// the gateway's and the repeater's sockets.
	void start()
	{
		ns = ns_create(&env);
		ASSERT_NE(ns, "");
		cfg.listen_if = "lo";
		int s = server_start(&env, ns, cfg);
		ASSERT_GE(s, 0);
		srv = &env.servers[s];
		log = srv->log;
		gateway = udp_open(&env, ns, "127.0.0.2", GW_FRAME_PORT);
		repeater = udp_open(&env, ns, "127.0.0.3", GW_FRAME_PORT);
		ASSERT_GE(gateway, 0);
		ASSERT_GE(repeater, 0);
	}

	// A keepalive of call from a station at ip on the namespace's
	// loopback, its socket opened at the first.
	void keepalive(const std::string &ip, const char *call)
	{
		if (!station.count(ip)) {
			int fd = udp_open(&env, ns, ip.c_str(), LISTEN_PORT);
			ASSERT_GE(fd, 0) << ip;
			station[ip] = fd;
		}
		char k[7] = {};
		snprintf(k, sizeof k, "%-6s", call);
		ASSERT_TRUE(udp_send(station[ip], "127.0.0.1", LISTEN_PORT, k, 7));
	}
};
