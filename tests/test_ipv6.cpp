// SPDX-License-Identifier: GPL-3.0-or-later
// IPv6 stations and links: the IP string and the comparison of
// addresses, the user table ordered by whole texts, and a real
// dual-stack server socket on "::" serving ::1 and 127.0.0.2 at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "frames.h"
#include "shell/loop.h"
#include "shell/reload.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/link_file.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "wire/packets.h"
#include "test_support.h"

namespace {

std::string text_of(const ip_address &a)
{
	char ip[IP_TEXT_SIZE];
	return address_text(&a, ip) ? ip : "(no text)";
}

// The address as an IPv6 socket reads an IPv4 host: ::ffff:a.b.c.d.
ip_address v4_mapped(const char *v4, int port)
{
	ip_address a = station_address(v4, port), mapped;
	address_for_socket(&a, AF_INET6, &mapped);
	return mapped;
}

TEST(Address, TextIsWhatTheLogAndTheTableShow)
{
	ip_address mapped = v4_mapped("192.0.2.7", 40000);
	EXPECT_EQ(mapped.sa.sa_family, AF_INET6);
	address_unmap(&mapped);

	ip_address link_local = station_address("fe80::1", 0);
	link_local.v6.sin6_scope_id = if_nametoindex("lo");
	// A scope whose interface has gone is shown by its number; a text
	// that does not fit the table's key has none at all.
	ip_address vanished = link_local, too_long = station_address("fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
	vanished.v6.sin6_scope_id = 4000000000u;
	too_long.v6.sin6_scope_id = 4000000000u;
	struct row {
		ip_address addr;
		const char *text;
	} rows[] = {
		{station_address("192.0.2.7"), "192.0.2.7"},
		{station_address("0.0.0.0"), "0.0.0.0"},
		{station_address("255.255.255.255"), "255.255.255.255"},
		{station_address("10.100.9.200"), "10.100.9.200"},	// each width, zeros inside
		{station_address("198.18.0.50"), "198.18.0.50"},
		{mapped, "192.0.2.7"},		// unmapped: dotted quad, never ::ffff:
		{station_address("2001:0db8:0000::0001"), "2001:db8::1"},
		{station_address("2001:db8:1234:5678:9abc:def0:1234:5678"),
		 "2001:db8:1234:5678:9abc:def0:1234:5678"},
		{link_local, "fe80::1%lo"},
		{station_address("fe80::1%lo"), "fe80::1%lo"},
		{vanished, "fe80::1%4000000000"},
		{too_long, "(no text)"},
	};
	for (const row &r : rows)
		EXPECT_EQ(text_of(r.addr), r.text);
	// Every byte value in every place, against the C library's text.
	for (int b = 0; b < 256; b++) {
		ip_address a = station_address("0.0.0.0");
		unsigned char *bytes = (unsigned char *)&a.v4.sin_addr.s_addr;
		for (int i = 0; i < 4; i++)
			bytes[i] = (unsigned char)(b + 61 * i);
		char expected[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &a.v4.sin_addr, expected, sizeof expected);
		EXPECT_EQ(text_of(a), expected);
	}
	EXPECT_EQ(mapped.sa.sa_family, AF_INET);
	EXPECT_EQ(address_port(&mapped), 40000);
	EXPECT_FALSE(address_parse("localhost", &mapped));
	EXPECT_FALSE(address_parse("fe80::1%no-such-if", &mapped));
	EXPECT_FALSE(address_parse((std::string(50, '1') + "%lo").c_str(), &mapped));
}

TEST(Address, SameHostIsTheWholeAddressWithoutThePort)
{
	ip_address a = station_address("2001:db8::7", 40000);
	ip_address other_port = station_address("2001:db8::7", 40001);
	ip_address other_host = station_address("2001:db8::8", 40000);
	ip_address v4 = station_address("127.0.0.2", 40000);
	ip_address lo = station_address("fe80::1", 0), elsewhere = lo;
	lo.v6.sin6_scope_id = 1;
	elsewhere.v6.sin6_scope_id = 2;
	ip_address nobody = {};
	EXPECT_TRUE(same_host(&a, &other_port));
	EXPECT_FALSE(same_host(&a, &other_host));
	EXPECT_FALSE(same_host(&a, &v4));
	EXPECT_FALSE(same_host(&lo, &elsewhere));	// one address, two links
	EXPECT_FALSE(same_host(&nobody, &nobody));	// no talker matches nobody
}

// What the socket is handed: an IPv4 station v4-mapped through an IPv6
// socket, nothing that the socket cannot reach.
TEST(Address, ForTheSocketOfEitherFamily)
{
	ip_address v4 = station_address("192.0.2.7", 30001), v6 = station_address("2001:db8::7", 30001);
	ip_address none = {}, out;
	struct row {
		const ip_address *a;
		int family;
		bool sent;
		const char *text;
	} rows[] = {
		{&v4, AF_INET, true, "192.0.2.7"},
		{&v4, AF_INET6, true, "::ffff:192.0.2.7"},
		{&v6, AF_INET6, true, "2001:db8::7"},
		{&v6, AF_INET, false, nullptr},
		{&none, AF_INET6, false, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(text_of(*r.a) + " through family " + std::to_string(r.family));
		ASSERT_EQ(address_for_socket(r.a, r.family, &out), r.sent);
		if (!r.sent)
			continue;
		EXPECT_EQ(out.sa.sa_family, r.family);
		EXPECT_EQ(address_len(&out), r.family == AF_INET6 ? sizeof out.v6 : sizeof out.v4);
		EXPECT_EQ(address_port(&out), 30001);
		EXPECT_EQ(text_of(out), r.text);
	}
}

std::vector<std::string> table_order()
{
	std::vector<std::string> ips;
	for_each_station(
		[](const a_user *user, void *closure) {
			((std::vector<std::string> *)closure)->push_back(user->ip);
		},
		&ips);
	return ips;
}

// The whole text decides, byte by byte: two IPv6 addresses alike in their
// first 15 characters are two stations, and the IPv4 texts keep their
// order among them.
TEST(Ipv6Table, OrderedByTheWholeTextByteByByte)
{
	fresh_server();
	const char *ips[] = {
		"2001:db8:1234:5678:9abc:def0:1234:5679",
		"127.0.0.9",
		"2001:db8::10",
		"2001:db8:1234:5678:9abc:def0:1234:5678",
		"::1",
		"127.0.0.10",
		"2001:db8::9",
		"fe80::1%lo",
	};
	for (const char *ip : ips)
		keepalive_from(ip, "DL1ABC");
	std::vector<std::string> want(std::begin(ips), std::end(ips));
	std::sort(want.begin(), want.end(), [](const std::string &a, const std::string &b) {
		return strcmp(a.c_str(), b.c_str()) < 0;
	});
	EXPECT_EQ(table_order(), want);
	EXPECT_EQ(station_count(), 8);
	EXPECT_EQ(log_lines()[0],
		  "new CALL=DL1ABC,ip=2001:db8:1234:5678:9abc:def0:1234:5679, users=1\n");

	// Another spelling of a registered address refreshes its record.
	find_user("2001:db8::10")->countdown = 1;
	keepalive_from("2001:0db8:0::10", "DL2ABC", 40001);
	EXPECT_EQ(station_count(), 8);
	EXPECT_EQ(find_user("2001:db8::10")->countdown, KEEPALIVE_PASSES);
	EXPECT_STREQ(find_user("2001:db8::10")->call, "DL2ABC");

	// A source whose text would not fit the key cannot be told apart
	// from others: it is dropped, not cut and merged with another.
	ip_address no_text = station_address("fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
	no_text.v6.sin6_scope_id = 4000000000u;
	log_clear();
	process_keepalive((const unsigned char *)"DL3ABC", &no_text, nullptr);
	EXPECT_EQ(station_count(), 8);
	EXPECT_TRUE(log_lines().empty());
	close_server();
}

// The server socket as srv_open makes it for LISTEN_IP "::". The stations
// call themselves LOCAL, so that they are answered at their own ports:
// no other socket may take the server's port on a host that holds "::".
struct DualStack : ::testing::Test {
	int v4 = -1, v6 = -1, gw = -1;
	void SetUp() override
	{
		fresh_server();
		close_server();
		strcpy(LISTEN_IP, "::");
		LISTEN_PORT = 0;
		ASSERT_EQ(srv_open(), 0) << (log_lines().empty() ? "" : log_lines().back());
		ASSERT_EQ(the_server_socket.srv_family, AF_INET6);
		LISTEN_PORT = socket_port(the_server_socket.srv_sock);
		v4 = udp_socket("127.0.0.2");
		v6 = udp_socket("::1");
		gw = udp_socket("127.0.0.1");
		ASSERT_GE(v6, 0) << "no ::1 on this host";
		the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));
	}
	void TearDown() override
	{
		for (int fd : {v4, v6, gw})
			if (fd >= 0)
				close(fd);
		close_server();
		the_server_socket.srv_family = AF_INET;
		the_server_socket.srv_wildcard = false;
	}
	// One datagram from a station through the server socket and the loop;
	// the IPv4 station speaks to the IPv4 side of the same socket.
	void from(int fd, const std::string &pkt)
	{
		send_to(fd, pkt, fd == v4 ? "127.0.0.1" : "::1", LISTEN_PORT);
		run_iteration();
	}
	static std::string keepalive() { return std::string("LOCAL \0", 7); }
	void register_both()
	{
		drain(the_server_socket.srv_sock, 0);
		log_clear();
		from(v4, keepalive());
		from(v6, keepalive());
	}
};

TEST_F(DualStack, IPv4AndIPv6StationsShareOneTable)
{
	register_both();
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       "new CALL=LOCAL ,ip=127.0.0.2, users=1\n",
				       "new CALL=LOCAL ,ip=::1, users=2\n",
			       }));
	EXPECT_EQ(table_order(), (std::vector<std::string>{"127.0.0.2", "::1"}));

	run_heartbeat_pass();
	EXPECT_EQ(drain(v4), (std::vector<std::string>{std::string("KVZ001\0", 7)}));
	EXPECT_EQ(drain(v6), (std::vector<std::string>{std::string("KVZ001\0", 7)}));

	// One local transmission reaches each station once.
	EXPECT_TRUE(capture_accepts(ethernet_frame(gateway_voice(0x01))));
	std::vector<std::string> got4 = drain(v4), got6 = drain(v6);
	ASSERT_EQ(got4.size(), 1u);
	EXPECT_EQ(got6, got4);
}

// Whichever family talks first holds the turn against the other until
// the idle release; the gateway is reached through the same socket.
TEST_F(DualStack, EitherFamilyHoldsTheTurnAgainstTheOther)
{
	register_both();
	struct turn {
		int talker, other;
		const char *talker_ip;
	} turns[] = {{v6, v4, "::1"}, {v4, v6, "127.0.0.2"}};
	unsigned char id = 1;
	for (const turn &t : turns) {
		log_clear();
		from(t.talker, station_header(id));
		from(t.other, station_header(id + 1));	// refused while the turn is held
		from(t.talker, station_header(id + 2));
		EXPECT_EQ(drain(gw),
			  (std::vector<std::string>{station_header(id), station_header(id + 2)}))
			<< t.talker_ip;
		EXPECT_EQ(talker_text(), t.talker_ip);

		// The talker hears nothing of the repeater, the other station does.
		EXPECT_TRUE(capture_accepts(ethernet_frame(gateway_voice(0x02))));
		EXPECT_TRUE(drain(t.talker).empty()) << t.talker_ip;
		EXPECT_EQ(drain(t.other).size(), 1u) << t.talker_ip;

		advance_clock(2);
		run_iteration();
		EXPECT_EQ(log_lines().back(), "End transmission from IP " + std::string(t.talker_ip) + "\n");
		EXPECT_EQ(log_lines().front(),
			  "START user: streamID=" + std::to_string(id) +
				  ",0, my=DL9XYZ  , sfx=    , ur=CQCQCQ  , rpt1=DB0XYZ B, rpt2=DB0XYZ G, "
				  "56 bytes fromIP=" + t.talker_ip + "\n");
		id += 3;
	}
}

// A reflector at ::1: the link request goes to it over IPv6, and both
// rewrites know it by its whole address.
TEST_F(DualStack, LinkToAnIPv6Reflector)
{
	add_link("::1", "KVZ002");
	memcpy(LOCAL_USER, "KVZ002", 7);	// answered at its own port
	drain(the_server_socket.srv_sock, 0);

	capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BL")));
	EXPECT_EQ(std::string(the_link.to_ip), "::1");
	// The five requests reach the server's own port on ::1.
	EXPECT_EQ(drain(the_server_socket.srv_sock).size(), 5u);

	from(v6, std::string("KVZ002\0", 7));
	ASSERT_EQ(station_count(), 1);

	capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "CQCQCQ")));
	std::vector<std::string> got = drain(v6);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].substr(DSVT_RPT1, 16), "KVZ002 BKVZ002 G");

	std::string in = station_header(7);
	memcpy(&in[DSVT_RPT1], "KVZ002 BKVZ002 G", 16);
	calcPFCS((unsigned char *)&in[0]);
	from(v6, in);
	got = drain(gw);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].substr(DSVT_RPT1, 16), "KVZ001 CKVZ001 G");
}

// A file of the running settings but for LISTEN_IP and the links, read
// again by a reload.
void reload_from(const std::string &path, const char *listen_ip, const char *link)
{
	std::ofstream(path) << "OWNER=KVZ001\nLOCAL_USER=LOCAL\nLISTEN_IF=lo\nLISTEN_IP=" << listen_ip
			    << "\nLISTEN_PORT=" << LISTEN_PORT << "\nGW_IP=127.0.0.1\nGW_PORT=40000\n"
			    << "ALLOW=Y\nMAX_USERS=20\nLINK=" << link << "\nLINK=127.0.0.5 KVZ002\nUSERS=\n";
	config_file = path.c_str();
	log_clear();
	reload();
	config_file = nullptr;
}

bool has_line(const std::string &line)
{
	std::vector<std::string> lines = log_lines();
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Which links a reload keeps is the running socket's affair: an IPv4 one
// cannot reach an IPv6 reflector, whatever LISTEN_IP waits in the file
// for the next start; the IPv6 socket of "::" keeps it.
TEST_F(DualStack, ReloadKeepsIPv6LinksOnlyForTheIPv6Socket)
{
	std::string path = ::testing::TempDir() + "orvela_ipv6_reload.cfg";
	const std::string dropped = "LINK KVZ004 ip=2001:db8::5 discarded: an IPv6 address needs "
				    "LISTEN_IP=::\n";
	reload_from(path, "::", "2001:db8::5 KVZ004");
	EXPECT_FALSE(has_line(dropped));
	EXPECT_NE(find_link_by_ip(&running_config, "2001:db8::5"), nullptr);

	close_server();
	the_server_socket.srv_sock = udp_socket("127.0.0.1");
	the_server_socket.srv_family = AF_INET;
	strcpy(LISTEN_IP, "127.0.0.1");
	reload_from(path, "::", "2001:db8::5 KVZ004");
	EXPECT_TRUE(has_line("LISTEN_IP changed, takes effect at the next start\n"));
	EXPECT_TRUE(has_line(dropped));
	EXPECT_EQ(find_link_by_ip(&running_config, "2001:db8::5"), nullptr);
	EXPECT_NE(find_link_by_ip(&running_config, "127.0.0.5"), nullptr);
	std::filesystem::remove(path);
}

// A link to an IPv6 reflector is remembered with its IP string and made
// again at the next start.
TEST_F(DualStack, RememberedIPv6Link)
{
	std::string dir = ::testing::TempDir() + "orvela_ipv6_state";
	std::filesystem::create_directories(dir);
	setenv("STATE_DIRECTORY", dir.c_str(), 1);
	add_link("::1", "KVZ002");
	drain(the_server_socket.srv_sock, 0);

	capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BL")));
	state_files_flush();
	std::ifstream saved(dir + "/" + LINK_FILE_NAME);
	std::string record((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
	EXPECT_EQ(record, "KVZ002 B ::1 C\n");

	clear_link_state();
	drain(the_server_socket.srv_sock);
	log_clear();
	restore_link();
	EXPECT_EQ(log_lines().at(0), "Restoring link to KVZ002B ::1 remembered in " + dir + "/" +
					     LINK_FILE_NAME + "\n");
	EXPECT_STREQ(the_link.to_ip, "::1");
	EXPECT_EQ(drain(the_server_socket.srv_sock).size(), 5u);	// the requests reach ::1, the server itself
	unsetenv("STATE_DIRECTORY");
	std::filesystem::remove_all(dir);
}

} // namespace
