// SPDX-License-Identifier: GPL-3.0-or-later
// The status tool on the real server's log: one server's life from its
// start through registrations, a local stream, a station's stream, a
// link and its unlink, a timeout, a burst of admissions that the log's
// rate limit holds back, a reload, a rotation and a stop. At each point the log as
// the server wrote it is fed to the status tool's reader, and what it
// derives is compared with what the test knows the server holds.
//
//   one namespace, LISTEN_IF=lo
//   gateway 127.0.0.2:20000 <-> repeater 127.0.0.3:20000
//   server 127.0.0.1:30001, stations 127.0.0.4 to 127.0.0.6 and 127.0.1.x
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "loopback_pair.h"
#include "wire/packets.h"
#include "status_log.h"
#include "status_replay.h"
#include "status_output.h"

namespace {

std::map<std::string, std::string> calls_by_ip(const StatusState &st)
{
	std::map<std::string, std::string> out;
	for (const auto &[ip, s] : st.stations)
		out[ip] = s.call;
	return out;
}

class E2eStatusLife : public E2eLoopbackPair {
protected:
	pid_t pid = -1;
	std::map<std::string, std::string> held;	// what the server holds: IP to callsign

	void SetUp() override
	{
		E2eTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		cfg.max_users = 100;
		start();
		if (HasFatalFailure())
			return;
		pid = srv->pid;
	}

	void register_station(const std::string &ip, const char *call)
	{
		keepalive(ip, call);
		char line[80];
		snprintf(line, sizeof line, "new CALL=%-6s,ip=%s, users=%d\n", call, ip.c_str(),
			 int(held.size()) + 1);
		ASSERT_TRUE(log_wait(log, line, 2000)) << read_file(log);
		held[ip] = call;
	}

	// A local transmission from the gateway to its repeater.
	void local_stream(const tx_header &h, bool with_end = true)
	{
		std::vector<std::vector<unsigned char>> frames = {gw_header_frame(h)};
		frames.push_back(gw_voice_frame(h.stream_id, 0x00));
		if (with_end)
			frames.push_back(gw_voice_frame(h.stream_id, 0x41));
		for (const auto &f : frames)
			ASSERT_TRUE(udp_send(gateway, "127.0.0.3", GW_FRAME_PORT, f.data(), f.size()));
	}

	// The state derived from the log so far: the stations the server
	// holds, the count, and the rest as the caller expects.
	void expect_stations(const StatusState &st)
	{
		EXPECT_EQ(calls_by_ip(st), held) << read_file(log);
		EXPECT_EQ(station_count(st), int(held.size()));
		EXPECT_FALSE(st.list_incomplete);
	}
};

TEST_F(E2eStatusLife, StatusFollowsTheServerFromStartToStop)
{
	// Registration.
	register_station("127.0.0.4", "DL1AAA");
	register_station("127.0.0.5", "DL2BBB");
	register_station("127.0.0.6", "DL3CCC");
	StatusState st = derive({log});
	expect_stations(st);
	EXPECT_TRUE(st.started);
	EXPECT_EQ(st.version, "v1.6");
	EXPECT_FALSE(st.link.up);
	EXPECT_EQ(st.talker_ip, "");

	// A local stream on the air, then ended.
	const tx_header local = {{0x12, 0x34}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DB1LOC  ", "ID51"};
	local_stream(local, false);
	ASSERT_TRUE(log_wait(log, "START capture: streamID=18,52, my=DB1LOC  , sfx=ID51, ur=CQCQCQ  , "
				  "rpt1=KVZ001 C, rpt2=KVZ001 G, 58 bytes\n", 2000)) << read_file(log);
	st = derive({log});
	ASSERT_FALSE(st.heard.empty());
	EXPECT_TRUE(st.heard[0].open);
	EXPECT_FALSE(st.heard[0].remote);
	std::vector<unsigned char> end = gw_voice_frame(local.stream_id, 0x41);
	ASSERT_TRUE(udp_send(gateway, "127.0.0.3", GW_FRAME_PORT, end.data(), end.size()));
	ASSERT_TRUE(log_wait(log, "END capture: streamID=18,52, 29 bytes\n", 2000)) << read_file(log);
	st = derive({log});
	EXPECT_FALSE(st.heard[0].open);
	EXPECT_TRUE(st.heard[0].end_seen);

	// A station's stream: it holds the turn until the idle release.
	const tx_header remote = {{0x0A, 0x0B}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DL1AAA  ", "    "};
	std::vector<unsigned char> header = user_header(remote);
	std::vector<unsigned char> voice = user_voice(remote.stream_id, 0x41);
	ASSERT_TRUE(udp_send(station["127.0.0.4"], "127.0.0.1", LISTEN_PORT, header.data(), header.size()));
	ASSERT_TRUE(udp_send(station["127.0.0.4"], "127.0.0.1", LISTEN_PORT, voice.data(), voice.size()));
	ASSERT_TRUE(log_wait(log, "END user: streamID=10,11, 27 bytes from IP=127.0.0.4\n", 2000))
		<< read_file(log);
	if (log_count(log, "End transmission from IP 127.0.0.4\n") == 0) {
		st = derive({log});
		EXPECT_EQ(st.talker_ip, "127.0.0.4");
		EXPECT_EQ(st.talker_call, "DL1AAA");
	}
	ASSERT_TRUE(log_wait(log, "End transmission from IP 127.0.0.4\n", 4000));
	st = derive({log});
	EXPECT_EQ(st.talker_ip, "");
	ASSERT_FALSE(st.heard.empty());
	EXPECT_TRUE(st.heard[0].remote);
	EXPECT_EQ(st.heard[0].station, "DL1AAA");

	// A link to the reflector of the link table (its address never
	// answers), and the unlink.
	local_stream({{0x21, 0x22}, "KVZ001 B", "KVZ001 G", "KVZ009AL", "DB1LOC  ", "    "});
	ASSERT_TRUE(log_wait(log, "trying to link from KVZ001B\n", 2000)) << read_file(log);
	st = derive({log});
	EXPECT_TRUE(st.link.up);
	EXPECT_EQ(st.link.reflector, "KVZ009");
	EXPECT_EQ(st.link.module, 'A');
	EXPECT_EQ(st.link.local_module, 'B');
	EXPECT_EQ(st.link.ip, "198.18.255.254");
	EXPECT_FALSE(st.link.answered);
	local_stream({{0x23, 0x24}, "KVZ001 B", "KVZ001 G", "KVZ009AU", "DB1LOC  ", "    "});
	ASSERT_TRUE(log_wait(log, "Could not find the connected station KVZ009 198.18.255.254 to unlink\n",
			     2000)) << read_file(log);
	st = derive({log});
	EXPECT_FALSE(st.link.up);
	expect_stations(st);

	// A timeout: DL3CCC falls silent, the others keep refreshing.
	long until = now_ms() + 40000;
	while (now_ms() < until && log_count(log, "call=DL3CCC timeout, removed 127.0.0.6, users=2\n") == 0) {
		keepalive("127.0.0.4", "DL1AAA");
		keepalive("127.0.0.5", "DL2BBB");
		usleep(500 * 1000);
	}
	ASSERT_EQ(log_count(log, "call=DL3CCC timeout, removed 127.0.0.6, users=2\n"), 1) << read_file(log);
	held.erase("127.0.0.6");
	expect_stations(derive({log}));

	// A burst of admissions beyond the log's allowance: the list lacks
	// some, the count is the server's, and the page says so.
	const int burst = 60;
	for (int i = 0; i < burst; i++) {
		std::string ip = "127.0.1." + std::to_string(i + 1);
		char call[8];
		snprintf(call, sizeof call, "D%05d", i);
		keepalive(ip, call);
		held[ip] = call;
	}
	until = now_ms() + 5000;
	while (now_ms() < until && read_file(log).find("similar lines suppressed (new CALL)") ==
					   std::string::npos)
		usleep(50 * 1000);
	st = derive({log});
	EXPECT_TRUE(st.list_incomplete) << read_file(log);
	EXPECT_EQ(station_count(st), int(held.size())) << read_file(log);
	EXPECT_LT(st.stations.size(), held.size());
	for (const auto &[ip, call] : calls_by_ip(st))
		EXPECT_EQ(held[ip], call) << ip;
	Origin o;
	EXPECT_NE(status_html(st, o).find("list incomplete"), std::string::npos);

	// A reload with nothing changed: the page says when, and the state
	// lines after it make the list whole again.
	ASSERT_EQ(0, kill(pid, SIGHUP));
	ASSERT_TRUE(log_wait(log, "State: end\n", 2000)) << read_file(log);
	st = derive({log});
	EXPECT_TRUE(st.reloaded_at.valid);
	expect_stations(st);

	// A rotation: the log moved aside, the server told. Read across both
	// files, as the watcher does, the state goes on; the server's state
	// lines make the new log whole by itself, the list complete again.
	std::string aside = log + ".1";
	ASSERT_EQ(0, rename(log.c_str(), aside.c_str()));
	ASSERT_EQ(0, kill(pid, SIGHUP));
	ASSERT_TRUE(log_wait(log, "Log reopened: earlier lines are in the file moved aside from " + log +
				  "\n", 2000));
	st = derive({aside, log});
	EXPECT_EQ(station_count(st), int(held.size()));
	ASSERT_TRUE(log_wait(log, "State: end\n", 2000)) << read_file(log);
	st = derive({log});
	expect_stations(st);
	EXPECT_TRUE(st.resumed);
	EXPECT_FALSE(st.started);

	// The stop: the server holds nothing any more.
	ASSERT_EQ(0, kill(pid, SIGTERM));
	ASSERT_TRUE(server_ended(&env.servers[0], 2000));
	ASSERT_EQ(log_count(log, "orvela_srv exiting\n"), 1);
	st = derive({aside, log});
	EXPECT_TRUE(st.stopped);
	EXPECT_FALSE(st.exited);
	EXPECT_TRUE(st.stations.empty());
	EXPECT_EQ(station_count(st), 0);
	EXPECT_FALSE(st.link.up);
	EXPECT_EQ(st.talker_ip, "");
	EXPECT_NE(status_text(st, o).find("Server:  v1.6 stopped at "), std::string::npos);
}

} // namespace
