// SPDX-License-Identifier: GPL-3.0-or-later
// Linking to another reflector: commands, the link request and the
// header rewrites both ways. The reflector is a loopback socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "config/config.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "shell/control_commands.h"
#include "frames.h"
#include "test_support.h"

namespace {

// Feeds link commands into the capture path and checks the log, the link state in to_ip, to_call,
// to_mod and from_mod, and the datagrams that reach loopback sockets. capture() plays the local
// gateway, wrapping a payload in an Ethernet frame and passing it on as an outgoing packet;
// keepalive_from() plays the stations that enter the user table. Order matters: a KVZ callsign
// registers only once a link to its address exists, and the reflector gets headers only while it
// is in the table.
void capture(const std::string &payload)
{
	std::string frame = ethernet_frame(payload);
	process_capture((unsigned char *)&frame[0], int(frame.size()), PACKET_OUTGOING);
}

// In ur "KVZ002BL" the first six characters name the reflector, the seventh is its module and the
// eighth the verb, L to link or U to unlink. The last character of rpt1 is the local module.
std::string command(const char *rpt1, const char *ur)
{
	return gateway_header(rpt1, "DB0ABC G", ur);
}

struct Link : ::testing::Test {
	int reflector = -1;
	void SetUp() override
	{
		fresh_server();
		reflector = udp_socket("127.0.0.5", LISTEN_PORT);
		add_link("127.0.0.5", "KVZ002");
		add_link("127.0.0.6", "KVZ003");
	}
	void TearDown() override
	{
		close(reflector);
		close_server();
	}
};

TEST_F(Link, LinkCommandSendsFiveRequests)
{
	capture(command("DB0ABC C", "KVZ002BL"));
	std::vector<std::string> lines = log_lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[1], "trying to link to KVZ002B\n");
	EXPECT_EQ(lines[2], "sending link command to KVZ002B 127.0.0.5\n");
	EXPECT_EQ(lines[3], "trying to link from KVZ001C\n");
	EXPECT_EQ(drain(reflector), std::vector<std::string>(5, std::string("KVZ001\0", 7)));
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");
	EXPECT_STREQ(the_link.to_call, "KVZ002");
	EXPECT_EQ(the_link.to_mod, 'B');
	EXPECT_EQ(the_link.from_mod, 'C');
}

TEST_F(Link, NotACommand)
{
	struct {
		const char *name;
		const char *rpt1;
		const char *ur;
	} cases[] = {
		{"no verb", "DB0ABC C", "KVZ002B "},
		{"not KVZ", "DB0ABC C", "KVX002BL"},
		{"reflector module D", "DB0ABC C", "KVZ002DL"},
		{"local module D", "DB0ABC D", "KVZ002BL"},
		{"lower-case verb", "DB0ABC C", "KVZ002Bl"},
		{"unlink while unlinked", "DB0ABC C", "KVZ002BU"},
	};
	for (auto &c : cases) {
		log_clear();
		capture(command(c.rpt1, c.ur));
		EXPECT_EQ(log_lines().size(), 1u) << c.name;	// START capture alone
		EXPECT_EQ(the_link.to_ip[0], '\0') << c.name;
	}
	// An unlink of zero bytes while unlinked matches no empty link state.
	std::string zeros = command("DB0ABC C", "");
	memset(&zeros[GW_UR], 0, 8);
	zeros[GW_UR + 7] = 'U';
	log_clear();
	capture(zeros);
	EXPECT_EQ(log_lines().size(), 1u);
	EXPECT_TRUE(drain(reflector).empty());
}

TEST_F(Link, NameLookup)
{
	add_link("127.0.0.10", "KVZ005");
	add_link("127.0.0.9", "KVZ005");	// greater text: this one wins
	capture(command("DB0ABC A", "KVZ005CL"));
	EXPECT_STREQ(the_link.to_ip, "127.0.0.9");

	fresh_server();
	capture(command("DB0ABC A", "KVZ007CL"));
	EXPECT_EQ(log_lines().back(), "Could not find IP to link with KVZ007\n");
	EXPECT_EQ(the_link.to_ip[0], '\0');
}

TEST_F(Link, SecondLinkIsIgnoredAndUnlinkMustMatch)
{
	capture(command("DB0ABC C", "KVZ002BL"));
	keepalive_from("127.0.0.5", "KVZ002");	// the reflector answers
	ASSERT_EQ(station_count(), 1);
	log_clear();
	capture(command("DB0ABC C", "KVZ003AL"));
	capture(command("DB0ABC C", "KVZ003BU"));
	capture(command("DB0ABC C", "KVZ002AU"));
	EXPECT_EQ(log_lines().size(), 3u);
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");

	log_clear();
	drain(reflector);
	capture(command("DB0ABC A", "KVZ002BU"));	// any local module
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
		"START capture: streamID=18,52, my=DL1ABC  , sfx=ID51, ur=KVZ002BU, "
		"rpt1=DB0ABC A, rpt2=DB0ABC G, 58 bytes\n",
		"Trying to remove KVZ002(127.0.0.5)\n",
		"station KVZ002B 127.0.0.5 unlinked, users=0\n",
	}));
	EXPECT_EQ(station_count(), 0);
	EXPECT_EQ(the_link.to_ip[0], '\0');
	EXPECT_EQ(the_link.to_mod, 0);
	// The unlinking header went to nobody: the reflector had left.
	EXPECT_TRUE(drain(reflector).empty());
}

TEST_F(Link, UnlinkOfAReflectorThatNeverCame)
{
	capture(command("DB0ABC C", "KVZ002BL"));
	log_clear();
	capture(command("DB0ABC C", "KVZ002BU"));
	EXPECT_EQ(log_lines().back(),
		  "Could not find the connected station KVZ002 127.0.0.5 to unlink\n");
	EXPECT_EQ(the_link.to_ip[0], '\0');
}

// An unlink ends the reflector's turn as a kick does, whether it comes
// from the repeater or the control socket, and also when the reflector
// has timed out meanwhile: what it still sends of its stream is dropped.
TEST_F(Link, UnlinkEndsTheReflectorsTurn)
{
	int gw = udp_socket("127.0.0.1", 0);
	the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));
	auto from_reflector = [](std::string pkt) {
		ip_address sin = station_address("127.0.0.5", LISTEN_PORT);
		process_user_packet((unsigned char *)&pkt[0], int(pkt.size()), &sin);
	};
	auto by_command = [] {
		bool watch;
		control_request("unlink", 6, false, "root", &watch);
	};
	auto from_repeater = [] { capture(command("DB0ABC C", "KVZ002BU")); };
	struct {
		const char *name;
		bool timed_out;
		std::function<void()> unlink;
		const char *removal;
	} ways[] = {
		{"from the repeater", false, from_repeater, "station KVZ002B 127.0.0.5 unlinked, users=0\n"},
		{"by command", false, by_command, "station KVZ002B 127.0.0.5 unlinked, users=0\n"},
		{"timed out first", true, from_repeater,
		 "Could not find the connected station KVZ002 127.0.0.5 to unlink\n"},
	};
	for (const auto &w : ways) {
		SCOPED_TRACE(w.name);
		capture(command("DB0ABC C", "KVZ002BL"));
		keepalive_from("127.0.0.5", "KVZ002");
		from_reflector(station_header());
		ASSERT_EQ(talker_text(), "127.0.0.5");
		if (w.timed_out) {
			ASSERT_TRUE(forget_station("127.0.0.5"));
		}
		drain(gw, 0);
		log_clear();
		w.unlink();
		std::vector<std::string> lines = log_lines();
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines[lines.size() - 2], w.removal);
		EXPECT_EQ(lines.back(), "End transmission from IP 127.0.0.5\n");
		EXPECT_EQ(talker_text(), "");
		for (int i = 0; i < 40; i++)
			from_reflector(station_voice((unsigned char)(i % 21)));
		EXPECT_TRUE(drain(gw).empty());
	}
	close(gw);
}

TEST_F(Link, OnlyTheLinkedReflectorMayRegisterAsKVZ)
{
	keepalive_from("127.0.0.5", "KVZ002");
	EXPECT_EQ(station_count(), 0);
	capture(command("DB0ABC C", "KVZ002BL"));
	keepalive_from("127.0.0.6", "KVZ003");
	EXPECT_EQ(station_count(), 0);
	keepalive_from("127.0.0.5", "KVZ002");
	EXPECT_EQ(station_count(), 1);
}

// The linked reflector's name from another address than its entry: one
// line naming both, at most once a minute; still refused.
TEST_F(Link, ReflectorFromAnotherAddressIsSaid)
{
	const std::string line =
		"Keepalive from KVZ002 at 127.0.0.7 refused: the link is to 127.0.0.5, its LINK address\n";
	capture(command("DB0ABC C", "KVZ002BL"));
	log_clear();
	keepalive_from("127.0.0.7", "KVZ002");
	keepalive_from("127.0.0.7", "KVZ002");
	advance_clock(59);
	keepalive_from("127.0.0.7", "KVZ002");
	keepalive_from("127.0.0.8", "KVZ003");	// another reflector: not ours to explain
	EXPECT_EQ(log_lines(), std::vector<std::string>{line});
	advance_clock(1);
	keepalive_from("127.0.0.7", "KVZ002");
	EXPECT_EQ(log_lines(), std::vector<std::string>(2, line));
	EXPECT_EQ(station_count(), 0);
}

// A server socket on every address of the host: each answer leaves from
// the address the station sent to, and the link request from
// LINK_SOURCE.
struct Sources : Link {
	void SetUp() override
	{
		Link::SetUp();
		close(the_server_socket.srv_sock);
		the_server_socket.srv_sock = udp_socket("0.0.0.0", 0);
		the_server_socket.srv_wildcard = true;
		int on = 1;
		ASSERT_EQ(setsockopt(the_server_socket.srv_sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
	}
	// The source address of the next datagram on fd.
	static std::string source_of(int fd)
	{
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 500) <= 0)
			return "nothing";
		char buf[64];
		sockaddr_in from = {};
		socklen_t len = sizeof from;
		recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &len);
		char text[INET_ADDRSTRLEN];
		return inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
	}
};

TEST_F(Sources, AnswersLeaveFromTheAddressContacted)
{
	int station = udp_socket("127.0.0.9", LISTEN_PORT);
	ASSERT_GE(station, 0);
	for (const char *ours : {"127.0.0.3", "127.0.0.4"}) {
		SCOPED_TRACE(ours);
		send_to(station, std::string("DL1ABC\0", 7), ours, socket_port(the_server_socket.srv_sock));
		pollfd p = {the_server_socket.srv_sock, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 500), 1);
		ASSERT_EQ(srv_read(), 1);
		process_keepalive(the_server_socket.datagrams[0].data, &the_server_socket.datagrams[0].from, &the_server_socket.datagrams[0].to);
		run_heartbeat_pass();
		EXPECT_EQ(source_of(station), ours);
	}
	close(station);
}

TEST_F(Sources, LinkRequestLeavesFromLinkSource)
{
	for (const char *source : {"127.0.0.3", "127.0.0.4"}) {
		SCOPED_TRACE(source);
		strcpy(LINK_SOURCE, source);
		capture(command("DB0ABC C", "KVZ002BL"));
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(source_of(reflector), source);
		capture(command("DB0ABC C", "KVZ002BU"));
	}
	// One of the other family is no source for an IPv4 reflector.
	strcpy(LINK_SOURCE, "::1");
	log_clear();
	capture(command("DB0ABC C", "KVZ002BL"));
	EXPECT_EQ(log_lines().at(2), "sending link command to KVZ002B 127.0.0.5\n");
	EXPECT_EQ(drain(reflector).size(), 5u);
}

// A socket on one address sends from it, whatever another address of the
// host LINK_SOURCE names: the link request and a station's answers
// leave from LISTEN_IP.
TEST_F(Sources, OnOneAddressEverythingLeavesFromIt)
{
	close_server();
	strcpy(LISTEN_IP, "127.0.0.3");
	ASSERT_EQ(srv_open(), 0) << log_lines().back();
	EXPECT_FALSE(the_server_socket.srv_wildcard);
	strcpy(LINK_SOURCE, "127.0.0.4");
	capture(command("DB0ABC C", "KVZ002BL"));
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(source_of(reflector), "127.0.0.3");

	int station = udp_socket("127.0.0.9", LISTEN_PORT);
	ASSERT_GE(station, 0);
	send_to(station, std::string("DL1ABC\0", 7), "127.0.0.3", LISTEN_PORT);
	pollfd p = {the_server_socket.srv_sock, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 500), 1);
	ASSERT_EQ(srv_read(), 1);
	process_keepalive(the_server_socket.datagrams[0].data, &the_server_socket.datagrams[0].from, &the_server_socket.datagrams[0].to);
	run_heartbeat_pass();
	EXPECT_EQ(source_of(station), "127.0.0.3");
	close(station);
}

// Nothing is logged as sent that the kernel did not take: here an IPv6
// reflector that an IPv4 socket cannot reach. The link is made all the
// same, and asked for again.
TEST_F(Link, RequestNotSentIsLoggedSo)
{
	add_link("::1", "KVZ009");
	capture(command("DB0ABC C", "KVZ009BL"));
	std::vector<std::string> lines = log_lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[2], "Link request to KVZ009B ::1 not sent, errno=97\n");
	EXPECT_EQ(lines[3], "trying to link from KVZ001C\n");
	EXPECT_STREQ(the_link.to_ip, "::1");
}

// Passes the virtual clock second by second, as the loop would.
void pass_seconds(int n)
{
	for (int i = 0; i < n; i++) {
		advance_clock(1);
		link_tick();
	}
}

// A link heals: while the reflector is not registered the request goes
// again every 30 s, with one line when it falls silent and one when it
// is back; only an unlink ends the link.
TEST_F(Link, RequestAgainWhileTheReflectorIsAway)
{
	const std::vector<std::string> request(5, std::string("KVZ001\0", 7));
	const std::string silent = "Reflector KVZ002B 127.0.0.5 silent, waiting for the reflector\n";
	capture(command("DB0ABC C", "KVZ002BL"));
	drain(reflector);
	log_clear();

	// It never answered.
	pass_seconds(29);
	EXPECT_TRUE(drain(reflector, 0).empty());
	EXPECT_TRUE(log_lines().empty());
	EXPECT_TRUE(reflector_waiting());
	pass_seconds(1);
	EXPECT_EQ(drain(reflector), request);
	EXPECT_EQ(log_lines(), std::vector<std::string>{silent});
	log_clear();
	pass_seconds(30);
	EXPECT_EQ(drain(reflector), request);
	EXPECT_TRUE(log_lines().empty()) << "one line per silence, not per request";

	// It answers; while it stays, nothing is sent but the heartbeats.
	keepalive_from("127.0.0.5", "KVZ002");
	log_clear();
	pass_seconds(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{"Reflector KVZ002B 127.0.0.5 back\n"});
	EXPECT_FALSE(reflector_waiting());
	pass_seconds(60);
	EXPECT_TRUE(drain(reflector, 0).empty());

	// It times out: silent at once, asked again within 30 s, still linked.
	for (int i = 0; i < KEEPALIVE_PASSES + 1; i++)
		run_heartbeat_pass();
	ASSERT_EQ(station_count(), 0);
	drain(reflector);
	log_clear();
	pass_seconds(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{silent});
	pass_seconds(29);
	EXPECT_EQ(drain(reflector), request);
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");

	// A new link starts its own count.
	capture(command("DB0ABC C", "KVZ002BU"));
	capture(command("DB0ABC C", "KVZ002BL"));
	drain(reflector);
	log_clear();
	pass_seconds(29);
	EXPECT_TRUE(drain(reflector, 0).empty());
	EXPECT_TRUE(log_lines().empty());
}

// Stations before and after the reflector in table order.
struct Rewrite : Link {
	int before = -1, after = -1;
	void SetUp() override
	{
		Link::SetUp();
		before = udp_socket("127.0.0.2", LISTEN_PORT);
		after = udp_socket("127.0.0.9", LISTEN_PORT);
		keepalive_from("127.0.0.2", "DL1AAA");
		keepalive_from("127.0.0.9", "DL9ZZZ");
	}
	void TearDown() override
	{
		close(before);
		close(after);
		Link::TearDown();
	}
};

TEST_F(Rewrite, ReflectorsCopyOfTheLinkedModule)
{
	// Registered under another callsign, the reflector gets even the
	// header that carries the link command rewritten.
	keepalive_from("127.0.0.5", "REFL02");
	// A KVZ callsign would have been refused before the link existed; REFL02 puts the reflector in
	// the table early enough to receive this very header.
	capture(command("DB0ABC C", "KVZ002BL"));
	std::vector<std::string> got = drain(reflector);
	ASSERT_EQ(got.size(), 6u);	// five link requests, then the header
	std::string plain = drain(before).at(0);
	// This station follows the reflector in the table, so it would show a rewrite that leaked from
	// the reflector's copy into the shared packet.
	EXPECT_EQ(drain(after).at(0), plain);
	EXPECT_EQ(std::string(&plain[DSVT_RPT1], 16), "DB0ABC CDB0ABC G");

	std::string expect = plain;
	memcpy(&expect[DSVT_RPT1], "KVZ002 BKVZ002 G", 16);
	put_header_crc((unsigned char *)&expect[0]);
	EXPECT_EQ(got[5], expect);

	// Another local module, and voice, pass unchanged.
	capture(command("DB0ABC B", "CQCQCQ"));
	capture(gateway_voice(0x01));
	got = drain(reflector);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got, drain(before));
}

TEST_F(Rewrite, InboundHeaderFromTheReflector)
{
	int gw = udp_socket("127.0.0.1", 0);
	the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));
	capture(command("DB0ABC C", "KVZ002BL"));
	keepalive_from("127.0.0.5", "KVZ002");
	auto header = [](const char *rpt1) {
		std::string pkt(DSVT_HEADER_LEN, '\0');
		unsigned char sid[2] = {7, 7};
		dsvt_header((unsigned char *)&pkt[0], sid, rpt1, "KVZ002 G", "CQCQCQ  ",
			    "DL5QQQ  ", "    ");
		return pkt;
	};
	auto from = [](const char *ip, std::string pkt) {
		ip_address sin = station_address(ip, LISTEN_PORT);
		process_user_packet((unsigned char *)&pkt[0], DSVT_HEADER_LEN, &sin);
	};

	log_clear();
	from("127.0.0.5", header("KVZ002 B"));
	std::string expect = header("KVZ002 B");
	memcpy(&expect[DSVT_RPT1], "KVZ001 CKVZ001 G", 16);
	put_header_crc((unsigned char *)&expect[0]);
	EXPECT_EQ(drain(gw), (std::vector<std::string>{expect}));
	EXPECT_EQ(log_lines()[0], "START user: streamID=7,7, my=DL5QQQ  , sfx=    , ur=CQCQCQ  , "
				  "rpt1=KVZ001 C, rpt2=KVZ001 G, 56 bytes fromIP=127.0.0.5\n");

	// Another module of the reflector, or another station: unchanged.
	from("127.0.0.5", header("KVZ002 A"));
	the_talker.SAVED_ADDR = {};
	from("127.0.0.2", header("KVZ002 B"));
	EXPECT_EQ(drain(gw), (std::vector<std::string>{header("KVZ002 A"), header("KVZ002 B")}));
	close(gw);
}

} // namespace
