// SPDX-License-Identifier: GPL-3.0-or-later
// Two real servers linked to each other by link commands from their own
// repeaters.
//
//   repeater 1 198.18.1.2 --veth-- 198.18.1.1 server 1 (KVZ001) 198.19.0.1
//                                                        |  veth
//   repeater 2 198.18.2.2 --veth-- 198.18.2.1 server 2 (KVZ002) 198.19.0.2
//
// Each server listens on its 198.19 address and lists the other in its
// link table; each has its gateway's DSVT port at 127.0.0.1:40000. The
// link is also made over IPv6 alone, 2001:db8:19::1 and ::2, each server
// on LISTEN_IP ::.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "gw_frames.h"
#include "link_fixture.h"
#include "netns_fixture.h"
#include "wire/packets.h"

class E2eLink : public E2eTwoServers {
protected:
	void SetUp() override
	{
		set_up({{"198.19.0.1/24", "198.19.0.2/24"},
			{"198.19.0.1", "198.19.0.2"},
			{"198.19.0.2 KVZ002", "198.19.0.1 KVZ001"}});
	}

	void link_relay_and_unlink(const std::string &ip1, const std::string &ip2);
};

// The same two servers whose only path to each other is IPv6, each on
// LISTEN_IP ::.
class E2eLinkIpv6 : public E2eLink {
protected:
	void SetUp() override
	{
		set_up({{"2001:db8:19::1/64", "2001:db8:19::2/64"},
			{"::", "::"},
			{"2001:db8:19::2 KVZ002", "2001:db8:19::1 KVZ001"}});
	}
};

// Server 1 (at ip1) links from its module C to module B of KVZ002 (at
// ip2), server 2 from its module A to module B of KVZ001. They admit each
// other; a transmission on repeater 1's module C reaches server 2's
// gateway with the outbound rewrite of server 1 (rpt1 "KVZ002 B") and
// then the inbound rewrite of server 2 (rpt1 "KVZ002 A"); one from module
// A crosses unchanged. After server 2 relinks to module C only the
// outbound rewrite applies. After an unlink on server 1 nothing crosses
// any more. The header check fields are computed by the test itself,
// independently of the server.
void E2eLink::link_relay_and_unlink(const std::string &ip1, const std::string &ip2)
{
	const std::string &log1 = srv[0].log, &log2 = srv[1].log;
	EXPECT_EQ(log_count(log1, "--->[KVZ002," + ip2 + "]\n"), 1) << read_file(log1);

	// Server 2 is not linked yet, so it refuses server 1's request.
	transmit(0, {{0x01, 0x01}, "KVZ001 C", "KVZ001 G", "KVZ002BL", "TEST1   ", "    "}, {});
	ASSERT_TRUE(log_wait(log1, "trying to link from KVZ001C\n", 2000)) << read_file(log1);
	EXPECT_EQ(log_count(log1, "trying to link to KVZ002B\n"), 1);
	EXPECT_EQ(log_count(log1, "sending link command to KVZ002B " + ip2 + "\n"), 1);
	// The request has long reached server 2 when it has been quiet this
	// long. It must be refused before server 2 links itself: from then
	// on server 1's next keepalive admits it.
	usleep(300 * 1000);
	EXPECT_EQ(log_count(log2, "new CALL=KVZ001,ip=" + ip1 + ", users=1\n"), 0)
		<< "admitted a reflector it was not linked to";

	transmit(1, {{0x02, 0x02}, "KVZ002 A", "KVZ002 G", "KVZ001BL", "TEST2   ", "    "}, {});
	ASSERT_TRUE(log_wait(log2, "trying to link from KVZ002A\n", 2000)) << read_file(log2);
	EXPECT_EQ(log_count(log2, "sending link command to KVZ001B " + ip1 + "\n"), 1);

	// Server 1 admits server 2's request at once; server 2 admits server 1
	// at server 1's next heartbeat pass.
	ASSERT_TRUE(log_wait(log1, "new CALL=KVZ002,ip=" + ip2 + ", users=1\n", 2000))
		<< read_file(log1);
	ASSERT_TRUE(log_wait(log2, "new CALL=KVZ001,ip=" + ip1 + ", users=1\n", 7000))
		<< read_file(log2);

	// Module C of server 1 is the linked one: both rewrites apply.
	const tx_header linked = {{0x21, 0x22}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
	const std::vector<unsigned char> seqs = {0x00, 0x01, 0x40};
	transmit(0, linked, seqs);
	tx_header want = linked;
	want.rpt1 = "KVZ002 A";
	want.rpt2 = "KVZ002 G";
	std::vector<std::vector<unsigned char>> got = udp_collect_stream(srv[1].gw_dsvt, 500);
	ASSERT_EQ(got.size(), 1 + seqs.size() + 1) << read_file(log2);
	EXPECT_EQ(header_mismatch(got[0], want), "");
	EXPECT_EQ(voice_mismatch(got[1], want.stream_id, 0x00), "");
	EXPECT_EQ(voice_mismatch(got[2], want.stream_id, 0x01), "");
	EXPECT_EQ(voice_mismatch(got[3], want.stream_id, 0x40), "");
	EXPECT_EQ(voice_mismatch(got[4], want.stream_id, 0x40, true), "");
	EXPECT_EQ(log_count(log2, start_user_line(want, ip1.c_str())), 1) << read_file(log2);

	// Module A is not: server 2 gets the header as converted, and its
	// module letter 'A' is not server 2's to_mod either.
	const tx_header other = {{0x31, 0x32}, "KVZ001 A", "KVZ001 G", "CQCQCQ  ", "TEST3   ", "    "};
	transmit(0, other, {});
	got = udp_collect_stream(srv[1].gw_dsvt, 500);
	ASSERT_EQ(got.size(), 1u) << read_file(log2);
	EXPECT_EQ(header_mismatch(got[0], other), "");

	// Server 2 relinks to module C of KVZ001. Server 1 still writes
	// module B, so only server 1's outbound rewrite (with its own header
	// check field) reaches server 2's gateway.
	transmit(1, {{0x04, 0x04}, "KVZ002 A", "KVZ002 G", "KVZ001BU", "TEST2   ", "    "}, {});
	ASSERT_TRUE(log_wait(log2, "station KVZ001B " + ip1 + " unlinked, users=0\n", 2000))
		<< read_file(log2);
	transmit(1, {{0x05, 0x05}, "KVZ002 A", "KVZ002 G", "KVZ001CL", "TEST2   ", "    "}, {});
	ASSERT_TRUE(log_wait(log2, "sending link command to KVZ001C " + ip1 + "\n", 2000))
		<< read_file(log2);
	ASSERT_TRUE(log_wait(log2, "new CALL=KVZ001,ip=" + ip1 + ", users=1\n", 7000, 2))
		<< read_file(log2);
	const tx_header outbound = {{0x51, 0x52}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
	transmit(0, outbound, {});
	want = outbound;
	want.rpt1 = "KVZ002 B";
	want.rpt2 = "KVZ002 G";
	got = udp_collect_stream(srv[1].gw_dsvt, 500);
	ASSERT_EQ(got.size(), 1u) << read_file(log2);
	EXPECT_EQ(header_mismatch(got[0], want), "");

	// Unlink: server 2 leaves server 1's table before the command header
	// is fanned out, so not even that header crosses.
	transmit(0, {{0x03, 0x03}, "KVZ001 C", "KVZ001 G", "KVZ002BU", "TEST1   ", "    "}, {});
	ASSERT_TRUE(log_wait(log1, "station KVZ002B " + ip2 + " unlinked, users=0\n", 2000))
		<< read_file(log1);
	EXPECT_EQ(log_count(log1, "Trying to remove KVZ002(" + ip2 + ")\n"), 1) << read_file(log1);
	EXPECT_TRUE(udp_collect_stream(srv[1].gw_dsvt, 300).empty());

	const tx_header after = {{0x41, 0x42}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
	transmit(0, after, seqs);
	ASSERT_TRUE(log_wait(log1,
			     "START capture: streamID=65,66, my=TEST1   , sfx=ABCD, ur=CQCQCQ  , "
			     "rpt1=KVZ001 C, rpt2=KVZ001 G, 58 bytes\n",
			     2000))
		<< read_file(log1);
	EXPECT_TRUE(udp_collect_stream(srv[1].gw_dsvt, 500).empty()) << "crossed after the unlink";
}

TEST_F(E2eLink, TwoServersLinkRelayAndUnlink)
{
	link_relay_and_unlink("198.19.0.1", "198.19.0.2");
}

TEST_F(E2eLinkIpv6, TwoServersLinkRelayAndUnlinkOverIpv6)
{
	link_relay_and_unlink("2001:db8:19::1", "2001:db8:19::2");
}

class E2eLinkKept : public E2eLink {
protected:
	void link_both() { link_both_ways("198.19.0.1", "198.19.0.2"); }
	void expect_both_rewrites(unsigned char id) { expect_rewrites_both_ways(id, "198.19.0.1"); }
};

// A reload whose table still lists the reflector keeps the link and
// both rewrites; one whose table no longer does drops it as an unlink
// would, and the remembered link with it.
TEST_F(E2eLinkKept, ReloadKeepsTheLinkOrDropsItWithTheTable)
{
	link_both();
	if (HasFatalFailure())
		return;
	e2e_server *one = &env.servers[index[0]];
	server_cfg same = cfg[0];
	same.users = "NOCALL OTHER";
	ASSERT_TRUE(server_reload(one, same)) << read_file(one->log);
	EXPECT_EQ(log_count(one->log, "State: linked to KVZ002B 198.19.0.2 from KVZ001C\n"), 1)
		<< read_file(one->log);
	expect_both_rewrites(0x11);
	if (HasFatalFailure())
		return;

	server_cfg without = cfg[0];
	without.link = "198.19.0.9 KVZ003";
	ASSERT_TRUE(server_reload(one, without)) << read_file(one->log);
	const std::vector<std::string> dropped = {
		"Link to KVZ002 198.19.0.2 not in the link table any more, dropping it\n",
		"Trying to remove KVZ002(198.19.0.2)\n",
		"station KVZ002B 198.19.0.2 unlinked, users=0\n",
		"Configuration reloaded from " + one->cfg + "\n",
		"State: users=0, MAX_USERS=20\n",
		"State: not linked\n",
	};
	std::vector<std::string> msgs = log_messages(one->log);
	auto at = std::find(msgs.begin(), msgs.end(), dropped[0]);
	ASSERT_NE(at, msgs.end()) << read_file(one->log);
	// A turn the reflector's last stream still holds ends with the unlink.
	if (msgs.end() - at > 3 && at[3] == "End transmission from IP 198.19.0.2\n")
		at = msgs.erase(at + 3) - 3;
	ASSERT_GE(msgs.end() - at, (long)dropped.size());
	EXPECT_EQ(std::vector<std::string>(at, at + dropped.size()), dropped);
	EXPECT_FALSE(std::ifstream(state_dir + "/link").good()) << "the dropped link is still remembered";
	transmit(0, {{0x21, 0x01}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"}, {0x00});
	EXPECT_TRUE(udp_collect_stream(srv[1].gw_dsvt, 500).empty()) << "crossed after the drop";
}

// A restart keeps the link: the new server links again by itself, as a
// link command would, the other side never having dropped it, and both
// rewrites work as before.
TEST_F(E2eLinkKept, RestartMakesTheRememberedLinkAgain)
{
	link_both();
	if (HasFatalFailure())
		return;
	EXPECT_EQ(read_file(state_dir + "/link"), "KVZ002 B 198.19.0.2 C\n");
	e2e_server *one = &env.servers[index[0]];
	ASSERT_EQ(kill(one->pid, SIGTERM), 0);
	ASSERT_TRUE(server_ended(one, 2000));

	restart_server(0);
	if (HasFatalFailure())
		return;
	const std::string &log = srv[0].log;
	std::vector<std::string> msgs = log_messages(log);
	auto at = std::find(msgs.begin(), msgs.end(),
			    "orvela_srv v1.6 initialized...entering processing loop\n");
	ASSERT_NE(at, msgs.end());
	const std::vector<std::string> restored = {
		"Restoring link to KVZ002B 198.19.0.2 remembered in " + state_dir + "/link\n",
		"sending link command to KVZ002B 198.19.0.2\n",
		"trying to link from KVZ001C\n",
	};
	ASSERT_TRUE(log_wait(log, restored.back(), 2000)) << read_file(log);
	msgs = log_messages(log);
	at = std::find(msgs.begin(), msgs.end(), restored[0]);
	ASSERT_NE(at, msgs.end());
	ASSERT_GE(msgs.end() - at, 3);
	EXPECT_EQ(std::vector<std::string>(at, at + 3), restored);
	ASSERT_TRUE(log_wait(log, "new CALL=KVZ002,ip=198.19.0.2, users=1\n", 7000)) << read_file(log);
	expect_both_rewrites(0x31);
}
