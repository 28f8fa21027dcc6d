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

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "wire/packets.h"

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
	std::string link_if;		// server 1's end of the link between the two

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

	// Links both ways: server 1 (at ip1) from its module C to module B
	// of KVZ002, server 2 (at ip2) from its module A to module B of
	// KVZ001; then waits until each holds the other.
	void link_both_ways(const std::string &ip1, const std::string &ip2)
	{
		transmit(0, {{0x01, 0x01}, "KVZ001 C", "KVZ001 G", "KVZ002BL", "TEST1   ", "    "}, {});
		ASSERT_TRUE(log_wait(srv[0].log, "trying to link from KVZ001C\n", 2000));
		transmit(1, {{0x02, 0x02}, "KVZ002 A", "KVZ002 G", "KVZ001BL", "TEST2   ", "    "}, {});
		ASSERT_TRUE(log_wait(srv[1].log, "trying to link from KVZ002A\n", 2000));
		ASSERT_TRUE(log_wait(srv[0].log, "new CALL=KVZ002,ip=" + ip2 + ", users=1\n", 7000))
			<< read_file(srv[0].log);
		ASSERT_TRUE(log_wait(srv[1].log, "new CALL=KVZ001,ip=" + ip1 + ", users=1\n", 7000))
			<< read_file(srv[1].log);
	}

	// A station DL1ABC at 198.19.0.3, a second address on server 2's end
	// of the link, registered at server 1 (at 198.19.0.1) as station
	// number `users`; returns its socket.
	int station_at_server_1(int users)
	{
		if (!addr_add(srv[1].ns, veth_peer(link_if), "198.19.0.3/24"))
			return -1;
		int station = udp_open(&env, srv[1].ns, "198.19.0.3", LISTEN_PORT);
		if (station < 0 || !udp_send(station, "198.19.0.1", LISTEN_PORT, "DL1ABC", 7) ||
		    !log_wait(srv[0].log,
			      "new CALL=DL1ABC,ip=198.19.0.3, users=" + std::to_string(users) + "\n", 2000))
			return -1;
		return station;
	}

	// A stream from repeater 1 as the station hears it: its header,
	// then `frames` voice frames one each 20 ms, each timed from its
	// send to its arrival at station. every_round(ms since the start,
	// still sending) runs between the frames; at most 15 s in all.
	struct heard_stream {
		int frames = 0;		// voice frames heard
		long max_delay = 0;	// the longest of them, ms
	};
	heard_stream stream_to_station(int station, const tx_header &stream, int frames,
				       const std::function<void(long, bool)> &every_round)
	{
		heard_stream h;
		transmit(0, stream, {});
		std::vector<long> sent(static_cast<size_t>(frames), 0L);
		int next_sent = 0;
		long start = now_ms();
		while (h.frames < frames && now_ms() - start < 15000) {
			long now = now_ms();
			if (next_sent < frames && now >= start + 20L * next_sent) {
				std::vector<unsigned char> f = gw_voice_frame(stream.stream_id, next_sent % 21);
				if (!udp_send(srv[0].gateway, srv[0].rpt_ip, GW_FRAME_PORT, f.data(), f.size()))
					break;
				sent[size_t(next_sent++)] = now;
			}
			every_round(now - start, next_sent < frames);
			pollfd p = {station, POLLIN, 0};
			if (poll(&p, 1, 2) <= 0)
				continue;
			unsigned char buf[64];
			int n = udp_recv(station, buf, sizeof buf, 0);
			if (n != DSVT_VOICE_LEN || buf[DSVT_STREAM_ID] != stream.stream_id[0] ||
			    buf[DSVT_STREAM_ID + 1] != stream.stream_id[1])
				continue;
			h.max_delay = std::max(h.max_delay, now_ms() - sent[size_t(h.frames)]);
			h.frames++;
		}
		return h;
	}

	// Both header rewrites of server 1's link, each checked byte for
	// byte with its header check field: repeater 1's module C reaches
	// server 2's gateway as module A of KVZ002 (server 1's outbound,
	// server 2's inbound rewrite), and repeater 2's module A reaches
	// server 1's gateway as module C of KVZ001 (server 2's outbound,
	// server 1's inbound rewrite). ip1 is server 1's address.
	void expect_rewrites_both_ways(unsigned char id, const std::string &ip1)
	{
		const std::string turn_ends = "End transmission from IP " + ip1 + "\n";
		int turns = log_count(srv[1].log, turn_ends);
		const tx_header out = {{id, 0x01}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
		transmit(0, out, {0x00});
		tx_header want = out;
		want.rpt1 = "KVZ002 A";
		want.rpt2 = "KVZ002 G";
		std::vector<std::vector<unsigned char>> got = udp_collect_stream(srv[1].gw_dsvt, 500);
		ASSERT_EQ(got.size(), 2u) << read_file(srv[1].log);
		EXPECT_EQ(header_mismatch(got[0], want), "");
		// Server 1 holds server 2's turn until 2 s after its stream, and
		// meanwhile server 2 sends it nothing.
		ASSERT_TRUE(log_wait(srv[1].log, turn_ends, 3000, turns + 1)) << read_file(srv[1].log);

		const tx_header back = {{id, 0x02}, "KVZ002 A", "KVZ002 G", "CQCQCQ  ", "TEST2   ", "WXYZ"};
		transmit(1, back, {0x00});
		want = back;
		want.rpt1 = "KVZ001 C";
		want.rpt2 = "KVZ001 G";
		got = udp_collect_stream(srv[0].gw_dsvt, 500);
		ASSERT_EQ(got.size(), 2u) << read_file(srv[0].log);
		EXPECT_EQ(header_mismatch(got[0], want), "");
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
		link_if = veth_create(&env, srv[0].ns, net.cidr[0], srv[1].ns, net.cidr[1]);
		ASSERT_NE(link_if, "");
		state_dir = env.dir + "/state1";
		ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
		start_server(0, "KVZ001", net.listen_ip[0], net.link[0]);
		start_server(1, "KVZ002", net.listen_ip[1], net.link[1]);
	}
};
