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
#include "net/sockets.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "wire/packets.h"
#include "frames.h"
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

struct Capture : ::testing::Test {
	void SetUp() override { fresh_server(); }
	void TearDown() override { close_server(); }
};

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

// The user-to-gateway path; the gateway is a socket on loopback.
struct Gateway : ::testing::Test {
	int gw = -1;
	void SetUp() override
	{
		fresh_server();
		gw = udp_socket("127.0.0.1", 0);
		toDst4 = inet_address("127.0.0.1", socket_port(gw));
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

namespace {

// The log lines that a remote sender can cause at will are limited per
// kind; what they report is still relayed in full.
struct Flood : FanOut {
	int gw = -1;
	void SetUp() override
	{
		FanOut::SetUp();
		gw = udp_socket("127.0.0.1", 0);
		toDst4 = inet_address("127.0.0.1", socket_port(gw));
		log_clear();
	}
	void TearDown() override
	{
		close(gw);
		FanOut::TearDown();
	}
	int lines_starting(const std::string &prefix)
	{
		int n = 0;
		for (const std::string &line : log_lines())
			n += line.compare(0, prefix.size(), prefix) == 0;
		return n;
	}
};

int burst_of(log_kind kind)
{
	return log_allowances[log_kind_group(kind)].burst;
}

// Each kind of line a remote sender can cause, flooded on its own: its
// group's burst is written, the rest is counted under the kind's name a
// second after the first line left out, and everything is still relayed.
// The admissions are of stations removed again at once, so that the
// table never fills.
TEST_F(Flood, EveryKindIsLimitedAndEverythingIsRelayed)
{
	const int events = 120;
	static int admitted = 0;
	struct row {
		log_kind kind;
		const char *lead;	// how its lines begin
		std::function<void(int)> cause;
		std::function<int()> relayed;	// what got through, counted
	} rows[] = {
		{START_USER_LINE, "START user", [](int) { Gateway::from("127.0.0.2", Gateway::header()); },
		 [&] { return int(drain(gw, 5).size()); }},
		{END_USER_LINE, "END user", [](int) { Gateway::from("127.0.0.2", Gateway::voice(0x45)); },
		 [&] { return int(drain(gw, 5).size()) - 1; }},
		{NEW_CALL_LINE, "new CALL", [](int i) {
			 a_user key = {};
			 snprintf(key.ip, sizeof key.ip, "127.0.2.%d", (unsigned char)(i + 1));
			 keepalive_from(key.ip, "DL1ABC");
			 // Taken out behind the log's back: a removal would
			 // write lines of its own.
			 if (forget_station(key.ip))
				 admitted++;
		 }, [] { return admitted; }},
		{START_CAPTURE_LINE, "START capture", [&](int) {
			 capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ")));
		 }, [&] { return int(drain(a, 5).size()); }},
		{END_CAPTURE_LINE, "END capture", [&](int) {
			 capture_accepts(ethernet_frame(gateway_voice(0x45)));
		 }, [&] { return int(drain(a, 5).size()); }},
	};
	MAX_USERS = 60;
	for (row &r : rows) {
		SCOPED_TRACE(r.lead);
		reset_log_limits();
		if (r.kind == END_USER_LINE) {
			Gateway::from("127.0.0.2", Gateway::header());	// the talker's turn first
			reset_log_limits();
		}
		log_clear();
		for (int i = 0; i < events; i++)
			r.cause(i);
		EXPECT_EQ(r.relayed(), events);
		EXPECT_EQ(lines_starting(r.lead), burst_of(r.kind));

		// The count comes a second after the first line left out.
		std::string summary = std::to_string(events - burst_of(r.kind)) +
				      " similar lines suppressed (" + log_kind_name(r.kind) + ")";
		advance_clock(0, 999999);
		log_suppressed_summaries();
		EXPECT_EQ(lines_starting(summary), 0);
		advance_clock(0, 1);
		log_suppressed_summaries();
		log_suppressed_summaries();
		EXPECT_EQ(lines_starting(summary), 1);
		EXPECT_EQ(log_lines().size(), size_t(burst_of(r.kind) + 1));
		EXPECT_EQ(log_held_back_total(), events - burst_of(r.kind));
		the_talker.SAVED_ADDR = {};
	}
}

// Each group spends its own allowance: 120 stations that time out in
// one pass spend the notes' and the table's, while the repeater's
// transmissions and a station's are logged whole meanwhile.
TEST_F(Flood, EachGroupHasAnAllowanceOfItsOwn)
{
	MAX_USERS = 200;
	for (int i = 0; i < 118; i++) {
		char ip[16];
		snprintf(ip, sizeof ip, "127.0.3.%d", i + 1);
		keepalive_from(ip, "DL1ABC");
	}
	reset_log_limits();
	log_clear();
	for (int pass = 0; pass < 6; pass++) {
		advance_clock(5, 1);
		run_heartbeat_pass();
	}
	EXPECT_EQ(station_count(), 0);
	EXPECT_EQ(lines_starting("countdown for "), burst_of(COUNTDOWN_LINE));
	EXPECT_EQ(lines_starting("Trying to remove "), 0);
	EXPECT_EQ(lines_starting("call="), burst_of(TIMEOUT_REMOVED_LINE));
	capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ", "DL1ABC", "ID51",
						      9, 9)));
	capture_accepts(ethernet_frame(gateway_voice(0x45, GW_VOICE_LEN, 9, 9)));
	EXPECT_EQ(lines_starting("START capture: streamID=9,9"), 1);
	EXPECT_EQ(lines_starting("END capture: streamID=9,9"), 1);

	// A second later every count comes at once, none waiting for
	// another.
	advance_clock(1);
	log_suppressed_summaries();
	std::vector<std::string> lines = log_lines();
	std::vector<std::string> counts(lines.end() - 3, lines.end());
	EXPECT_EQ(counts, (std::vector<std::string>{
				  "70 similar lines suppressed (timeout, removed)\n",
				  "100 similar lines suppressed (countdown)\n",
				  "120 similar lines suppressed (Trying to remove)\n"}));
	EXPECT_EQ(log_held_back_total(), 70 + 100 + 120);
}

// The link lines of a flapping link: each kind is limited, and each
// counted exactly. A link and an unlink of a reflector that never
// answered write two START capture lines, three link lines, "Trying to
// remove" and the unlink's "Could not find the connected station".
TEST_F(Flood, LinkFlappingIsLimitedAndCounted)
{
	add_link("127.0.0.5", "KVZ002");
	const int pairs = 100;
	for (int i = 0; i < pairs; i++) {
		capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BL")));
		capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BU")));
	}
	EXPECT_EQ(the_link.to_ip[0], '\0');
	advance_clock(1);
	log_suppressed_summaries();
	struct {
		const char *lead;
		const char *kind;
	} kinds[] = {
		{"trying to link to KVZ002B", "trying to link"},
		{"sending link command to KVZ002B 127.0.0.5", "sending link command"},
		{"trying to link from ", "trying to link from"},
		{"Trying to remove KVZ002(127.0.0.5)", "Trying to remove"},
		{"Could not find the connected station KVZ002 127.0.0.5 to unlink",
		 "Could not find the connected station"},
		{"START capture", "START capture"},
	};
	for (const auto &k : kinds) {
		SCOPED_TRACE(k.lead);
		int written = lines_starting(k.lead);
		int want = k.kind == std::string("START capture") ? 2 * pairs : pairs;
		EXPECT_LT(written, want);
		EXPECT_EQ(lines_starting(std::to_string(want - written) + " similar lines suppressed (" +
					 k.kind + ")\n"), 1);
	}
}

// While a count of a group is still to come, the group's lines wait
// with it, so a users=N never comes before the count of the admissions
// it includes; the state lines and the exit line come after every
// count, due or not.
TEST_F(Flood, CountsComeBeforeEveryUsersCount)
{
	reset_log_limits();
	MAX_USERS = 200;
	char ip[16];
	for (int i = 0; i < burst_of(NEW_CALL_LINE); i++) {
		snprintf(ip, sizeof ip, "127.0.4.%d", (unsigned char)(i + 1));
		keepalive_from(ip, "DL1ABC");
	}
	log_clear();
	keepalive_from("127.0.3.1", "DL1ABC");
	keepalive_from("127.0.3.2", "DL2ABC");
	// Half a second refills a line, but the count is still to come.
	advance_clock(0, 500000);
	keepalive_from("127.0.3.3", "DL3ABC");
	EXPECT_TRUE(log_lines().empty());
	advance_clock(0, 500000);
	log_suppressed_summaries();
	keepalive_from("127.0.3.4", "DL4ABC");
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       "3 similar lines suppressed (new CALL)\n",
				       "new CALL=DL4ABC,ip=127.0.3.4, users=56\n"}));

	log_clear();
	keepalive_from("127.0.3.5", "DL5ABC");
	keepalive_from("127.0.3.6", "DL6ABC");
	for (int i = 0; i < burst_of(START_USER_LINE) + 1; i++)
		Gateway::from("127.0.3.6", Gateway::header());
	reload();
	std::vector<std::string> lines = log_lines();
	auto state = std::find(lines.begin(), lines.end(), "State: users=58, MAX_USERS=200\n");
	ASSERT_TRUE(state - lines.begin() >= 2) << testing::PrintToString(lines);
	EXPECT_EQ(*(state - 2), "1 similar lines suppressed (START user)\n");
	EXPECT_EQ(*(state - 1), "1 similar lines suppressed (new CALL)\n");
	EXPECT_EQ(lines.back(), "State: end\n");
}

// Under a flood that goes on, each kind's count comes every second: no
// count waits more than a second and one iteration for its line, however
// many kinds are held back at once. Every line is written or counted.
TEST_F(Flood, NoCountWaitsLongerThanASecond)
{
	reset_log_limits();
	MAX_USERS = 1000;
	long caused = 0, counted = 0, relayed = 0;
	std::vector<long> caused_at;	// lines caused up to each 50 ms step
	for (int step = 0; step < 200; step++) {
		advance_clock(0, 50000);
		log_clear();
		log_suppressed_summaries();
		for (int i = 0; i < 10; i++) {
			Gateway::from("127.0.0.2", Gateway::header());
			capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ")));
		}
		caused += 10;
		caused_at.push_back(caused);
		relayed += long(drain(gw, 5).size());
		for (const std::string &line : log_lines()) {
			if (line.compare(0, 11, "START user:") == 0)
				counted++;
			else if (line.find("similar lines suppressed (START user)") != std::string::npos)
				counted += atol(line.c_str());
		}
		// What was caused a second and a step ago is in the log by now.
		if (step >= 21) {
			ASSERT_GE(counted, caused_at[step - 21]) << "step " << step;
		}
	}
	advance_clock(1);
	log_clear();
	log_suppressed_summaries();
	for (const std::string &line : log_lines())
		if (line.find("similar lines suppressed (START user)") != std::string::npos)
			counted += atol(line.c_str());
	EXPECT_EQ(counted, caused);
	EXPECT_EQ(relayed, caused);
}

// Once the burst is spent, a group's lines come at about its rate; a
// quiet minute refills the burst, and a header every 5 s is always
// logged and brings no count.
TEST_F(Flood, AfterTheBurstTheGroupsRate)
{
	reset_log_limits();
	for (int i = 0; i < 3 * burst_of(START_USER_LINE); i++)
		Gateway::from("127.0.0.2", Gateway::header());
	log_clear();
	const int seconds = 10;
	for (int i = 0; i < 20 * seconds; i++) {
		advance_clock(0, 50000);
		log_suppressed_summaries();
		Gateway::from("127.0.0.2", Gateway::header());
	}
	int rate = log_allowances[REMOTE_STREAM_GROUP].rate;
	EXPECT_LE(lines_starting("START user:"), seconds * rate);
	EXPECT_GE(lines_starting("START user:"), (seconds - 2) * rate);

	advance_clock(60);
	log_suppressed_summaries();
	log_clear();
	for (int i = 0; i < 100; i++) {
		advance_clock(5);
		log_suppressed_summaries();
		Gateway::from("127.0.0.2", Gateway::header());
	}
	EXPECT_EQ(lines_starting("START user:"), 100);
	EXPECT_EQ(log_lines().size(), 100u);
}

// A local stream whose end frame was lost is ended a second after its
// last frame, with a line that says so; a stream that ended with its end
// frame writes no such line.
TEST_F(Flood, LocalStreamWithoutEndFrameEndsAfterASecond)
{
	capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ", "DL1ABC", "ID51",
						      3, 4)));
	capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "CQ", "DL1ABC", "ID51",
						      5, 6)));
	advance_clock(0, 600000);
	capture_accepts(ethernet_frame(gateway_voice(0x05, GW_VOICE_LEN, 3, 4)));
	capture_accepts(ethernet_frame(gateway_voice(0x45, GW_VOICE_LEN, 5, 6)));
	log_clear();
	advance_clock(1);
	end_silent_streams();
	EXPECT_TRUE(log_lines().empty());
	advance_clock(0, 1);
	end_silent_streams();
	end_silent_streams();
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       "END capture: streamID=3,4, no end frame, 1 s without frames\n"}));
}

} // namespace
