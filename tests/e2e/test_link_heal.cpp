// SPDX-License-Identifier: GPL-3.0-or-later
// A link that never breaks for the wrong reason, with two real servers
// (link_fixture.h): an outage longer than the timeout heals by itself,
// link and unlink commands in a fast alternation on a slow card cost the
// stream nothing, a host with a second address links and answers from
// the address contacted, a reload that changes LISTEN_IP keeps a running
// IPv6 link, and a link-local entry without its interface is refused.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "gw_frames.h"
#include "link_fixture.h"
#include "netns_fixture.h"
#include "wire/packets.h"

namespace {

class E2eLinkHeal : public E2eTwoServers {
protected:
	void SetUp() override
	{
		set_up({{"198.19.0.1/24", "198.19.0.2/24"},
			{"198.19.0.1", "198.19.0.2"},
			{"198.19.0.2 KVZ002", "198.19.0.1 KVZ001"}});
	}
};

// The path between the two servers cut for 40 s: each removes the other
// by timeout, says it waits, asks again every 30 s, and the link carries
// a stream again within 35 s of the path's return, with no command.
TEST_F(E2eLinkHeal, OutageLongerThanTheTimeoutHeals)
{
	link_both_ways("198.19.0.1", "198.19.0.2");
	if (HasFatalFailure())
		return;
	long cut_at = now_ms();
	ASSERT_TRUE(run_quiet({"ip", "-n", srv[0].ns, "link", "set", link_if, "down"}));
	ASSERT_TRUE(log_wait(srv[0].log, "call=KVZ002 timeout, removed 198.19.0.2, users=0\n", 35000))
		<< read_file(srv[0].log);
	ASSERT_TRUE(log_wait(srv[0].log,
			     "Reflector KVZ002B 198.19.0.2 silent, waiting for the reflector\n", 3000))
		<< read_file(srv[0].log);
	// The rest of the 40 s.
	usleep(useconds_t(std::max(0L, 40000 - (now_ms() - cut_at))) * 1000);
	ASSERT_TRUE(run_quiet({"ip", "-n", srv[0].ns, "link", "set", link_if, "up"}));
	ASSERT_TRUE(run_quiet({"ip", "-n", srv[1].ns, "link", "set", veth_peer(link_if), "up"}));

	ASSERT_TRUE(log_wait(srv[0].log, "new CALL=KVZ002,ip=198.19.0.2, users=1\n", 35000, 2))
		<< read_file(srv[0].log);
	ASSERT_TRUE(log_wait(srv[1].log, "new CALL=KVZ001,ip=198.19.0.1, users=1\n", 5000, 2))
		<< read_file(srv[1].log);
	EXPECT_TRUE(log_wait(srv[0].log, "Reflector KVZ002B 198.19.0.2 back\n", 2000))
		<< read_file(srv[0].log);
	expect_rewrites_both_ways(0x51, "198.19.0.1");
	EXPECT_EQ(log_count(srv[0].log, "station KVZ002B 198.19.0.2 unlinked\n"), 0);
}

// Link and unlink headers at 20 pairs a second for 10 s, on a card whose
// every fsync takes 20 ms, while the repeater streams to a station: no
// voice packet reaches the station more than 50 ms after its frame was
// sent, and the link file holds the last state.
TEST_F(E2eLinkHeal, FlappingOnASlowCardCostsTheStreamNothing)
{
	// Server 1 again, with the slow card.
	e2e_server *one = &env.servers[index[0]];
	ASSERT_EQ(kill(one->pid, SIGTERM), 0);
	ASSERT_TRUE(server_ended(one, 2000));
	setenv("LD_PRELOAD", ORVELA_SLOW_FSYNC, 1);
	restart_server(0);
	unsetenv("LD_PRELOAD");
	if (HasFatalFailure())
		return;

	int station = station_at_server_1(1);
	ASSERT_GE(station, 0) << read_file(srv[0].log);

	const tx_header stream = {{0x61, 0x62}, "KVZ001 A", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "    "};
	const int voice_frames = 500;	// 10 s of 20 ms frames
	int commands = 0;
	heard_stream h = stream_to_station(station, stream, voice_frames, [&](long ms, bool sending) {
		if (sending && ms >= 25L * commands) {
			unsigned char id = (unsigned char)(commands % 200 + 1);
			transmit(0, {{0x70, id}, "KVZ001 C", "KVZ001 G",
				     commands % 2 ? "KVZ002BU" : "KVZ002BL", "TEST1   ", "    "});
			commands++;
		}
	});
	EXPECT_EQ(h.frames, voice_frames) << read_file(srv[0].log);
	EXPECT_LT(h.max_delay, 50) << "a voice packet waited behind the link file";
	EXPECT_GE(commands, 390);
	// The last command was an unlink, or a link: the file follows within
	// the second.
	usleep(1500 * 1000);
	bool linked = commands % 2 == 1;
	EXPECT_EQ(read_file(state_dir + "/link"), linked ? "KVZ002 B 198.19.0.2 C\n" : "")
		<< read_file(srv[0].log);
}

// Server 1 on LISTEN_IP 0.0.0.0 with a second address, 198.19.0.11,
// under which server 2 lists it. Server 1 links first; server 2's
// request then reaches it at that address, server 1 answers from it,
// and the link carries a stream both ways. A station that sends to the
// second address is answered from it. (Linked the other way round,
// server 1's own request leaves from its first address, which server 2
// does not know: LINK_SOURCE=198.19.0.11 is what makes that work.)
TEST_F(E2eLinkHeal, SecondIpv4AddressOnEveryAddressSocket)
{
	ASSERT_TRUE(addr_add(srv[0].ns, link_if, "198.19.0.11/24"));
	e2e_server *one = &env.servers[index[0]];
	ASSERT_EQ(kill(one->pid, SIGTERM), 0);
	ASSERT_TRUE(server_ended(one, 2000));
	cfg[0].listen_ip = "0.0.0.0";
	restart_server(0);
	cfg[1].link = "198.19.0.11 KVZ001";
	ASSERT_TRUE(server_reload(&env.servers[index[1]], cfg[1])) << read_file(srv[1].log);
	if (HasFatalFailure())
		return;

	transmit(0, {{0x01, 0x01}, "KVZ001 C", "KVZ001 G", "KVZ002BL", "TEST1   ", "    "}, {});
	ASSERT_TRUE(log_wait(srv[0].log, "trying to link from KVZ001C\n", 2000));
	transmit(1, {{0x02, 0x02}, "KVZ002 A", "KVZ002 G", "KVZ001BL", "TEST2   ", "    "}, {});
	ASSERT_TRUE(log_wait(srv[1].log, "sending link command to KVZ001B 198.19.0.11\n", 2000));
	ASSERT_TRUE(log_wait(srv[0].log, "new CALL=KVZ002,ip=198.19.0.2, users=1\n", 7000))
		<< read_file(srv[0].log);
	ASSERT_TRUE(log_wait(srv[1].log, "new CALL=KVZ001,ip=198.19.0.11, users=1\n", 7000))
		<< read_file(srv[1].log);
	expect_rewrites_both_ways(0x81, "198.19.0.11");

	ASSERT_TRUE(addr_add(srv[1].ns, veth_peer(link_if), "198.19.0.3/24"));
	int station = udp_open(&env, srv[1].ns, "198.19.0.3", LISTEN_PORT);
	ASSERT_GE(station, 0);
	ASSERT_TRUE(udp_send(station, "198.19.0.11", LISTEN_PORT, "DL1ABC", 7));
	unsigned char buf[64];
	sockaddr_in from = {};
	ASSERT_EQ(udp_recv(station, buf, sizeof buf, 7000, &from), 7) << read_file(srv[0].log);
	EXPECT_EQ(from.sin_addr.s_addr, inet_addr("198.19.0.11"));
}

class E2eLinkHealIpv6 : public E2eTwoServers {
protected:
	void SetUp() override
	{
		set_up({{"2001:db8:19::1/64", "2001:db8:19::2/64"},
			{"::", "::"},
			{"2001:db8:19::2 KVZ002", "2001:db8:19::1 KVZ001"}});
	}
};

// Server 2 holds a second IPv6 address, 2001:db8:19::22, which it does
// not prefer as a source, and server 1 lists it under that one; server 2
// names it in LINK_SOURCE. Both link at once and carry a stream both
// ways: server 2's link request leaves from the listed address, and every
// answer of either server from the address the other sent to.
TEST_F(E2eLinkHealIpv6, SecondAddressNamedInLinkSource)
{
	ASSERT_TRUE(addr_add(srv[1].ns, veth_peer(link_if), "2001:db8:19::22/64"));
	cfg[0].link = "2001:db8:19::22 KVZ002";
	ASSERT_TRUE(server_reload(&env.servers[index[0]], cfg[0])) << read_file(srv[0].log);
	cfg[1].link_source = "2001:db8:19::22";
	ASSERT_TRUE(server_reload(&env.servers[index[1]], cfg[1])) << read_file(srv[1].log);
	link_both_ways("2001:db8:19::1", "2001:db8:19::22");
	if (HasFatalFailure())
		return;
	expect_rewrites_both_ways(0x71, "2001:db8:19::1");
	EXPECT_EQ(log_count(srv[0].log, "Keepalive from KVZ002 at 2001:db8:19::2 refused: the link is "
					"to 2001:db8:19::22, its LINK address\n"),
		  0)
		<< read_file(srv[0].log);
}

// A link-local LINK address without its interface is refused at read
// with its own line; a link command for its name then finds nothing and
// logs nothing as sent.
TEST_F(E2eLinkHealIpv6, LinkLocalEntryWithoutInterfaceIsRefused)
{
	e2e_server *one = &env.servers[index[0]];
	cfg[0].link = "fe80::b KVZ002";
	ASSERT_TRUE(server_reload(one, cfg[0])) << read_file(one->log);
	EXPECT_EQ(log_count(one->log, "Invalid LINK address fe80::b: link-local, give its interface as "
				      "in fe80::1%eth0\n"),
		  1)
		<< read_file(one->log);
	transmit(0, {{0x01, 0x01}, "KVZ001 C", "KVZ001 G", "KVZ002BL", "TEST1   ", "    "}, {});
	ASSERT_TRUE(log_wait(one->log, "Could not find IP to link with KVZ002\n", 2000))
		<< read_file(one->log);
	EXPECT_EQ(log_count(one->log, "State: not linked\n"), 1);
	for (const std::string &msg : log_messages(one->log))
		EXPECT_EQ(msg.find("sending link command"), std::string::npos) << msg;
}

// LISTEN_IP takes effect at the next start: a reload that changes it to
// an IPv4 address keeps a running IPv6 link and its rewrites.
TEST_F(E2eLinkHealIpv6, ListenIpEditKeepsTheIpv6Link)
{
	link_both_ways("2001:db8:19::1", "2001:db8:19::2");
	if (HasFatalFailure())
		return;
	e2e_server *one = &env.servers[index[0]];
	server_cfg edited = cfg[0];
	edited.listen_ip = "198.18.1.1";
	ASSERT_TRUE(server_reload(one, edited)) << read_file(one->log);
	EXPECT_EQ(log_count(one->log, "LISTEN_IP changed, takes effect at the next start\n"), 1);
	EXPECT_EQ(log_count(one->log, "LINK KVZ002 ip=2001:db8:19::2 discarded: an IPv6 address needs "
				      "LISTEN_IP=::\n"),
		  0)
		<< read_file(one->log);
	EXPECT_EQ(log_count(one->log, "State: linked to KVZ002B 2001:db8:19::2 from KVZ001C\n"), 1)
		<< read_file(one->log);
	expect_rewrites_both_ways(0x61, "2001:db8:19::1");
}

} // namespace
