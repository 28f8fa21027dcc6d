// SPDX-License-Identifier: GPL-3.0-or-later
// The log under load, with the real server: every line it would have
// written is in the log or in a count, the stream lines are all there,
// a stop loses no count, and a storm of SIGHUPs makes one reload a
// second without losing a frame.
//
//   one namespace, LISTEN_IF=lo
//   gateway 127.0.0.2:20000 <-> repeater 127.0.0.3:20000
//   server 127.0.0.1:30001, stations on 127.0.1.x to 127.0.7.x
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <sys/stat.h>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "loopback_pair.h"
#include "status_log.h"
#include "status_replay.h"
#include "status_output.h"

namespace {

// The messages of several log files, read in turn.
std::vector<std::string> messages_of(const std::vector<std::string> &logs)
{
	std::vector<std::string> all;
	for (const std::string &log : logs) {
		std::vector<std::string> m = log_messages(log);
		all.insert(all.end(), m.begin(), m.end());
	}
	return all;
}

int lines_starting(const std::vector<std::string> &msgs, const std::string &lead)
{
	int n = 0;
	for (const std::string &m : msgs)
		n += m.compare(0, lead.size(), lead) == 0;
	return n;
}

// What the counts of left-out lines of this kind add up to.
long held_back(const std::vector<std::string> &msgs, const std::string &kind)
{
	const std::string tail = " similar lines suppressed (" + kind + ")\n";
	long n = 0;
	for (const std::string &m : msgs)
		if (m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
			n += atol(m.c_str());
	return n;
}

long file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// A station address on the namespace's loopback, for station number i.
std::string station_ip(int i)
{
	return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

class E2eLogLimits : public E2eLoopbackPair {
protected:
	std::vector<int> stations;	// by station number
	int streams = 0;		// local streams sent, for their IDs

	void start(int max_users, const char *link = nullptr)
	{
		cfg.max_users = max_users;
		if (link)
			cfg.link = link;
		E2eLoopbackPair::start();
	}

	// A keepalive from station i, its socket opened the first time.
	void keepalive(int i)
	{
		while (int(stations.size()) <= i) {
			int fd = udp_open(&env, ns, station_ip(int(stations.size())).c_str(), LISTEN_PORT);
			ASSERT_GE(fd, 0);
			stations.push_back(fd);
		}
		char k[7];
		snprintf(k, sizeof k, "D%05d", i);
		ASSERT_TRUE(udp_send(stations[i], "127.0.0.1", LISTEN_PORT, k, 7));
	}

	// Keepalives from stations first to last - 1, paced so that the
	// server's socket never overflows.
	void keepalives(int first, int last)
	{
		for (int i = first; i < last; i++) {
			keepalive(i);
			if (i % 100 == 99)
				usleep(5000);
		}
	}

	// A short local stream with an ID of its own: header, voice, end.
	void short_stream()
	{
		streams++;
		const tx_header h = {{(unsigned char)(streams >> 8), (unsigned char)streams},
				     "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DB1LOC  ", "ID51"};
		std::vector<std::vector<unsigned char>> frames = {
			gw_header_frame(h), gw_voice_frame(h.stream_id, 0x01),
			gw_voice_frame(h.stream_id, 0x42)};
		for (const auto &f : frames)
			ASSERT_TRUE(udp_send(gateway, "127.0.0.3", GW_FRAME_PORT, f.data(), f.size()));
	}

	// Waits (bounded) until the server's count is n in the log's last
	// users=N, as the status tool reads it.
	bool count_reaches(const std::vector<std::string> &logs, int n, int timeout_ms)
	{
		long until = now_ms() + timeout_ms;
		for (;;) {
			if (station_count(derive(logs)) == n)
				return true;
			if (now_ms() > until)
				return false;
			usleep(100 * 1000);
		}
	}

	void stop()
	{
		ASSERT_EQ(0, kill(srv->pid, SIGTERM));
		ASSERT_TRUE(server_ended(srv, 2000));
	}
};

// The rotation scenario: 100 stations, a short local stream every half
// second, a new station every 250 ms, the log moved aside and SIGHUP sent
// every half second, for 20 s. Every stream line is in one of the files;
// the admissions written and counted add up to every admission.
TEST_F(E2eLogLimits, RotationKeepsEveryStreamLineAndCountsTheRest)
{
	ASSERT_NO_FATAL_FAILURE(start(1000));
	keepalives(0, 100);
	ASSERT_TRUE(count_reaches({log}, 100, 5000)) << read_file(log);

	std::vector<std::string> files;
	int newcomers = 0;
	long began = now_ms();
	for (int tick = 0; tick < 80; tick++) {
		// Every 250 ms a new station, every 500 ms a stream and a
		// rotation. A rotation while the server has not yet made the
		// new file finds nothing to move.
		keepalive(100 + newcomers++);
		if (tick % 2 == 0) {
			short_stream();
			std::string aside = log + "." + std::to_string(files.size() + 1);
			if (rename(log.c_str(), aside.c_str()) == 0)
				files.push_back(aside);
			ASSERT_EQ(0, kill(srv->pid, SIGHUP));
		}
		// The old stations stay registered.
		if (tick % 40 == 20)
			keepalives(0, 100);
		long next = began + 250L * (tick + 1);
		if (next > now_ms())
			usleep(useconds_t(1000 * (next - now_ms())));
	}
	usleep(1500 * 1000);
	stop();
	files.push_back(log);

	std::vector<std::string> msgs = messages_of(files);
	std::set<std::string> started, ended;
	for (const std::string &m : msgs) {
		if (m.compare(0, 14, "START capture:") == 0)
			started.insert(m.substr(0, m.find(", my=")));
		if (m.compare(0, 12, "END capture:") == 0)
			ended.insert(m.substr(0, m.find(", ", m.find(','))));
	}
	EXPECT_EQ(int(started.size()), streams);
	EXPECT_EQ(int(ended.size()), streams);
	EXPECT_EQ(lines_starting(msgs, "START capture:"), streams);
	EXPECT_EQ(lines_starting(msgs, "END capture:"), streams);
	EXPECT_EQ(held_back(msgs, "START capture") + held_back(msgs, "END capture"), 0);

	// Every admission is a line or in a count, exactly once.
	EXPECT_EQ(lines_starting(msgs, "new CALL=") + held_back(msgs, "new CALL"), 100 + newcomers)
		<< read_file(log);
	EXPECT_GT(held_back(msgs, "new CALL"), 0) << "the admissions never went past the allowance";
	// The files were rotated, and read in turn they end with the server's
	// count of every station.
	EXPECT_GE(files.size(), 10u);
	StatusState st = derive(files);
	EXPECT_TRUE(st.stopped);
	std::vector<std::string> last = log_messages(log);
	int states = 0;
	for (const std::string &m : last)
		if (m == "State: users=" + std::to_string(100 + newcomers) + ", MAX_USERS=1000\n")
			states++;
	EXPECT_GE(states, 1) << read_file(log);
}

// 1000 stations fall silent together: every removal is a line or in a
// count, and the status tool, reading the log alone, shows the table
// empty.
TEST_F(E2eLogLimits, ThousandTimeoutsAreEachLoggedOrCounted)
{
	ASSERT_NO_FATAL_FAILURE(start(1000));
	keepalives(0, 1000);
	ASSERT_TRUE(count_reaches({log}, 1000, 10000)) << read_file(log);
	// Removed 25 to 30 s after their keepalive, in one or two passes.
	ASSERT_TRUE(count_reaches({log}, 0, 40000)) << read_file(log);
	usleep(1500 * 1000);

	std::vector<std::string> msgs = log_messages(log);
	EXPECT_EQ(lines_starting(msgs, "new CALL=") + held_back(msgs, "new CALL"), 1000);
	int removed = 0;
	for (const std::string &m : msgs)
		removed += m.compare(0, 5, "call=") == 0 && m.find(" timeout, removed ") != std::string::npos;
	EXPECT_EQ(removed + held_back(msgs, "timeout, removed"), 1000) << read_file(log);
	EXPECT_EQ(lines_starting(msgs, "countdown for ") + held_back(msgs, "countdown"), 1000);
	EXPECT_EQ(lines_starting(msgs, "Trying to remove ") + held_back(msgs, "Trying to remove"),
		  1000);

	StatusState st = derive({log});
	EXPECT_EQ(station_count(st), 0);
	EXPECT_TRUE(st.stations.empty());
	EXPECT_FALSE(st.list_incomplete);
}

// A stop in the middle of a burst of admissions, before their count is
// due: the count comes before the exit line, and nothing is lost.
TEST_F(E2eLogLimits, StopInABurstLosesNoCount)
{
	ASSERT_NO_FATAL_FAILURE(start(100));
	keepalives(0, 70);
	// Every keepalive taken, the count not yet due.
	long until = now_ms() + 500;
	while (now_ms() < until && lines_starting(log_messages(log), "new CALL=") < 50)
		usleep(10 * 1000);
	usleep(100 * 1000);
	stop();
	std::vector<std::string> msgs = log_messages(log);
	ASSERT_GE(msgs.size(), 2u);
	EXPECT_EQ(msgs.back(), "orvela_srv exiting\n");
	EXPECT_EQ(msgs[msgs.size() - 2], "20 similar lines suppressed (new CALL)\n") << read_file(log);
	EXPECT_EQ(lines_starting(msgs, "new CALL=") + held_back(msgs, "new CALL"), 70);
}

// A script that sends SIGHUP a thousand times a second for 10 s, with 20
// stations and the repeater on the air the whole time: one reload a
// second, the log well under 20 kB/s, and every frame at a station. Then
// a single reload after a quiet second applies at once.
TEST_F(E2eLogLimits, HangupStormMakesOneReloadASecond)
{
	ASSERT_NO_FATAL_FAILURE(start(20));
	keepalives(0, 20);
	ASSERT_TRUE(count_reaches({log}, 20, 5000)) << read_file(log);
	// The first station counts what reaches it.
	const tx_header h = {{0x77, 0x01}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DB1LOC  ", "ID51"};
	std::vector<unsigned char> header = gw_header_frame(h);
	ASSERT_TRUE(udp_send(gateway, "127.0.0.3", GW_FRAME_PORT, header.data(), header.size()));

	int reloads_before = log_count(log, "State: end\n");
	long size_before = file_size(log);
	// Voice packets received by the first and the last station.
	int frames = 0, first = 0, last = 0;
	auto take = [&](int fd, int *voice) {
		unsigned char buf[64];
		ssize_t n;
		while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
			*voice += n == 27;
	};
	long began = now_ms(), next_frame = began, next_keepalive = began + 4000;
	while (now_ms() - began < 10000) {
		ASSERT_EQ(0, kill(srv->pid, SIGHUP));
		if (now_ms() >= next_frame) {
			std::vector<unsigned char> v =
				gw_voice_frame(h.stream_id, (unsigned char)(frames % 21));
			ASSERT_TRUE(udp_send(gateway, "127.0.0.3", GW_FRAME_PORT, v.data(), v.size()));
			frames++;
			next_frame += 20;
		}
		if (now_ms() >= next_keepalive) {
			keepalives(0, 20);
			next_keepalive += 4000;
		}
		take(stations[0], &first);
		take(stations[19], &last);
		usleep(1000);
	}
	long took = now_ms() - began;
	usleep(1200 * 1000);
	take(stations[0], &first);
	take(stations[19], &last);
	long bytes = file_size(log) - size_before;
	int reloads = log_count(log, "State: end\n") - reloads_before;
	EXPECT_EQ(first, frames);
	EXPECT_EQ(last, frames);

	double per_second = bytes * 1000.0 / took;
	EXPECT_LT(per_second, 20000) << bytes << " bytes in " << took << " ms";
	EXPECT_LE(reloads, took / 1000 + 2);
	EXPECT_GE(reloads, took / 1000 - 1);
	printf("SIGHUP storm: %ld bytes in %ld ms (%.0f bytes/s), %d reloads, %d frames\n", bytes,
	       took, per_second, reloads, frames);

	// One reload after a quiet second applies, as the unit tests show in
	// virtual time, at once.
	usleep(1100 * 1000);
	int ends = log_count(log, "State: end\n");
	ASSERT_EQ(0, kill(srv->pid, SIGHUP));
	ASSERT_TRUE(log_wait(log, "State: end\n", 1000, ends + 1));
}

// The status tool, reading the log alone, through lines the limit held
// back: a link answered by a reflector whose admission was held back (it
// talks, and the state lines list it), the count after its unlink, and a
// local stream whose end frame was lost. The status fixtures
// held_back_*.log are this log as the server wrote it, each up to the
// point it shows (ORVELA_KEEP_LOG=PATH keeps a copy).
TEST_F(E2eLogLimits, StatusReadsThroughHeldBackLines)
{
	ASSERT_NO_FATAL_FAILURE(start(100, "127.0.0.9 KVZ002"));
	int reflector = udp_open(&env, ns, "127.0.0.9", LISTEN_PORT);
	ASSERT_GE(reflector, 0);
	auto local = [&](const tx_header &h, bool end) {
		std::vector<std::vector<unsigned char>> frames = {gw_header_frame(h),
								  gw_voice_frame(h.stream_id, 0x01)};
		if (end)
			frames.push_back(gw_voice_frame(h.stream_id, 0x42));
		for (const auto &f : frames)
			ASSERT_TRUE(udp_send(gateway, "127.0.0.3", GW_FRAME_PORT, f.data(), f.size()));
	};

	// The link, while the allowance is full; then 50 admissions spend it.
	local({{0x01, 0x01}, "KVZ001 C", "KVZ001 G", "KVZ002BL", "DB1LOC  ", "    "}, true);
	ASSERT_TRUE(log_wait(log, "trying to link from KVZ001C\n", 2000)) << read_file(log);
	keepalives(0, 50);
	ASSERT_TRUE(log_wait(log, "new CALL=D00047,ip=127.0.1.48, users=48\n", 2000)) << read_file(log);
	// The reflector answers: its admission is held back with the last two.
	const char k[7] = "KVZ002";
	ASSERT_TRUE(udp_send(reflector, "127.0.0.1", LISTEN_PORT, k, 7));
	ASSERT_TRUE(log_wait(log, "3 similar lines suppressed (new CALL)\n", 2000)) << read_file(log);
	StatusState st = derive({log});
	EXPECT_EQ(station_count(st), 51);
	EXPECT_FALSE(st.link.answered);

	// It talks: so it is registered, and the link answered.
	const tx_header talk = {{0x02, 0x02}, "KVZ002 B", "KVZ002 G", "CQCQCQ  ", "DL9REF  ", "    "};
	std::vector<unsigned char> header = user_header(talk);
	std::vector<unsigned char> end = user_voice(talk.stream_id, 0x41);
	ASSERT_TRUE(udp_send(reflector, "127.0.0.1", LISTEN_PORT, header.data(), header.size()));
	ASSERT_TRUE(udp_send(reflector, "127.0.0.1", LISTEN_PORT, end.data(), end.size()));
	ASSERT_TRUE(log_wait(log, "END user: streamID=2,2, 27 bytes from IP=127.0.0.9\n", 2000))
		<< read_file(log);
	st = derive({log});
	EXPECT_TRUE(st.link.answered);
	EXPECT_EQ(st.stations.count("127.0.0.9"), 1u);
	ASSERT_TRUE(log_wait(log, "End transmission from IP 127.0.0.9\n", 4000)) << read_file(log);

	// The unlink: its line carries the count.
	local({{0x03, 0x03}, "KVZ001 C", "KVZ001 G", "KVZ002BU", "DB1LOC  ", "    "}, true);
	ASSERT_TRUE(log_wait(log, "station KVZ002B 127.0.0.9 unlinked, users=50\n", 2000))
		<< read_file(log);
	st = derive({log});
	EXPECT_EQ(station_count(st), 50);
	EXPECT_FALSE(st.link.up);

	// A local stream whose end frame was lost, ended a second later.
	local({{0x04, 0x04}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DB2LOC  ", "ID51"}, false);
	ASSERT_TRUE(log_wait(log, "END capture: streamID=4,4, no end frame, 1 s without frames\n",
			     2000)) << read_file(log);
	st = derive({log});
	ASSERT_FALSE(st.heard.empty());
	EXPECT_FALSE(st.heard[0].open);
	EXPECT_FALSE(st.heard[0].end_seen);

	// A link again, answered at once but its admission held back: the
	// state lines of a reload say it is registered.
	local({{0x05, 0x05}, "KVZ001 C", "KVZ001 G", "KVZ002BL", "DB1LOC  ", "    "}, true);
	ASSERT_TRUE(log_wait(log, "trying to link from KVZ001C\n", 2000, 2)) << read_file(log);
	keepalives(50, 60);
	ASSERT_TRUE(udp_send(reflector, "127.0.0.1", LISTEN_PORT, k, 7));
	usleep(200 * 1000);
	ASSERT_EQ(0, kill(srv->pid, SIGHUP));
	ASSERT_TRUE(log_wait(log, "State: end\n", 2000)) << read_file(log);
	st = derive({log});
	EXPECT_EQ(station_count(st), 61);
	EXPECT_TRUE(st.link.up);
	EXPECT_TRUE(st.link.answered);
	EXPECT_FALSE(st.list_incomplete);
	stop();
	const char *keep = getenv("ORVELA_KEEP_LOG");
	if (keep) {
		ASSERT_TRUE(run_quiet({"cp", log, keep}));
	}
}

} // namespace
