// SPDX-License-Identifier: GPL-3.0-or-later
// IPv6 in the running server: LISTEN_IP "::" serves IPv6 and IPv4
// stations from one socket and reaches the IPv4 gateway through it; any
// other IPv6 LISTEN_IP is refused at start. (Two servers linked over
// IPv6: test_link.cpp.)
//
//   repeater 198.18.1.2 --veth-- 198.18.1.1 server (LISTEN_IP ::)
//                                            198.18.3.1, 2001:db8:3::1
//                                               |  veth
//   stations 198.18.3.9, 198.18.3.10, 2001:db8:3::9, 2001:db8:3::10
//   gateway DSVT port 127.0.0.1:40000 in the server's namespace
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "repeater_pair.h"
#include "registry/users.h"
#include "wire/packets.h"

namespace {

// The stations in the byte order of their IP strings, which is the
// order of the user table: "198.18.3.10" < "198.18.3.9" < "2001:...".
const char *const STATION_IPS[4] = {"198.18.3.10", "198.18.3.9", "2001:db8:3::10",
				    "2001:db8:3::9"};
const char *const STATION_CALLS[4] = {"STA10 ", "STA9  ", "STB10 ", "STB9  "};

std::vector<unsigned char> keepalive(const char *call)
{
	std::vector<unsigned char> k(call, call + 6);
	k.push_back(0);
	return k;
}

// The messages of a log that begin with prefix, in their order.
std::vector<std::string> lines_starting(const std::string &log, const std::string &prefix)
{
	std::vector<std::string> got;
	for (const std::string &m : log_messages(log))
		if (m.compare(0, prefix.size(), prefix) == 0)
			got.push_back(m);
	return got;
}

class E2eDualStack : public E2eRepeaterPair {
protected:
	std::string sta_ns, srv_if, log;
	int station[4] = {-1, -1, -1, -1};

	// The server's address as station i speaks to it.
	static const char *server_ip(int i) { return i < 2 ? "198.18.3.1" : "2001:db8:3::1"; }

	void SetUp() override
	{
		E2eRepeaterPair::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		sta_ns = ns_create(&env);
		ASSERT_NE(sta_ns, "");
		srv_if = veth_create(&env, srv_ns, "198.18.3.1/24", sta_ns, "198.18.3.9/24");
		ASSERT_NE(srv_if, "");
		std::string sta_if = veth_peer(srv_if);
		ASSERT_TRUE(addr_add(srv_ns, srv_if, "2001:db8:3::1/64"));
		for (const char *cidr : {"198.18.3.10/24", "2001:db8:3::9/64", "2001:db8:3::10/64"})
			ASSERT_TRUE(addr_add(sta_ns, sta_if, cidr)) << cidr;

		// The server switches IPV6_V6ONLY off itself, whatever the
		// namespace's default for new sockets says.
		ASSERT_TRUE(run_quiet({"ip", "netns", "exec", srv_ns, "sysctl", "-qw",
				       "net.ipv6.bindv6only=1"}));
		cfg.listen_ip = "::";
		start();
		if (HasFatalFailure())
			return;
		log = srv->log;

		for (int i = 0; i < 4; i++) {
			station[i] = udp_open(&env, sta_ns, STATION_IPS[i], LISTEN_PORT);
			ASSERT_GE(station[i], 0) << STATION_IPS[i];
		}
	}

	void send(int i, const std::vector<unsigned char> &pkt)
	{
		ASSERT_TRUE(udp_send(station[i], server_ip(i), LISTEN_PORT, pkt.data(), pkt.size()));
	}
};

// One table for both families, shown in the station's own text (dotted
// quad for IPv4, never ::ffff:); a local transmission reaches each station
// once; the heartbeat reaches each; the talker's turn holds against the
// other family both ways, and the IPv4 gateway is reached through the one
// socket; the silent stations time out together and go in the byte order
// of their texts.
TEST_F(E2eDualStack, StationsOfBothFamiliesInOneTable)
{
	// Registered in another order than the table's, all within the same
	// heartbeat interval, so that they fall due in the same pass.
	const int order[4] = {3, 1, 2, 0};
	for (int i : order)
		send(i, keepalive(STATION_CALLS[i]));
	for (int n = 0; n < 4; n++) {
		int i = order[n];
		std::string line = std::string("new CALL=") + STATION_CALLS[i] + ",ip=" + STATION_IPS[i] +
				   ", users=" + std::to_string(n + 1) + "\n";
		ASSERT_TRUE(log_wait(log, line, 2000)) << line << read_file(log);
	}
	EXPECT_TRUE(lines_starting(log, "new CALL=STB9  ,ip=::ffff:").empty());

	const tx_header local = {{0x11, 0x22}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DL1LOC  ", "LOC "};
	std::vector<unsigned char> f = gw_header_frame(local);
	ASSERT_TRUE(udp_send(gateway, "198.18.1.2", GW_FRAME_PORT, f.data(), f.size()));
	for (unsigned char seq : {0x01, 0x42}) {
		f = gw_voice_frame(local.stream_id, seq);
		ASSERT_TRUE(udp_send(gateway, "198.18.1.2", GW_FRAME_PORT, f.data(), f.size()));
	}
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(STATION_IPS[i]);
		std::vector<std::vector<unsigned char>> got = udp_collect_stream(station[i], 300);
		ASSERT_EQ(got.size(), 3u);
		EXPECT_EQ(header_mismatch(got[0], local), "");
		EXPECT_EQ(voice_mismatch(got[1], local.stream_id, 0x01), "");
		EXPECT_EQ(voice_mismatch(got[2], local.stream_id, 0x42), "");
	}

	// The heartbeat pass reaches both families.
	unsigned char buf[2048];
	for (int i = 0; i < 4; i++) {
		int n = -1;
		for (int tries = 0; tries < 10 && n != KEEPALIVE_LEN; tries++)
			n = udp_recv(station[i], buf, sizeof buf, 6000);
		ASSERT_EQ(n, KEEPALIVE_LEN) << STATION_IPS[i];
		EXPECT_EQ(memcmp(buf, "KVZ001", 7), 0) << STATION_IPS[i];
	}

	// The IPv6 station holds the turn against the IPv4 one, then the
	// other way round.
	struct turn {
		int talker, other;
		tx_header talk, refused;
	} turns[] = {
		{3, 1, {{0x31, 0x01}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STB9    ", "V6  "},
		 {{0x31, 0x02}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STA9    ", "V4  "}},
		{1, 3, {{0x32, 0x01}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STA9    ", "V4  "},
		 {{0x32, 0x02}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STB9    ", "V6  "}},
	};
	for (const turn &t : turns) {
		const char *ip = STATION_IPS[t.talker];
		SCOPED_TRACE(ip);
		send(t.talker, user_header(t.talk));
		sockaddr_in from = {};
		ASSERT_EQ(udp_recv(gw_dsvt, buf, sizeof buf, 2000, &from), DSVT_HEADER_LEN);
		EXPECT_EQ(std::vector<unsigned char>(buf, buf + DSVT_HEADER_LEN), user_header(t.talk));
		EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
		EXPECT_EQ(ntohs(from.sin_port), LISTEN_PORT);
		send(t.other, user_header(t.refused));
		EXPECT_EQ(udp_recv(gw_dsvt, buf, sizeof buf, 300), -1) << "the other family broke in";
		ASSERT_TRUE(log_wait(log, std::string("End transmission from IP ") + ip + "\n", 3000))
			<< read_file(log);
		EXPECT_EQ(log_count(log, start_user_line(t.talk, ip)), 1) << read_file(log);
		EXPECT_EQ(log_count(log, start_user_line(t.refused, STATION_IPS[t.other])), 0);
	}

	// Nobody refreshes: all four fall due in one pass, logged and removed
	// in table order.
	ASSERT_TRUE(log_wait(log, "call=STB9   timeout, removed 2001:db8:3::9, users=0\n", 30000))
		<< read_file(log);
	std::vector<std::string> due = lines_starting(log, "countdown for ");
	ASSERT_GE(due.size(), 4u);
	std::vector<std::string> removed = lines_starting(log, "call=");
	ASSERT_EQ(removed.size(), 4u);
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(due[i], std::string("countdown for ") + STATION_CALLS[i] + "(" +
					  STATION_IPS[i] + ") negative\n");
		EXPECT_EQ(removed[i], std::string("call=") + STATION_CALLS[i] + " timeout, removed " +
					      STATION_IPS[i] + ", users=" + std::to_string(3 - i) + "\n");
	}
}

// A station may send to any address of the server's host, a broadcast one
// included. It is answered from the address it sent to, and after a
// broadcast from the address of the interface the broadcast came in on,
// as with LISTEN_IP 0.0.0.0: a broadcast address is none to send from.
TEST_F(E2eDualStack, AnsweredFromTheAddressSentTo)
{
	ASSERT_TRUE(addr_add(srv_ns, srv_if, "198.18.3.2/24"));
	const struct {
		const char *station, *call, *to, *answer_from;
	} cases[] = {
		{"198.18.3.21", "BC1   ", "198.18.3.2", "198.18.3.2"},
		{"198.18.3.22", "BC2   ", "198.18.3.255", "198.18.3.1"},
		{"198.18.3.23", "BC3   ", "255.255.255.255", "198.18.3.1"},
	};
	int fd[3];
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(cases[i].to);
		ASSERT_TRUE(addr_add(sta_ns, veth_peer(srv_if), std::string(cases[i].station) + "/24"));
		fd[i] = udp_open(&env, sta_ns, cases[i].station, LISTEN_PORT, true);
		ASSERT_GE(fd[i], 0);
		std::vector<unsigned char> k = keepalive(cases[i].call);
		ASSERT_TRUE(udp_send(fd[i], cases[i].to, LISTEN_PORT, k.data(), k.size()));
		std::string line = std::string("new CALL=") + cases[i].call + ",ip=" +
				   cases[i].station + ", users=" + std::to_string(i + 1) + "\n";
		ASSERT_TRUE(log_wait(log, line, 2000)) << line << read_file(log);
	}

	const tx_header local = {{0x21, 0x22}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DL1LOC  ", "LOC "};
	std::vector<unsigned char> f = gw_header_frame(local);
	ASSERT_TRUE(udp_send(gateway, "198.18.1.2", GW_FRAME_PORT, f.data(), f.size()));
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(cases[i].to);
		unsigned char buf[2048];
		sockaddr_in from = {};
		ASSERT_EQ(udp_recv_stream(fd[i], buf, sizeof buf, 2000, &from), DSVT_HEADER_LEN)
			<< read_file(log);
		char text[INET_ADDRSTRLEN];
		EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), cases[i].answer_from);
	}
}

// Any IPv6 LISTEN_IP but "::", and a text that is no address at all, is
// refused by the configuration reader: the server ends at once with its
// line and status 1, before it opens a socket.
TEST_F(E2eTest, RefusedListenIpEndsTheStart)
{
	std::string ns = ns_create(&env);
	ASSERT_NE(ns, "");
	struct row {
		const char *listen_ip, *line;
	} rows[] = {
		{"2001:db8::1", "LISTEN_IP value 2001:db8::1 invalid: a socket on one IPv6 address cannot "
				"reach the IPv4 gateway. Use :: for IPv6 and IPv4 stations...\n"},
		{"notanaddress", "LISTEN_IP value notanaddress invalid\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.listen_ip);
		server_cfg cfg;
		cfg.listen_if = "lo";
		cfg.listen_ip = r.listen_ip;
		int s = server_spawn(&env, ns, cfg);
		ASSERT_GE(s, 0);
		e2e_server &srv = env.servers[s];
		ASSERT_TRUE(server_ended(&srv, 5000));
		ASSERT_TRUE(WIFEXITED(srv.status));
		EXPECT_EQ(WEXITSTATUS(srv.status), 1);
		std::vector<std::string> msgs = log_messages(srv.log);
		EXPECT_EQ(log_count(srv.log, r.line), 1) << read_file(srv.log);
		ASSERT_FALSE(msgs.empty());
		EXPECT_EQ(msgs.back(), "orvela_srv exiting\n");
		EXPECT_EQ(lines_starting(srv.log, "orvela_srv v1.6 initialized").size(), 0u);
	}
}

} // namespace
