// SPDX-License-Identifier: GPL-3.0-or-later
// Two real servers, KVZ001 and KVZ002, each beside its own repeater and
// gateway, and a link between the two servers whose addresses a test
// chooses (IPv4 or IPv6):
//
//   repeater 1 198.18.1.2 --veth-- 198.18.1.1 server 1 (KVZ001) cidr[0]
//                                                        |  veth
//   repeater 2 198.18.2.2 --veth-- 198.18.2.1 server 2 (KVZ002) cidr[1]
//
// Each server lists the other in its link table and has its gateway's
// DSVT port at 127.0.0.1:40000; server 1 keeps its link in state_dir.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gw_frames.h"
#include "netns_fixture.h"

class E2eTwoServers : public E2eTest {
protected:
	struct side {
		std::string ns, log;
		int gateway = -1;	// gateway frames, port 20000
		int gw_dsvt = -1;	// the gateway's DSVT port
		const char *rpt_ip;	// where the gateway sends its frames
	};
	side srv[2];
	std::string capture_if[2];	// each server's end of its repeater link

	server_cfg cfg[2];
	int index[2] = {-1, -1};	// into env.servers
	std::string state_dir;		// server 1 keeps its link here

	// The link between the servers: the address of each end, each
	// server's LISTEN_IP and its LINK entry for the other.
	struct link_net {
		const char *cidr[2];
		const char *listen_ip[2];
		const char *link[2];
	};

	void start_server(int i, const char *owner, const char *listen_ip, const char *link)
	{
		cfg[i].owner = owner;
		cfg[i].listen_ip = listen_ip;
		cfg[i].link = link;
		cfg[i].listen_if = capture_if[i];
		restart_server(i);
	}
	void restart_server(int i)
	{
		int n = server_start(&env, srv[i].ns, cfg[i], i == 0 ? state_dir : "");
		ASSERT_GE(n, 0) << read_file(env.servers.back().log);
		srv[i].log = env.servers[n].log;
		index[i] = n;
	}

	// Sends one transmission from server i's gateway to its repeater.
	void transmit(int i, const tx_header &h, const std::vector<unsigned char> &seqs = {})
	{
		std::vector<unsigned char> f = gw_header_frame(h);
		ASSERT_TRUE(udp_send(srv[i].gateway, srv[i].rpt_ip, GW_FRAME_PORT, f.data(), f.size()));
		for (unsigned char seq : seqs) {
			f = gw_voice_frame(h.stream_id, seq);
			ASSERT_TRUE(udp_send(srv[i].gateway, srv[i].rpt_ip, GW_FRAME_PORT, f.data(),
					     f.size()));
		}
	}

	void set_up(const link_net &net)
	{
		E2eTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		for (int i = 0; i < 2; i++) {
			side &s = srv[i];
			s.ns = ns_create(&env);
			std::string rpt_ns = ns_create(&env);
			ASSERT_NE(s.ns, "");
			ASSERT_NE(rpt_ns, "");
			std::string n = "198.18." + std::to_string(i + 1) + ".";
			capture_if[i] = veth_create(&env, s.ns, n + "1/24", rpt_ns, n + "2/24");
			ASSERT_NE(capture_if[i], "");
			s.rpt_ip = i == 0 ? "198.18.1.2" : "198.18.2.2";
			s.gateway = udp_open(&env, s.ns, (n + "1").c_str(), GW_FRAME_PORT);
			ASSERT_GE(udp_open(&env, rpt_ns, s.rpt_ip, GW_FRAME_PORT), 0);
			s.gw_dsvt = udp_open(&env, s.ns, "127.0.0.1", GW_PORT);
			ASSERT_GE(s.gateway, 0);
			ASSERT_GE(s.gw_dsvt, 0);
		}
		ASSERT_NE(veth_create(&env, srv[0].ns, net.cidr[0], srv[1].ns, net.cidr[1]), "");
		state_dir = env.dir + "/state1";
		ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
		start_server(0, "KVZ001", net.listen_ip[0], net.link[0]);
		start_server(1, "KVZ002", net.listen_ip[1], net.link[1]);
	}
};
