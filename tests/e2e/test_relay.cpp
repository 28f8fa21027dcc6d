// SPDX-License-Identifier: GPL-3.0-or-later
// The relay in the running server: transmissions overheard between a
// gateway socket and a repeater socket on a veth link reach every
// registered station as DSVT packets, and one station's stream reaches
// the gateway's DSVT port.
//
//   server namespace                       repeater namespace
//   gateway 198.18.1.1:20000  <-- veth -->  repeater 198.18.1.2:20000
//   server  127.0.0.1:30001, gateway DSVT port 127.0.0.1:40000
//   stations 127.0.0.2:30001 and 127.0.0.3:30001
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "repeater_pair.h"
#include "wire/packets.h"

class E2eRelay : public E2eRepeaterPair {
protected:
	std::string log;
	int station[2] = {-1, -1};

	void SetUp() override
	{
		E2eRepeaterPair::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		start();
		if (HasFatalFailure())
			return;
		log = srv->log;

		station[0] = udp_open(&env, srv_ns, "127.0.0.2", LISTEN_PORT);
		station[1] = udp_open(&env, srv_ns, "127.0.0.3", LISTEN_PORT);
		for (int fd : {station[0], station[1]})
			ASSERT_GE(fd, 0);
		const unsigned char k1[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
		const unsigned char k2[7] = {'S', 'T', 'N', '2', ' ', ' ', 0};
		ASSERT_TRUE(udp_send(station[0], "127.0.0.1", LISTEN_PORT, k1, 7));
		ASSERT_TRUE(udp_send(station[1], "127.0.0.1", LISTEN_PORT, k2, 7));
		ASSERT_TRUE(log_wait(log, "new CALL=STN2  ,ip=127.0.0.3, users=2\n", 2000))
			<< read_file(log);
	}
};

// One transmission as a list of frames: a header, then voice frames with
// these sequence bytes.
static std::vector<std::vector<unsigned char>> transmission(const tx_header &h,
							     const std::vector<unsigned char> &seqs,
							     int voice_len)
{
	std::vector<std::vector<unsigned char>> frames = {gw_header_frame(h)};
	for (unsigned char seq : seqs)
		frames.push_back(gw_voice_frame(h.stream_id, seq, voice_len));
	return frames;
}

// What a station must receive for that transmission: the header as
// converted (with rpt1 and rpt2 as given in want), the voice packets, and
// the end frame after the voice packet with the end flag and frame 0.
static void expect_packets(const std::vector<std::vector<unsigned char>> &got,
			   const tx_header &want, const std::vector<unsigned char> &seqs)
{
	size_t i = 0;
	ASSERT_GE(got.size(), 1u);
	EXPECT_EQ(header_mismatch(got[i++], want), "");
	for (unsigned char seq : seqs) {
		ASSERT_LT(i, got.size()) << "missing voice packet, seq " << (int)seq;
		EXPECT_EQ(voice_mismatch(got[i++], want.stream_id, seq), "") << "seq " << (int)seq;
		if ((seq & END_FLAG) && (seq & FRAME_MASK) == 0) {
			ASSERT_LT(i, got.size()) << "missing end frame";
			EXPECT_EQ(voice_mismatch(got[i++], want.stream_id, seq, true), "") << "end frame";
		}
	}
	EXPECT_EQ(got.size(), i) << "more packets than the transmission holds";
}

static std::string start_capture_line(const tx_header &h)
{
	char line[200];
	snprintf(line, sizeof line,
		 "START capture: streamID=%d,%d, my=%.8s, sfx=%.4s, ur=%.8s, rpt1=%.8s, rpt2=%.8s, 58 bytes\n",
		 h.stream_id[0], h.stream_id[1], h.my, h.sfx, h.ur, h.rpt1, h.rpt2);
	return line;
}

static std::string end_capture_line(const tx_header &h, int voice_len)
{
	char line[80];
	snprintf(line, sizeof line, "END capture: streamID=%d,%d, %d bytes\n", h.stream_id[0],
		 h.stream_id[1], voice_len);
	return line;
}

// Both directions on the link are overheard: gateway to repeater as sent
// by this host, repeater to gateway as received by it. A header whose rpt1
// ends in 'G' has rpt1 and rpt2 exchanged.
TEST_F(E2eRelay, CapturedTransmissionsReachEveryStationExactly)
{
	struct row {
		const char *name;
		bool from_gateway;
		tx_header sent;
		const char *rpt1_out, *rpt2_out;
		int voice_len;
	};
	const row rows[] = {
		{"gateway to repeater", true,
		 {{0x12, 0x34}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"},
		 "KVZ001 C", "KVZ001 G", 29},
		{"repeater to gateway", false,
		 {{0x56, 0x78}, "KVZ001 G", "KVZ001 B", "CQCQCQ  ", "TEST2  P", "EFGH"},
		 "KVZ001 B", "KVZ001 G", 32},
	};
	const std::vector<unsigned char> seqs = {0x00, 0x01, 0x02, 0x14, 0x40};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		int from = r.from_gateway ? gateway : repeater;
		const char *to = r.from_gateway ? "198.18.1.2" : "198.18.1.1";
		for (const auto &f : transmission(r.sent, seqs, r.voice_len))
			ASSERT_TRUE(udp_send(from, to, GW_FRAME_PORT, f.data(), f.size()));

		tx_header want = r.sent;
		want.rpt1 = r.rpt1_out;
		want.rpt2 = r.rpt2_out;
		for (int s = 0; s < 2; s++) {
			SCOPED_TRACE(s);
			expect_packets(udp_collect_stream(station[s], 300), want, seqs);
		}
		EXPECT_EQ(log_count(log, start_capture_line(want)), 1) << read_file(log);
		EXPECT_EQ(log_count(log, end_capture_line(want, r.voice_len)), 1);
	}
	// Nothing of the stream goes to the gateway's DSVT port.
	unsigned char buf[64];
	EXPECT_EQ(udp_recv(gw_dsvt, buf, sizeof buf, 0), -1);
}

// A voice frame overheard before any header since the start (a server
// started in the middle of a transmission) still goes out as a
// well-formed DSVT voice packet.
TEST_F(E2eRelay, VoiceBeforeAnyHeaderIsWellFormed)
{
	const unsigned char sid[2] = {0x01, 0x02};
	std::vector<unsigned char> f = gw_voice_frame(sid, 0x05);
	ASSERT_TRUE(udp_send(gateway, "198.18.1.2", GW_FRAME_PORT, f.data(), f.size()));
	for (int s = 0; s < 2; s++) {
		SCOPED_TRACE(s);
		std::vector<std::vector<unsigned char>> got = udp_collect_stream(station[s], 300);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(voice_mismatch(got[0], sid, 0x05), "");
	}
}

// A gateway frame that arrives as a link-layer broadcast is not the
// gateway's traffic and is dropped; the unicast frame after it is relayed.
TEST_F(E2eRelay, BroadcastFrameIsNotRelayed)
{
	const tx_header bcast = {{0x9A, 0xBC}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "BCAST   ", "    "};
	const tx_header ucast = {{0x56, 0x78}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "UCAST   ", "    "};
	// A socket on the broadcast address shows that the frame did reach
	// the server's side of the link.
	int heard = udp_open(&env, srv_ns, "198.18.1.255", GW_FRAME_PORT);
	ASSERT_GE(heard, 0);
	std::vector<unsigned char> f = gw_header_frame(bcast);
	ASSERT_TRUE(udp_send(repeater, "198.18.1.255", GW_FRAME_PORT, f.data(), f.size()));
	f = gw_header_frame(ucast);
	ASSERT_TRUE(udp_send(repeater, "198.18.1.1", GW_FRAME_PORT, f.data(), f.size()));
	unsigned char buf[128];
	ASSERT_EQ(udp_recv(heard, buf, sizeof buf, 2000), GW_HEADER_LEN);

	ASSERT_TRUE(log_wait(log, start_capture_line(ucast), 2000)) << read_file(log);
	for (int s = 0; s < 2; s++) {
		SCOPED_TRACE(s);
		std::vector<std::vector<unsigned char>> got = udp_collect_stream(station[s], 300);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(header_mismatch(got[0], ucast), "");
	}
	EXPECT_EQ(log_count(log, start_capture_line(bcast)), 0) << read_file(log);
}

// The first registered station that sends a header becomes the active
// talker; its header and voice reach the gateway's DSVT port byte for
// byte from the server's address. An unregistered sender and a second
// station are dropped, and nobody is echoed.
TEST_F(E2eRelay, StationStreamReachesGatewayByteForByte)
{
	int stranger = udp_open(&env, srv_ns, "127.0.0.9", LISTEN_PORT);
	ASSERT_GE(stranger, 0);
	const tx_header h = {{0x0A, 0x0B}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STN1    ", "RMT "};
	std::vector<unsigned char> header = user_header(h);
	// A wrong header check field: the path forwards, it does not repair.
	header[54] ^= 0xFF;
	std::vector<std::vector<unsigned char>> talker = {header};
	for (unsigned char seq : {0x00, 0x01, 0x41})
		talker.push_back(user_voice(h.stream_id, seq));
	std::vector<unsigned char> other = header;
	other[12] = 0x77;	// another stream from the second station

	ASSERT_TRUE(udp_send(stranger, "127.0.0.1", LISTEN_PORT, other.data(), other.size()));
	ASSERT_TRUE(udp_send(station[0], "127.0.0.1", LISTEN_PORT, talker[0].data(), DSVT_HEADER_LEN));
	ASSERT_TRUE(udp_send(station[1], "127.0.0.1", LISTEN_PORT, other.data(), other.size()));
	ASSERT_TRUE(udp_send(station[1], "127.0.0.1", LISTEN_PORT, talker[1].data(), DSVT_VOICE_LEN));
	for (size_t i = 1; i < talker.size(); i++)
		ASSERT_TRUE(udp_send(station[0], "127.0.0.1", LISTEN_PORT, talker[i].data(),
				     DSVT_VOICE_LEN));

	unsigned char buf[2048];
	for (size_t i = 0; i < talker.size(); i++) {
		SCOPED_TRACE(i);
		sockaddr_in from = {};
		int n = udp_recv(gw_dsvt, buf, sizeof buf, 2000, &from);
		ASSERT_EQ(n, (int)talker[i].size());
		EXPECT_EQ(std::vector<unsigned char>(buf, buf + n), talker[i]);
		EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
		EXPECT_EQ(ntohs(from.sin_port), LISTEN_PORT);
	}
	EXPECT_EQ(udp_recv(gw_dsvt, buf, sizeof buf, 300), -1) << "a dropped packet reached the gateway";
	for (int s = 0; s < 2; s++)
		EXPECT_EQ(udp_recv_stream(station[s], buf, sizeof buf, 0), -1) << "station " << s;

	EXPECT_EQ(log_count(log, "START user: streamID=10,11, my=STN1    , sfx=RMT , ur=CQCQCQ  , "
				 "rpt1=KVZ001 C, rpt2=KVZ001 G, 56 bytes fromIP=127.0.0.2\n"),
		  1)
		<< read_file(log);
	EXPECT_EQ(log_count(log, "END user: streamID=10,11, 27 bytes from IP=127.0.0.2\n"), 1);
	EXPECT_TRUE(log_wait(log, "End transmission from IP 127.0.0.2\n", 3000));
}

// A registered station floods datagrams of a header's and a voice
// packet's length that are not stream packets (random bytes, or the
// signature with the wrong kind byte) before and while another station
// talks. The talker keeps its turn, the gateway receives exactly the
// talker's packets, and the flooding station never opens a turn.
TEST_F(E2eRelay, FloodOfStreamLengthsNeverTakesTheTurn)
{
	std::mt19937 rng(2027);
	auto junk = [&](int i) {
		std::vector<unsigned char> pkt(i % 2 ? DSVT_HEADER_LEN : DSVT_VOICE_LEN);
		for (unsigned char &b : pkt)
			b = (unsigned char)rng();
		if (i % 4 >= 2) {	// the signature, and the other length's kind
			memcpy(pkt.data(), "DSVT", 4);
			pkt[4] = pkt.size() == DSVT_HEADER_LEN ? 0x20 : 0x10;
		} else if (memcmp(pkt.data(), "DSVT", 4) == 0) {
			pkt[0] ^= 0x20;
		}
		return pkt;
	};
	auto flood = [&](int count) {
		for (int i = 0; i < count; i++) {
			std::vector<unsigned char> pkt = junk(i);
			ASSERT_TRUE(udp_send(station[1], "127.0.0.1", LISTEN_PORT, pkt.data(), pkt.size()));
		}
	};

	const tx_header h = {{0x0C, 0x0D}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STN1    ", "RMT "};
	std::vector<std::vector<unsigned char>> talker = {user_header(h)};
	for (int k = 0; k < 30; k++) {
		unsigned char seq = (unsigned char)(k % 21 | (k == 29 ? END_FLAG : 0));
		talker.push_back(user_voice(h.stream_id, seq));
	}

	flood(500);
	for (const std::vector<unsigned char> &pkt : talker) {
		ASSERT_TRUE(udp_send(station[0], "127.0.0.1", LISTEN_PORT, pkt.data(), pkt.size()));
		flood(100);
	}

	std::vector<std::vector<unsigned char>> got = udp_collect_stream(gw_dsvt, 500);
	EXPECT_EQ(got.size(), talker.size());
	EXPECT_TRUE(got == talker) << "the gateway did not receive exactly the talker's packets";
	const std::string start = "START user: streamID=12,13, my=STN1    , sfx=RMT , ur=CQCQCQ  , "
				  "rpt1=KVZ001 C, rpt2=KVZ001 G, 56 bytes fromIP=127.0.0.2\n";
	EXPECT_EQ(log_count(log, start), 1) << read_file(log);
	EXPECT_EQ(read_file(log).find("fromIP=127.0.0.3"), std::string::npos) << read_file(log);
	EXPECT_EQ(log_count(log, "END user: streamID=12,13, 27 bytes from IP=127.0.0.2\n"), 1);
}

// Gateway and repeater on one host: their traffic exists only on the
// loopback interface, where a packet socket sees every datagram twice,
// once as sent and once as received. Each stream must still reach the
// station once, byte for byte, and be logged once.
//
//   one namespace, LISTEN_IF=lo
//   gateway 127.0.0.2:20000 <-> repeater 127.0.0.3:20000
//   server 127.0.0.1:30001, station 127.0.0.4:30001
TEST_F(E2eTest, LoopbackTopologyRelaysEachFrameOnce)
{
	std::string ns = ns_create(&env);
	ASSERT_NE(ns, "");
	server_cfg cfg;
	cfg.listen_if = "lo";
	int s = server_start(&env, ns, cfg);
	ASSERT_GE(s, 0);
	const std::string &log = env.servers[s].log;
	int gateway = udp_open(&env, ns, "127.0.0.2", GW_FRAME_PORT);
	int repeater = udp_open(&env, ns, "127.0.0.3", GW_FRAME_PORT);
	int station = udp_open(&env, ns, "127.0.0.4", LISTEN_PORT);
	for (int fd : {gateway, repeater, station})
		ASSERT_GE(fd, 0);
	const unsigned char k[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
	ASSERT_TRUE(udp_send(station, "127.0.0.1", LISTEN_PORT, k, 7));
	ASSERT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.4, users=1\n", 2000));

	const std::vector<unsigned char> seqs = {0x00, 0x01, 0x02, 0x14, 0x40};
	const tx_header down = {{0x12, 0x34}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
	const tx_header up = {{0x56, 0x78}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST2   ", "EFGH"};
	for (bool from_gateway : {true, false}) {
		SCOPED_TRACE(from_gateway ? "gateway to repeater" : "repeater to gateway");
		const tx_header &h = from_gateway ? down : up;
		for (const auto &f : transmission(h, seqs, 29))
			ASSERT_TRUE(udp_send(from_gateway ? gateway : repeater,
					     from_gateway ? "127.0.0.3" : "127.0.0.2", GW_FRAME_PORT,
					     f.data(), f.size()));
		expect_packets(udp_collect_stream(station, 300), h, seqs);
		EXPECT_EQ(log_count(log, start_capture_line(h)), 1) << read_file(log);
		EXPECT_EQ(log_count(log, end_capture_line(h, 29)), 1);
	}
}

// A station that never unkeys, against TALK_LIMIT=2: two seconds into
// its turn the gateway gets the end of its stream from the server, the
// next frame with the end flag and silence, then nothing more of it,
// and a second station's stream comes through at once.
//
//   one namespace, LISTEN_IF=lo
//   server 127.0.0.1:30001, gateway DSVT port 127.0.0.1:40000
//   stations 127.0.0.2:30001 (stuck) and 127.0.0.3:30001
TEST_F(E2eTest, TalkLimitEndsAStuckStreamAtTheGateway)
{
	std::string ns = ns_create(&env);
	ASSERT_NE(ns, "");
	server_cfg cfg;
	cfg.listen_if = "lo";
	cfg.talk_limit = 2;
	int s = server_start(&env, ns, cfg);
	ASSERT_GE(s, 0);
	const std::string &log = env.servers[s].log;
	int gw_dsvt = udp_open(&env, ns, "127.0.0.1", GW_PORT);
	int stuck = udp_open(&env, ns, "127.0.0.2", LISTEN_PORT);
	int other = udp_open(&env, ns, "127.0.0.3", LISTEN_PORT);
	for (int fd : {gw_dsvt, stuck, other})
		ASSERT_GE(fd, 0);
	const unsigned char k1[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
	const unsigned char k2[7] = {'S', 'T', 'N', '2', ' ', ' ', 0};
	ASSERT_TRUE(udp_send(stuck, "127.0.0.1", LISTEN_PORT, k1, 7));
	ASSERT_TRUE(udp_send(other, "127.0.0.1", LISTEN_PORT, k2, 7));
	ASSERT_TRUE(log_wait(log, "new CALL=STN2  ,ip=127.0.0.3, users=2\n", 2000));

	const tx_header h = {{0x21, 0x22}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STN1    ", "    "};
	std::vector<unsigned char> hdr = user_header(h);
	ASSERT_TRUE(udp_send(stuck, "127.0.0.1", LISTEN_PORT, hdr.data(), hdr.size()));
	// A frame each 20 ms for 2.5 s, as a transmitter that never stops.
	for (int k = 0; k < 125; k++) {
		std::vector<unsigned char> v = user_voice(h.stream_id, (unsigned char)(k % 21));
		ASSERT_TRUE(udp_send(stuck, "127.0.0.1", LISTEN_PORT, v.data(), v.size()));
		usleep(20000);
	}
	const tx_header h2 = {{0x31, 0x32}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "STN2    ", "    "};
	std::vector<unsigned char> hdr2 = user_header(h2);
	ASSERT_TRUE(udp_send(other, "127.0.0.1", LISTEN_PORT, hdr2.data(), hdr2.size()));

	// More than udp_collect_stream takes: some 100 frames and the rest.
	std::vector<std::vector<unsigned char>> got;
	unsigned char buf[2048];
	for (int n, i = 0; i < 300 && (n = udp_recv_stream(gw_dsvt, buf, sizeof buf, 500)) >= 0; i++)
		got.emplace_back(buf, buf + n);
	ASSERT_GE(got.size(), 3u);
	EXPECT_EQ(got.front(), hdr);
	EXPECT_EQ(got.back(), hdr2);
	// Before the end, the stuck station's frames as it sent them.
	size_t end = 1;
	while (end + 1 < got.size() && got[end] == user_voice(h.stream_id, (unsigned char)((end - 1) % 21)))
		end++;
	ASSERT_EQ(end + 2, got.size()) << "the stream did not end at the gateway once, before the other";
	unsigned char frame = (unsigned char)((end - 1) % 21);
	std::vector<unsigned char> expect = user_voice(h.stream_id, frame | END_FLAG);
	memset(expect.data() + DSVT_VOICE, 0, 9);
	EXPECT_EQ(got[end], expect);
	EXPECT_EQ(log_count(log, "END user: streamID=33,34, talk limit 2 s reached, 27 bytes from "
				 "IP=127.0.0.2\n"),
		  1)
		<< read_file(log);
	EXPECT_EQ(log_count(log, "START user: streamID=49,50, my=STN2    , sfx=    , ur=CQCQCQ  , "
				 "rpt1=KVZ001 C, rpt2=KVZ001 G, 56 bytes fromIP=127.0.0.3\n"),
		  1);
}
