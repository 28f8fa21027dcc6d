// SPDX-License-Identifier: GPL-3.0-or-later
// A LINK host name that stops resolving, with two real servers
// (link_fixture.h): server 1 lists server 2 as kvz002.test, answered by
// a name server of the test's own on server 1's loopback, which the
// server sees through its own /etc/resolv.conf. A reload while that name
// server is silent keeps the link and the stream flowing; a start while
// the name does not resolve restores the remembered link, and the name
// is asked again until it resolves.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "../dns_responder.h"
#include "gw_frames.h"
#include "link_fixture.h"
#include "netns_fixture.h"
#include "wire/packets.h"

namespace {

class E2eLinkNames : public E2eTwoServers {
protected:
	int dns_fd = -1;
	std::unique_ptr<dns_responder> dns;

	void SetUp() override
	{
		set_up({{"198.19.0.1/24", "198.19.0.2/24"},
			{"198.19.0.1", "198.19.0.2"},
			{"198.19.0.2 KVZ002", "198.19.0.1 KVZ001"}});
		if (IsSkipped() || HasFatalFailure())
			return;
		dns_fd = udp_open(&env, srv[0].ns, "127.0.0.1", 53);
		ASSERT_GE(dns_fd, 0);
		dns = std::make_unique<dns_responder>(dns_fd);
		dns->set("kvz002.test", "198.19.0.2");
		cfg[0].resolv_conf = env.dir + "/resolv.conf";
		std::ofstream(cfg[0].resolv_conf) << "nameserver 127.0.0.1\n";
		cfg[0].link = "kvz002.test KVZ002";
		stop_server(0);
		restart_server(0);
		if (HasFatalFailure())
			return;
		ASSERT_EQ(log_count(srv[0].log, "--->[KVZ002,198.19.0.2]\n"), 1) << read_file(srv[0].log);
	}
	void TearDown() override
	{
		dns.reset();	// its thread ends before its socket is closed
		E2eTwoServers::TearDown();
	}
	void stop_server(int i)
	{
		e2e_server *s = &env.servers[index[i]];
		ASSERT_EQ(kill(s->pid, SIGTERM), 0);
		ASSERT_TRUE(server_ended(s, 2000));
	}
};

// The name server silent at a reload: the stream from the repeater goes
// on while the reload waits (its longest delay at a station is printed,
// for the measurements), and after 5 s the link is kept at its address.
// With the name server back, the next reload lists it as before.
TEST_F(E2eLinkNames, ReloadWhileTheNameServerIsSilentKeepsTheLink)
{
	link_both_ways("198.19.0.1", "198.19.0.2");
	if (HasFatalFailure())
		return;
	int station = station_at_server_1(2);
	ASSERT_GE(station, 0) << read_file(srv[0].log);

	dns->silent(true);
	const std::string reloaded = "Configuration reloaded from " + env.servers[index[0]].cfg + "\n";
	const std::string kept = "LINK KVZ002 kept at 198.19.0.2: its host did not resolve\n";
	ASSERT_EQ(kill(env.servers[index[0]].pid, SIGHUP), 0);
	ASSERT_TRUE(log_wait(srv[0].log, "Reloading configuration file " +
						 env.servers[index[0]].cfg + "\n", 2000));

	// 6 s of 20 ms voice frames from the repeater while the reload waits,
	// and what crossed the link to server 2's gateway meanwhile.
	const tx_header stream = {{0x61, 0x62}, "KVZ001 A", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "    "};
	const int voice_frames = 300;
	size_t crossed = 0;
	heard_stream h = stream_to_station(station, stream, voice_frames, [&](long, bool) {
		unsigned char buf[64];
		while (udp_recv(srv[1].gw_dsvt, buf, sizeof buf, 0) > 0)
			crossed++;
	});
	EXPECT_EQ(h.frames, voice_frames) << read_file(srv[0].log);
	printf("longest delay of a voice frame at the station while the reload waited: %ld ms\n",
	       h.max_delay);
	ASSERT_TRUE(log_wait(srv[0].log, reloaded, 1000)) << read_file(srv[0].log);
	EXPECT_EQ(log_count(srv[0].log, "Failed to resolve kvz002.test\n"), 1);
	EXPECT_EQ(log_count(srv[0].log, kept), 1);
	EXPECT_GE(dns->queries(), 1);

	dns->silent(false);
	ASSERT_EQ(kill(env.servers[index[0]].pid, SIGHUP), 0);
	ASSERT_TRUE(log_wait(srv[0].log, reloaded, 3000, 2)) << read_file(srv[0].log);
	EXPECT_EQ(log_count(srv[0].log, kept), 1);
	EXPECT_EQ(log_count(srv[0].log, "--->[KVZ002,198.19.0.2]\n"), 2);
	EXPECT_EQ(log_count(srv[0].log, "station KVZ002B 198.19.0.2 unlinked\n"), 0);
	// The stream crossed the link all the while: server 2 relayed it to
	// its gateway (the voice frames and their header); the rest of it.
	for (int i = 0; i < 20; i++) {
		size_t got = udp_collect_stream(srv[1].gw_dsvt, 300).size();
		crossed += got;
		if (got == 0)
			break;
	}
	EXPECT_EQ(crossed, size_t(voice_frames + 1)) << read_file(srv[1].log);
	expect_rewrites_both_ways(0x52, "198.19.0.1");
}

// A start while the name does not resolve (the network not up yet):
// the remembered link is made to the address it had and carries a
// stream; once the name resolves, the next attempt (every 60 s) says so.
TEST_F(E2eLinkNames, StartBeforeTheNameResolvesRestoresTheLink)
{
	link_both_ways("198.19.0.1", "198.19.0.2");
	if (HasFatalFailure())
		return;
	stop_server(0);
	dns->set("kvz002.test", "");
	restart_server(0);
	if (HasFatalFailure())
		return;
	EXPECT_EQ(log_count(srv[0].log, "Failed to resolve kvz002.test\n"), 1);
	EXPECT_EQ(log_count(srv[0].log, "LINK KVZ002 kept at 198.19.0.2: its host did not resolve\n"), 1)
		<< read_file(srv[0].log);
	ASSERT_TRUE(log_wait(srv[0].log, "new CALL=KVZ002,ip=198.19.0.2, users=1\n", 7000))
		<< read_file(srv[0].log);
	expect_rewrites_both_ways(0x53, "198.19.0.1");

	dns->set("kvz002.test", "198.19.0.2");
	ASSERT_TRUE(log_wait(srv[0].log, "LINK KVZ002: kvz002.test resolved to 198.19.0.2\n", 65000))
		<< read_file(srv[0].log);
	EXPECT_EQ(log_count(srv[0].log, "Looking up kvz002.test again for LINK KVZ002\n"), 1);
	EXPECT_EQ(log_count(srv[0].log, "station KVZ002B 198.19.0.2 unlinked\n"), 0);
}

}  // namespace
