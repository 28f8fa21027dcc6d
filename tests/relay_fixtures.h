// SPDX-License-Identifier: GPL-3.0-or-later
// The relay's test fixtures, shared by the relay tests and the rate
// limit tests that flood it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config.h"
#include "net/server_socket.h"
#include "test_support.h"

namespace {

struct Capture : ::testing::Test {
	void SetUp() override { fresh_server(); }
	void TearDown() override { close_server(); }
};

// Stations are sockets at LISTEN_PORT on their own loopback address.
struct FanOut : Capture {
	int a = -1, b = -1;
	void SetUp() override
	{
		Capture::SetUp();
		a = udp_socket("127.0.0.2", LISTEN_PORT);
		b = udp_socket("127.0.0.3", LISTEN_PORT);
		keepalive_from("127.0.0.2", "AA1AAA");
		keepalive_from("127.0.0.3", "BB1BBB");
	}
	void TearDown() override
	{
		close(a);
		close(b);
		Capture::TearDown();
	}
};

// The user-to-gateway path; the gateway is a socket on loopback.
struct Gateway : ::testing::Test {
	int gw = -1;
	void SetUp() override
	{
		fresh_server();
		gw = udp_socket("127.0.0.1", 0);
		the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));
		keepalive_from("127.0.0.2", "AA1AAA");
		keepalive_from("127.0.0.3", "BB1BBB");
		log_clear();
	}
	void TearDown() override
	{
		close(gw);
		close_server();
	}
	static void from(const char *ip, std::string pkt, int port = 50000)
	{
		ip_address sin = station_address(ip, port);
		process_user_packet((unsigned char *)&pkt[0], int(pkt.size()), &sin);
	}
	static std::string header(unsigned char id = 1)
	{
		std::string pkt(DSVT_HEADER_LEN, '\0');
		unsigned char sid[2] = {id, 0};
		dsvt_header((unsigned char *)&pkt[0], sid, "DB0XYZ B", "DB0XYZ G", "CQCQCQ  ",
			    "DL9XYZ  ", "    ");
		pkt[DSVT_PFCS] ^= 0x55;	// forwarded as received, check field too
		return pkt;
	}
	static std::string voice(unsigned char seq, unsigned char id = 1)
	{
		std::string pkt(DSVT_VOICE_LEN, '\0');
		unsigned char sid[2] = {id, 0}, data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
		dsvt_voice((unsigned char *)&pkt[0], sid, seq, data);
		return pkt;
	}
};

} // namespace
