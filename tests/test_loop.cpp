// SPDX-License-Identifier: GPL-3.0-or-later
// The loop in virtual time: both timers, and what one iteration takes
// from the two sockets. The capture socket is stood in for by a UDP
// socket, whose datagrams arrive as frames of packet type "host".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

#include "config/config.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "shell/loop.h"
#include "base/rtptime.h"
#include "shell/signals.h"
#include "net/server_socket.h"
#include "net/capture_socket.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "wire/packets.h"
#include "frames.h"
#include "test_support.h"

namespace {

// Checks the time arithmetic first, then steps the server with run_iteration() and looks at what
// it logged, sent or stored. Input is queued on loopback sockets, or a signal raised, before the
// step that should act on it, and advance_clock() moves the time the timers see. The Loop fixture
// puts its own socket in raw_sock, while Signals points logfp at a file in a temporary directory.
TEST(Time, ValuesBehaveAsTheTimersNeed)
{
	EXPECT_EQ(RTPTime(0.02).GetSeconds(), 0u);
	EXPECT_EQ(RTPTime(0.02).GetMicroSeconds(), 20000u);
	EXPECT_EQ(RTPTime(5.0).GetSeconds(), 5u);
	EXPECT_EQ(RTPTime(5.0).GetMicroSeconds(), 0u);
	EXPECT_EQ(RTPTime(2.9999999).GetSeconds(), 2u);

	RTPTime t(10, 100);
	// 100 - 200 microseconds is below zero, so one second is turned into 1000000 microseconds:
	// 999900 remain, and 10 - 4 - 1 gives 5 seconds.
	t -= RTPTime(4, 200);	// borrows a second
	EXPECT_EQ(t.GetSeconds(), 5u);
	EXPECT_EQ(t.GetMicroSeconds(), 999900u);

	EXPECT_FALSE(RTPTime(5, 0) > RTPTime(5.0));
	EXPECT_TRUE(RTPTime(5, 1) > RTPTime(5.0));
	EXPECT_TRUE(RTPTime(6, 0) > RTPTime(5, 999999));
	EXPECT_FALSE(RTPTime(4, 999999) > RTPTime(5, 0));
}

struct Loop : ::testing::Test {
	int station = -1, sender = -1;
	void SetUp() override
	{
		fresh_server();
		the_capture_socket.raw_sock = udp_socket("127.0.0.1", 0);
		station = udp_socket("127.0.0.2", LISTEN_PORT);
		sender = udp_socket("127.0.0.2", 0);
	}
	void TearDown() override
	{
		close(station);
		close(sender);
		close_server();
	}
	void keepalive_from_station()
	{
		send_to(sender, std::string("DL1ABC\0", 7), "127.0.0.1", LISTEN_PORT);
	}
	void frame_to_capture(const std::string &frame)
	{
		send_to(sender, frame, "127.0.0.1", socket_port(the_capture_socket.raw_sock));
	}
};

TEST_F(Loop, HeartbeatRunsAfterStrictlyMoreThanFiveSeconds)
{
	keepalive_from_station();
	run_iteration();
	ASSERT_EQ(station_count(), 1);

	advance_clock(5);
	run_iteration();
	EXPECT_TRUE(drain(station).empty());
	advance_clock(0, 1);
	run_iteration();
	EXPECT_EQ(drain(station).size(), 1u);

	// The next interval counts from the end of that pass.
	advance_clock(5);
	run_iteration();
	EXPECT_TRUE(drain(station).empty());
	advance_clock(0, 1);
	run_iteration();
	EXPECT_EQ(drain(station).size(), 1u);
}

TEST_F(Loop, IdleReleaseFromTwoWholeSeconds)
{
	the_talker.SAVED_ADDR = station_address("127.0.0.2");
	the_talker.starttimeRX = virtual_now;
	advance_clock(1, 999999);
	run_iteration();
	EXPECT_NE(talker_text(), "");
	advance_clock(0, 1);
	run_iteration();
	EXPECT_EQ(talker_text(), "");
	EXPECT_EQ(log_lines(), (std::vector<std::string>{"End transmission from IP 127.0.0.2\n"}));
}

TEST_F(Loop, OneFrameThenOneDatagramPerIteration)
{
	keepalive_from_station();
	frame_to_capture(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ")));
	frame_to_capture(ethernet_frame(gateway_voice(0x40)));
	// A real wait, to let the datagrams arrive; the virtual clock stands still meanwhile.
	usleep(10000);
	run_iteration();
	std::vector<std::string> lines = log_lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].rfind("START capture", 0), 0u);
	EXPECT_EQ(lines[1].rfind("new CALL=DL1ABC", 0), 0u);
	run_iteration();
	EXPECT_EQ(log_lines().size(), 3u);
	EXPECT_EQ(log_lines()[2], "END capture: streamID=18,52, 29 bytes\n");
}

// Every length but 7, 56 and 27 is dropped, and so is a datagram of 56
// or 27 bytes that is not a stream packet of that length: from a
// registered station it neither opens a turn nor reaches the gateway.
// All of them wait in one batch, and the keepalive behind them, the
// empty datagram's too, is still taken.
TEST_F(Loop, OddDatagramsAreDroppedSilently)
{
	keepalive_from_station();
	run_iteration();
	ASSERT_EQ(station_count(), 1);
	log_clear();
	int gw = udp_socket("127.0.0.1", 0);
	the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));

	std::vector<std::string> odd;
	for (int len : {0, 1, 6, 8, 26, 28, 55, 57, 9000})
		odd.push_back(std::string(len, 'A'));
	for (const std::string &valid : {station_header(), station_voice(0x01)}) {
		for (int at : {0, 3, 4}) {	// signature and kind byte
			std::string pkt = valid;
			pkt[at] ^= 0x01;
			odd.push_back(pkt);
		}
		odd.push_back(std::string(valid.size(), 'A'));
	}
	odd.push_back(station_header().substr(0, DSVT_VOICE_LEN));	// header kind, voice length
	for (const std::string &pkt : odd)
		send_to(sender, pkt, "127.0.0.1", LISTEN_PORT);
	int other = udp_socket("127.0.0.3", 0);
	send_to(other, std::string("DL2DEF\0", 7), "127.0.0.1", LISTEN_PORT);
	usleep(10000);
	run_iteration();
	EXPECT_EQ(log_lines(), (std::vector<std::string>{"new CALL=DL2DEF,ip=127.0.0.3, users=2\n"}));
	EXPECT_EQ(talker_text(), "");
	EXPECT_TRUE(drain(gw).empty());
	close(other);
	close(gw);
}

// The server socket as opened for the server queues datagrams of the
// three lengths the loop takes and no others: the kernel drops the rest.
TEST(ServerSocket, QueuesOnlyTheLengthsTheLoopTakes)
{
	fresh_server();
	close(the_server_socket.srv_sock);
	LISTEN_PORT = 0;	// any free port
	ASSERT_EQ(srv_open(), 0);
	int port = socket_port(the_server_socket.srv_sock);
	int sender = udp_socket("127.0.0.2", 0);
	for (int len = 0; len <= 100; len++)
		send_to(sender, std::string(len, 'A'), "127.0.0.1", port);
	for (int len : {1472, 9000, 65507})
		send_to(sender, std::string(len, 'A'), "127.0.0.1", port);
	std::vector<size_t> lengths;
	for (const std::string &d : drain(the_server_socket.srv_sock))
		lengths.push_back(d.size());
	EXPECT_EQ(lengths, (std::vector<size_t>{KEEPALIVE_LEN, DSVT_VOICE_LEN, DSVT_HEADER_LEN}));
	close(sender);
	close_server();
}

// A start that cannot open its sockets ends with the reason, and leaves
// no socket behind: a LISTEN_IP set past the reader, and a process out
// of descriptors.
TEST(ServerSocket, OpeningFailsWithTheReason)
{
	fresh_server();
	close(the_server_socket.srv_sock);
	the_server_socket.srv_sock = -1;
	memcpy(LISTEN_IP, "bogus", 6);
	log_clear();
	EXPECT_EQ(srv_open(), 1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{"LISTEN_IP value bogus invalid\n"});
	EXPECT_EQ(the_server_socket.srv_sock, -1);

	memcpy(LISTEN_IP, "127.0.0.1", 10);
	memcpy(LISTEN_IF, "lo", 3);
	// The lowest free descriptor as the limit: every descriptor below it
	// is taken, so the next socket cannot have one.
	rlimit before;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
	int lowest = dup(0);
	ASSERT_GE(lowest, 0);
	close(lowest);
	rlimit low = before;
	low.rlim_cur = lowest;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	log_clear();
	int srv = srv_open();
	int raw = raw_open();
	int claim = capture_claim();
	setrlimit(RLIMIT_NOFILE, &before);
	EXPECT_EQ(srv, 1);
	EXPECT_EQ(raw, 1);
	EXPECT_EQ(claim, 1);
	// Without CAP_NET_RAW the packet socket is refused before it needs a
	// descriptor.
	std::string raw_errno = geteuid() == 0 ? "24" : "1";
	EXPECT_EQ(log_lines(), (std::vector<std::string>{"Failed to create server socket,errno=24\n",
							  "Failed to create raw socket, errno=" +
								  raw_errno + "\n",
							  "Failed to create claim socket, errno=24\n"}));
	EXPECT_LT(the_server_socket.srv_sock, 0);
	EXPECT_LT(the_capture_socket.raw_sock, 0);
	close_server();
}

// Random bytes of a voice packet's length from the talker do not keep
// its turn: it ends 2 s after its last stream packet.
TEST_F(Loop, NotAStreamPacketKeepsNoTurn)
{
	keepalive_from_station();
	run_iteration();
	int gw = udp_socket("127.0.0.1", 0);
	the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));
	send_to(sender, station_header(), "127.0.0.1", LISTEN_PORT);
	usleep(10000);
	run_iteration();
	ASSERT_EQ(talker_text(), "127.0.0.2");

	advance_clock(1, 500000);
	send_to(sender, std::string(DSVT_VOICE_LEN, 'A'), "127.0.0.1", LISTEN_PORT);
	usleep(10000);
	run_iteration();
	advance_clock(0, 500000);
	run_iteration();
	EXPECT_EQ(talker_text(), "");
	EXPECT_EQ(drain(gw), (std::vector<std::string>{station_header()}));
	close(gw);
}

// More than two batches of datagrams, the valid ones among oversize and
// empty ones and on both sides of each batch's end: each valid one is
// handled once, in the order sent.
TEST_F(Loop, BatchesKeepTheOrderAndTakeEachDatagramOnce)
{
	int big = 1 << 20;	// room for the oversize ones in the socket
	setsockopt(the_server_socket.srv_sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
	keepalive_from_station();
	run_iteration();
	int gw = udp_socket("127.0.0.1", 0);
	the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));

	const int total = 2 * DATAGRAM_BATCH + 20;
	// Stream packets with more behind them: too long, whatever they
	// begin with.
	const std::string oversize[] = {station_header() + std::string(DATAGRAM_ROOM, 'A'),
					station_voice(0x02) + std::string(9000, 'A'),
					station_voice(0x03) + std::string(65480, 'A'), std::string()};
	std::vector<std::string> valid;
	for (int i = 0; i < total; i++) {
		// Valid at the first and last place of every batch, and every
		// third place between.
		int at = i % DATAGRAM_BATCH;
		if (at == 0 || at == DATAGRAM_BATCH - 1 || i % 3 == 0) {
			valid.push_back(valid.empty() ? station_header() : station_voice(0x01, i));
			send_to(sender, valid.back(), "127.0.0.1", LISTEN_PORT);
		} else {
			send_to(sender, oversize[i % 4], "127.0.0.1", LISTEN_PORT);
		}
	}
	usleep(20000);
	for (int i = 0; i < 3; i++)
		run_iteration();
	EXPECT_EQ(drain(gw), valid);
	EXPECT_EQ(log_lines().size(), 2u);	// "new CALL", one "START user"
	close(gw);
}

// A capture frame behind a flood that fills several batches is taken in
// the next iteration; the flood goes on a batch per iteration.
TEST_F(Loop, CaptureFrameWaitsForOneBatchAtMost)
{
	const int batches = 3;
	for (int i = 0; i < batches * DATAGRAM_BATCH; i++)
		send_to(sender, std::string(100, 'A'), "127.0.0.1", LISTEN_PORT);
	keepalive_from_station();
	frame_to_capture(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ")));
	usleep(20000);
	run_iteration();
	ASSERT_EQ(log_lines().size(), 1u);
	EXPECT_EQ(log_lines()[0].rfind("START capture", 0), 0u);
	int iterations = 1;
	while (station_count() == 0 && iterations < 10) {
		run_iteration();
		iterations++;
	}
	EXPECT_EQ(iterations, batches + 1);
}

} // namespace

namespace {

// Signals: the handlers only take note, the next iteration acts. The
// log is a real file, so that the reopen has a name to work on.
struct Signals : ::testing::Test {
	std::string dir, name;
	void SetUp() override
	{
		fresh_server();
		char tmpl[] = "/tmp/orvela_sig.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		name = dir + "/srv.log";
		fclose(logfp);
		logfp = log_create(name.c_str());
		ASSERT_NE(nullptr, logfp);
		signals_install();
	}
	void TearDown() override
	{
		for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGPIPE})
			signal(sig, SIG_DFL);
		log_capture();
		std::filesystem::remove_all(dir);
		close_server();
	}
	// The messages of the file's lines, without their stamps.
	static std::vector<std::string> messages(const std::string &path)
	{
		std::ifstream f(path);
		std::vector<std::string> out;
		for (std::string line; std::getline(f, line);) {
			size_t colon = line.find(':', line.find(" at ") + 4);
			colon = line.find(':', colon + 1);
			colon = line.find(':', colon + 1);
			out.push_back(line.substr(colon + 1));
		}
		return out;
	}
	static std::string last_message(const std::string &path)
	{
		std::vector<std::string> all = messages(path);
		return all.empty() ? "" : all.back();
	}
	int reloads()
	{
		int n = 0;
		for (const std::string &m : messages(name))
			n += m == "State: end";
		return n;
	}
};

TEST_F(Signals, HangupReopensTheLogInTheNextIteration)
{
	traceit("before\n");
	// The open stream follows the renamed file, which is why the closing line is expected in the
	// ".1" file.
	ASSERT_EQ(0, rename(name.c_str(), (name + ".1").c_str()));
	raise(SIGHUP);
	EXPECT_FALSE(std::filesystem::exists(name)) << "the handler itself reopened the log";
	run_iteration();
	EXPECT_EQ(last_message(name + ".1"), "Log reopened: later lines are in a new " + name);
	// The new file begins with the reopening and the state; the state
	// again ends the reload.
	std::ifstream in(name);
	std::string first;
	std::getline(in, first);
	EXPECT_NE(first.find("Log reopened: earlier lines are in the file moved aside from " + name),
		  std::string::npos) << first;
	EXPECT_EQ(last_message(name), "State: end");
}

// A reload a second at most: a hangup within a second of a reload is
// kept for the end of that second, and all the hangups meanwhile make
// that one reload; a hangup after a quiet second reloads at once.
TEST_F(Signals, HangupsWithinASecondOfAReloadMakeOneReload)
{
	raise(SIGHUP);
	run_iteration();
	EXPECT_EQ(reloads(), 1);
	for (int i = 0; i < 9; i++) {
		advance_clock(0, 100000);
		raise(SIGHUP);
		run_iteration();
	}
	advance_clock(0, 99999);
	run_iteration();
	EXPECT_EQ(reloads(), 1);
	advance_clock(0, 1);
	run_iteration();
	run_iteration();
	EXPECT_EQ(reloads(), 2);
	advance_clock(5);
	run_iteration();
	EXPECT_EQ(reloads(), 2);
	raise(SIGHUP);
	run_iteration();
	EXPECT_EQ(reloads(), 3);
}

TEST_F(Signals, StopLogsAndEndsTheProcessAsTheSignalWould)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		EXPECT_EXIT({
			raise(sig);
			fprintf(stderr, "the handler returned\n");
			run_iteration();
			if (stop_asked() != sig)
				exit(0);
			fprintf(stderr, "the loop ended\n");
			shut_down(stop_asked());
		}, testing::KilledBySignal(sig), "the handler returned\nthe loop ended\n$");
		EXPECT_EQ(last_message(name), "orvela_srv exiting");
	}
	// A stop in the middle of a burst: the counts of the lines held
	// back come before the exit line, none due yet.
	EXPECT_EXIT({
		for (int i = 0; i < log_allowances[TABLE_GROUP].burst + 7; i++)
			log_allowed(NEW_CALL_LINE);
		raise(SIGTERM);
		run_iteration();
		shut_down(stop_asked());
	}, testing::KilledBySignal(SIGTERM), "");
	std::vector<std::string> all = messages(name);
	ASSERT_GE(all.size(), 2u);
	EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
		  (std::vector<std::string>{"7 similar lines suppressed (new CALL)",
					    "orvela_srv exiting"}));
}

TEST_F(Signals, BrokenPipeIsIgnored)
{
	// By default SIGPIPE would end the test process here; the empty log shows that nothing is
	// noted either.
	raise(SIGPIPE);
	run_iteration();
	EXPECT_TRUE(std::filesystem::is_empty(name));
}

} // namespace
