// SPDX-License-Identifier: GPL-3.0-or-later
// One server beside its repeater, each in a namespace of its own, the
// server capturing on its end of the veth link between them:
//
//   server namespace                       repeater namespace
//   gateway 198.18.1.1:20000  <-- veth -->  repeater 198.18.1.2:20000
//   server  127.0.0.1:30001, gateway DSVT port 127.0.0.1:40000
//
// SetUp makes the link and the three sockets; a fixture adds its own
// stations and settings to cfg and then calls start().
#pragma once

#include <string>

#include "netns_fixture.h"

class E2eRepeaterPair : public E2eTest {
protected:
	std::string srv_ns, rpt_ns;
	std::string capture_if;		// the server's end of the link, its LISTEN_IF
	server_cfg cfg;
	e2e_server *srv = nullptr;	// once started
	int gateway = -1;	// sends the gateway frames to the repeater
	int repeater = -1;	// the repeater's socket, which may send broadcasts
	int gw_dsvt = -1;	// the gateway's DSVT port

	void SetUp() override
	{
		E2eTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_TRUE(linked_pair(&env, "198.18.1.1/24", "198.18.1.2/24", &srv_ns, &rpt_ns,
					&capture_if));
		cfg.listen_if = capture_if;
		gateway = udp_open(&env, srv_ns, "198.18.1.1", GW_FRAME_PORT);
		repeater = udp_open(&env, rpt_ns, "198.18.1.2", GW_FRAME_PORT, true);
		gw_dsvt = udp_open(&env, srv_ns, "127.0.0.1", GW_PORT);
		ASSERT_GE(gateway, 0);
		ASSERT_GE(repeater, 0);
		ASSERT_GE(gw_dsvt, 0);
	}

	// Starts the server in its namespace with cfg; a state_dir is handed
	// to it as systemd hands it one.
	void start(const std::string &state_dir = "")
	{
		int s = server_start(&env, srv_ns, cfg, state_dir);
		ASSERT_GE(s, 0) << (env.servers.empty() ? "" : read_file(env.servers.back().log));
		srv = &env.servers[s];
	}
};
