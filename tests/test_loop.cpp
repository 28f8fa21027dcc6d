// SPDX-License-Identifier: GPL-3.0-or-later
// The loop in virtual time: both timers, and what one iteration takes
// from the two sockets. The capture socket is stood in for by a UDP
// socket, whose datagrams arrive as frames of packet type "host".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "net/loop.h"
#include "net/rtptime.h"
#include "net/signals.h"
#include "net/sockets.h"
#include "registry/users.h"
#include "relay/gateway.h"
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
		raw_sock = udp_socket("127.0.0.1", 0);
		// Keepalives leave from sender, but DL1ABC is answered at LISTEN_PORT of the same address,
		// so heartbeats arrive here.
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
		send_to(sender, frame, "127.0.0.1", socket_port(raw_sock));
	}
};

TEST_F(Loop, HeartbeatRunsAfterStrictlyMoreThanFiveSeconds)
{
	keepalive_from_station();
	run_iteration();
	ASSERT_EQ(num_users, 1);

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
	SAVED_ADDR = station_address("127.0.0.2");
	starttimeRX = virtual_now;
	// At 1.999999 s the talker keeps the turn; one microsecond more makes exactly 2 s and frees
	// it. Unlike the heartbeat, the limit itself counts.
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

TEST_F(Loop, OddDatagramsAreDroppedSilently)
{
	for (int len : {0, 1, 6, 8, 26, 28, 55, 57, 9000})
		send_to(sender, std::string(len, 'A'), "127.0.0.1", LISTEN_PORT);
	keepalive_from_station();	// behind them all, the empty one too
	usleep(10000);
	// Nine datagrams take nine iterations, one each. The keepalive is then still queued, and the
	// tenth iteration registers it.
	for (int i = 0; i < 9; i++)
		run_iteration();
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(num_users, 0);
	run_iteration();
	EXPECT_EQ(num_users, 1);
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
		// Signal handlers belong to the whole process and would otherwise stay in force for later
		// tests.
		for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGPIPE})
			signal(sig, SIG_DFL);
		log_capture();
		std::filesystem::remove_all(dir);
		close_server();
	}
	static std::string last_message(const std::string &path)
	{
		std::ifstream f(path);
		std::string line, last;
		while (std::getline(f, line))
			last = line;
		// Skips three colons after " at ", so "x at 12:34:56:State: end" gives "State: end" with
		// its own colon kept. For an empty file the searches fail, npos + 1 wraps to 0 and the
		// result is empty.
		size_t colon = last.find(':', last.find(" at ") + 4);
		colon = last.find(':', colon + 1);
		colon = last.find(':', colon + 1);
		return last.substr(colon + 1);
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

TEST_F(Signals, StopLogsAndEndsTheProcessAsTheSignalWould)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		// The signal is raised in a child process. The pattern ends in $, so any output after the
		// handler's return fails the test, as would a normal exit(0).
		EXPECT_EXIT({
			raise(sig);
			fprintf(stderr, "the handler returned\n");
			run_iteration();
			fprintf(stderr, "the loop went on\n");
			exit(0);
		}, testing::KilledBySignal(sig), "the handler returned\n$");
		EXPECT_EQ(last_message(name), "orvela_srv exiting");
	}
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
