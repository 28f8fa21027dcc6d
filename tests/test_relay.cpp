// SPDX-License-Identifier: GPL-3.0-or-later
// The stream relay: conversion of gateway frames into DSVT packets, the
// capture filter, the fan-out and the user-to-gateway path.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <algorithm>
#include <functional>
#include <unistd.h>

#include "config/config.h"
#include "log/ratelimit.h"
#include "shell/loop.h"
#include "shell/reload.h"
#include "net/send_queue.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "wire/packets.h"
#include "frames.h"
#include "relay_fixtures.h"
#include "test_support.h"

namespace {

std::string converted(std::string frame)
{
	conversion.udp_payload = (unsigned char *)&frame[0];
	conversion.udp_payload_len = int(frame.size());
	prepare_rawbytes();
	return std::string((const char *)conversion.rawbytes, conversion.rawbytes_len);
}

bool header_crc_ok(const std::string &pkt)
{
	return ::header_crc_ok((const unsigned char *)pkt.data());
}

TEST(Conversion, CrcIsTheRadioHeaderCrc)
{
	EXPECT_EQ(dstar_crc((const unsigned char *)"123456789", 9), 0x906E);
	std::string pkt = converted(gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ"));
	EXPECT_TRUE(header_crc_ok(pkt));
	// Rewritten fields need a new check field, and get the right one.
	memcpy(&pkt[DSVT_RPT1], "KVZ002 C", 8);
	EXPECT_FALSE(header_crc_ok(pkt));
	calcPFCS((unsigned char *)&pkt[0]);
	EXPECT_TRUE(header_crc_ok(pkt));
}

TEST(Conversion, HeaderPacketByteForByte)
{
	std::string pkt = converted(gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ",
						   "DL1ABC", "ID51", 0xAB, 0xCD, 0x00));
	std::string expect = bytes({'D', 'S', 'V', 'T', 0x10, 0x00, 0xF1, 0x08, 0x20, 0x00,
				    0x01, 0x02, 0xAB, 0xCD, 0x80, 0, 0, 0}) +
			     "DB0ABC BDB0ABC GCQCQCQ  DL1ABC  ID51";
	ASSERT_EQ(pkt.size(), 56u);
	EXPECT_EQ(pkt.substr(0, 54), expect);
}

TEST(Conversion, HeaderIgnoresUnreadBytes)
{
	std::string a = gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ");
	std::string b = a;
	for (int i : {0, 5, 13, 16, 17, 18, 19, 56, 57})
		b[i] = char(0xEE);
	EXPECT_EQ(converted(a), converted(b));
}

TEST(Conversion, VoicePacketsBySequenceByte)
{
	struct {
		unsigned char seq;
		std::string slow;
	} cases[] = {
		{0x00, bytes({0x55, 0x2D, 0x16})},	// frame 0: sync
		{0x05, bytes({0x70, 0x4F, 0x93})},	// filler
		{0x40, bytes({0x55, 0x2D, 0x16})},	// end flag, frame 0
		{0x4A, bytes({0x70, 0x4F, 0x93})},	// end flag, frame 10
		{0x20, bytes({0x55, 0x2D, 0x16})},	// other bits pass through
	};
	for (auto &c : cases) {
		std::string expect = bytes({'D', 'S', 'V', 'T', 0x20, 0x00, 0xF1, 0x08, 0x20, 0x00,
					    0x01, 0x02, 0x12, 0x34, c.seq, 0xA0, 0xA1, 0xA2,
					    0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}) + c.slow;
		EXPECT_EQ(converted(gateway_voice(c.seq, GW_VOICE_LEN)), expect) << int(c.seq);
		EXPECT_EQ(converted(gateway_voice(c.seq, GW_VOICE_LONG_LEN)), expect) << int(c.seq);
	}
}

TEST(Conversion, VoiceBeforeAnyHeaderIsWellFormed)
{
	memset(conversion.rawbytes, 0, sizeof conversion.rawbytes);
	std::string pkt = converted(gateway_voice(0x03));
	EXPECT_EQ(pkt.substr(0, 12), bytes({'D', 'S', 'V', 'T', 0x20, 0x00, 0xF1, 0x08, 0x20,
					    0x00, 0x01, 0x02}));
}

TEST(Conversion, OtherLengthsChangeNothing)
{
	std::string before = converted(gateway_voice(0x03));
	std::string frame(40, 'x');
	conversion.udp_payload = (unsigned char *)&frame[0];
	conversion.udp_payload_len = 40;
	prepare_rawbytes();
	EXPECT_EQ(std::string((const char *)conversion.rawbytes, conversion.rawbytes_len), before);
}


TEST_F(Capture, FilterTable)
{
	struct {
		const char *name;
		FrameShape shape;
		int payload_len;
		int pkttype;
		bool accepted;
	} cases[] = {
		{"outgoing", {}, 58, PACKET_OUTGOING, true},
		{"incoming", {}, 58, PACKET_HOST, true},
		{"broadcast", {}, 58, PACKET_BROADCAST, false},
		{"multicast", {}, 58, PACKET_MULTICAST, false},
		{"other host", {}, 58, PACKET_OTHERHOST, false},
		{"voice 29", {}, 29, PACKET_HOST, true},
		{"voice 32", {}, 32, PACKET_HOST, true},
		{"payload 56", {}, 56, PACKET_HOST, false},
		{"payload 27", {}, 27, PACKET_HOST, false},
		{"payload 57", {}, 57, PACKET_HOST, false},
		{"payload 30", {}, 30, PACKET_HOST, false},
		{"IPv6 type", {.ethertype = 0x86DD}, 58, PACKET_HOST, false},
		{"TCP", {.protocol = 6}, 58, PACKET_HOST, false},
		{"more fragments", {.frag = 0x2000}, 58, PACKET_HOST, false},
		{"offset alone", {.frag = 0x0010}, 58, PACKET_HOST, true},
		{"source port", {.sport = 20001}, 58, PACKET_HOST, false},
		{"destination port", {.dport = 40000}, 58, PACKET_HOST, false},
		{"options IHL 6", {.ihl = 6}, 58, PACKET_HOST, true},
		{"options IHL 15", {.ihl = 15}, 58, PACKET_HOST, true},
		{"total length too long", {.total_adjust = 1}, 58, PACKET_HOST, false},
	};
	for (auto &c : cases) {
		std::string payload = payload_of_length(c.payload_len);
		EXPECT_EQ(capture_accepts(ethernet_frame(payload, c.shape), c.pkttype), c.accepted) << c.name;
	}
}

TEST_F(Capture, FramesCutShortAreDropped)
{
	// Every cut, inside the Ethernet, IPv4 or UDP header or the payload,
	// and with options in the IPv4 header.
	for (int ihl : {5, 15}) {
		FrameShape shape;
		shape.ihl = ihl;
		std::string frame = ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ"), shape);
		for (size_t cut = 1; cut <= frame.size(); cut++)
			EXPECT_FALSE(capture_accepts(frame, PACKET_HOST, cut)) << "ihl " << ihl << " cut " << cut;
		EXPECT_TRUE(capture_accepts(frame, PACKET_HOST));
	}
}

TEST_F(Capture, HeaderLogAndRepeaterExchange)
{
	// rpt1 ends in G: the gateway's own frame, fields exchanged.
	capture_accepts(ethernet_frame(gateway_header("DB0ABC G", "DB0ABC B", "CQCQCQ", "DL1ABC", "ID51",
					       1, 2, 0x40)));
	// Only rpt2 ends in G: the order stays.
	capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ")));
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
		"START capture: streamID=1,2, my=DL1ABC  , sfx=ID51, ur=CQCQCQ  , "
		"rpt1=DB0ABC B, rpt2=DB0ABC G, 58 bytes\n",
		"END capture: streamID=1,2, 58 bytes\n",
		"START capture: streamID=18,52, my=DL1ABC  , sfx=ID51, ur=CQCQCQ  , "
		"rpt1=DB0ABC B, rpt2=DB0ABC G, 58 bytes\n",
	}));
	EXPECT_EQ(std::string((const char *)conversion.rawbytes + DSVT_RPT1, 16),
		  "DB0ABC BDB0ABC G");
}

TEST_F(Capture, VoiceLogsOnlyItsEnd)
{
	capture_accepts(ethernet_frame(gateway_voice(0x05)));
	capture_accepts(ethernet_frame(gateway_voice(0x4A, GW_VOICE_LONG_LEN, 7, 8)));
	EXPECT_EQ(log_lines(), (std::vector<std::string>{"END capture: streamID=7,8, 32 bytes\n"}));
}


TEST_F(FanOut, EveryStationGetsItsOwnCopy)
{
	std::string header = gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ");
	capture_accepts(ethernet_frame(header));
	capture_accepts(ethernet_frame(gateway_voice(0x01)));
	std::vector<std::string> expect = {converted(header), converted(gateway_voice(0x01))};
	EXPECT_EQ(drain(a), expect);
	EXPECT_EQ(drain(b), expect);
}

TEST_F(FanOut, EndFrameFollowsTheLastSyncFrame)
{
	capture_accepts(ethernet_frame(gateway_voice(0x40)));
	std::string last = converted(gateway_voice(0x40));
	std::string end = last;
	memset(&end[DSVT_VOICE], 0, 9);
	EXPECT_EQ(drain(a), (std::vector<std::string>{last, end}));
	EXPECT_EQ(drain(b), (std::vector<std::string>{last, end}));
	// The zeroed voice bytes stay in the station's copy alone.
	EXPECT_EQ(std::string((const char *)conversion.rawbytes, 27), last);

	capture_accepts(ethernet_frame(gateway_voice(0x4A)));
	EXPECT_EQ(drain(a).size(), 1u);
}

TEST_F(FanOut, ActiveTalkerHearsNothingUntilReleased)
{
	the_talker.SAVED_ADDR = station_address("127.0.0.2");
	capture_accepts(ethernet_frame(gateway_voice(0x01)));
	EXPECT_TRUE(drain(a).empty());
	EXPECT_EQ(drain(b).size(), 1u);
	idle_release();
	capture_accepts(ethernet_frame(gateway_voice(0x02)));
	EXPECT_EQ(drain(a).size(), 1u);
}

TEST_F(Capture, MoreStationsThanOneSendBatch)
{
	// 150 stations: more than two batches of datagrams per frame, and
	// the end frame of the last one spills into a batch of its own.
	MAX_USERS = 150;
	std::vector<int> fds;
	for (int i = 0; i < 150; i++) {
		char ip[16];
		snprintf(ip, sizeof ip, "127.0.1.%d", i + 1);
		fds.push_back(udp_socket(ip, LISTEN_PORT));
		keepalive_from(ip, "DL1ABC");
	}
	capture_accepts(ethernet_frame(gateway_voice(0x40)));
	std::string last = converted(gateway_voice(0x40));
	std::string end = last;
	memset(&end[DSVT_VOICE], 0, 9);
	for (int fd : fds) {
		EXPECT_EQ(drain(fd, 5), (std::vector<std::string>{last, end}));
		close(fd);
	}
}

// The walks only queue packets of fixed lengths; a longer one is a
// fault in the program and must not vanish unnoticed.
TEST(SendQueue, OverlongDatagramIsAProgrammingError)
{
	unsigned char big[SEND_QUEUE_MAX_LEN + 1] = {};
	ip_address to = station_address("127.0.0.1", 9);
	EXPECT_DEATH(queue_datagram(big, sizeof big, &to, nullptr), "at most 56 fit");
}

TEST_F(Capture, EmptyTableStillLogsAndConverts)
{
	EXPECT_TRUE(capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ"))));
	EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(Gateway, TalkerReachesGatewayByteForByte)
{
	from("127.0.0.2", header());
	from("127.0.0.2", voice(0x01));
	from("127.0.0.2", voice(0x42));
	EXPECT_EQ(drain(gw), (std::vector<std::string>{header(), voice(0x01), voice(0x42)}));
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
		"START user: streamID=1,0, my=DL9XYZ  , sfx=    , ur=CQCQCQ  , rpt1=DB0XYZ B, "
		"rpt2=DB0XYZ G, 56 bytes fromIP=127.0.0.2\n",
		"END user: streamID=1,0, 27 bytes from IP=127.0.0.2\n",
	}));
	EXPECT_EQ(talker_text(), "127.0.0.2");	// the end flag ends no turn
}

TEST_F(Gateway, OneTalkerAtATime)
{
	from("127.0.0.9", header());		// not registered
	from("127.0.0.2", voice(0x01));		// voice without a talker
	EXPECT_TRUE(drain(gw).empty());
	EXPECT_TRUE(log_lines().empty());

	from("127.0.0.2", header(1));
	advance_clock(1, 999999);
	run_iteration();
	from("127.0.0.3", header(2));		// refused: 1.999999 s of silence
	from("127.0.0.3", voice(0x01, 2));
	from("127.0.0.2", header(3), 50001);	// the talker, any port: accepted
	EXPECT_EQ(drain(gw), (std::vector<std::string>{header(1), header(3)}));

	advance_clock(2);
	run_iteration();			// released after 2.000000 s
	EXPECT_EQ(log_lines().back(), "End transmission from IP 127.0.0.2\n");
	EXPECT_EQ(talker_text(), "");
	from("127.0.0.3", header(4));
	EXPECT_EQ(drain(gw), (std::vector<std::string>{header(4)}));
}

TEST_F(Gateway, RemovedTalkerFinishesWithVoiceOnly)
{
	from("127.0.0.2", header(1));
	ASSERT_TRUE(forget_station("127.0.0.2"));
	from("127.0.0.2", voice(0x01));
	from("127.0.0.2", header(2));
	EXPECT_EQ(drain(gw), (std::vector<std::string>{header(1), voice(0x01)}));
}

// The packet that ends a stream at the gateway when the talk limit ends
// the turn: the talker's stream, frame `frame` with the end flag, the
// voice bytes of silence and that frame's slow data.
std::string end_packet(unsigned char id, unsigned char frame)
{
	return bytes({'D', 'S', 'V', 'T', 0x20, 0x00, 0xF1, 0x08, 0x20, 0x00, 0x01, 0x02, id, 0,
		      0x40 | frame, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
	       (frame == 0 ? bytes({0x55, 0x2D, 0x16}) : bytes({0x70, 0x4F, 0x93}));
}

// A turn ends when it has lasted TALK_LIMIT, not a microsecond before,
// in the loop pass that finds it so; the gateway gets the next frame of
// the stream with the end flag, unless the talker had sent its own.
TEST_F(Gateway, TalkLimitEndsTheTurnWithAnEndPacket)
{
	struct {
		const char *name;
		std::vector<std::string> then;	// after the header, at 1.5 s
		std::vector<std::string> end;	// what follows at the limit
		int bytes;
	} cases[] = {
		// Its own header again: the turn goes on from the first one.
		{"header only", {header(1)}, {end_packet(1, 0)}, 27},
		{"frame 5", {voice(0x03), voice(0x05)}, {end_packet(1, 6)}, 27},
		{"frame 20", {voice(0x14)}, {end_packet(1, 0)}, 27},
		{"another stream ID", {voice(0x07, 9)}, {end_packet(9, 8)}, 27},
		{"end flag sent", {voice(0x45)}, {}, 0},
	};
	TALK_LIMIT = 3;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		from("127.0.0.2", header(1));
		advance_clock(1, 500000);
		for (const std::string &pkt : c.then)
			from("127.0.0.2", pkt);
		advance_clock(1, 499999);
		run_iteration();
		EXPECT_EQ(talker_text(), "127.0.0.2");
		advance_clock(0, 1);
		log_clear();
		run_iteration();
		EXPECT_EQ(talker_text(), "");
		std::vector<std::string> expect = {header(1)};
		expect.insert(expect.end(), c.then.begin(), c.then.end());
		expect.insert(expect.end(), c.end.begin(), c.end.end());
		EXPECT_EQ(drain(gw), expect);
		unsigned char id = c.then.back()[DSVT_STREAM_ID];
		EXPECT_EQ(log_lines(), (std::vector<std::string>{
			"END user: streamID=" + std::to_string(id) + ",0, talk limit 3 s reached, " +
			std::to_string(c.bytes) + " bytes from IP=127.0.0.2\n"}));
		advance_clock(2);	// the pause that lets it talk again
	}
}

// At the limit the channel is free for the others at once; the station
// cut off is dropped, under a count of its own and without a line, until
// it has paused for 2 s, and then takes a turn of its own length again.
TEST_F(Gateway, TalkLimitFreesTheChannelAndHoldsTheStationOff)
{
	TALK_LIMIT = 5;
	from("127.0.0.2", header(1));
	for (int i = 1; i < 5; i++) {
		advance_clock(1);
		from("127.0.0.2", voice(0x00 + i));
	}
	advance_clock(1);
	run_iteration();
	ASSERT_EQ(talker_text(), "");
	drain(gw);
	log_clear();

	from("127.0.0.3", header(2));		// another station: at once
	EXPECT_EQ(talker_text(), "127.0.0.3");
	from("127.0.0.2", voice(0x05));		// the stuck one sends on
	advance_clock(1, 500000);
	from("127.0.0.3", voice(0x01, 2));
	from("127.0.0.2", header(3));		// 1.5 s of silence: refused
	from("127.0.0.3", voice(0x42, 2));
	advance_clock(1, 999999);
	from("127.0.0.2", header(4));		// 1.999999 s: refused again
	advance_clock(0, 1);
	run_iteration();			// the other's turn ends idle
	EXPECT_EQ(talker_text(), "");
	EXPECT_EQ(drain(gw), (std::vector<std::string>{header(2), voice(0x01, 2), voice(0x42, 2)}));
	EXPECT_EQ(counters.dropped[DROPPED_TALK_LIMIT], 3u);
	EXPECT_EQ(counters.dropped[DROPPED_BUSY] + counters.dropped[DROPPED_NOT_TALKER], 0u);
	EXPECT_EQ(log_lines().size(), 3u);	// START, END and End of the other

	advance_clock(2);
	from("127.0.0.2", header(5));		// after a pause of 2 s
	EXPECT_EQ(talker_text(), "127.0.0.2");
	for (int i = 1; i < 5; i++) {
		advance_clock(1);
		from("127.0.0.2", voice(0x00 + i, 5));
	}
	advance_clock(0, 999999);
	run_iteration();
	EXPECT_EQ(talker_text(), "127.0.0.2");	// its new turn counts anew
	advance_clock(0, 1);
	run_iteration();
	EXPECT_EQ(talker_text(), "");
}

// Without a limit a turn lasts as long as the station sends.
TEST_F(Gateway, NoTalkLimitNoEnd)
{
	ASSERT_EQ(TALK_LIMIT, 0);	// the built-in value: a file without the key
	from("127.0.0.2", header(1));
	for (int i = 0; i < 10; i++) {
		advance_clock(1, 900000);
		from("127.0.0.2", voice(i % 21));
		run_iteration();
	}
	EXPECT_EQ(talker_text(), "127.0.0.2");
	EXPECT_EQ(talk_left(), -1);
	EXPECT_EQ(drain(gw).size(), 11u);
	EXPECT_EQ(log_lines().size(), 1u);	// START user alone
}

TEST_F(Gateway, IdleReleaseWithNobodyTalkingDoesNothing)
{
	advance_clock(10);
	run_iteration();
	idle_release();
	EXPECT_TRUE(log_lines().empty());
}

} // namespace
