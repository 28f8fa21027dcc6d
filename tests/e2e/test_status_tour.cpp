// SPDX-License-Identifier: GPL-3.0-or-later
// The status tool knows every line the real server writes: the server
// is taken through every kind of event (stations, streams with and
// without end frames, the idle release, link and unlink by command,
// blocks, an unblock, a kick, reloads applied and refused, its control
// sockets, a rotation and the stop), and the reader of its log must
// leave no line unrecognised.
//
//   one namespace, LISTEN_IF=lo
//   gateway 127.0.0.2:20000 <-> repeater 127.0.0.3:20000
//   server 127.0.0.1:30001, stations 127.0.0.4 to 127.0.0.7
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "loopback_pair.h"
#include "status_log.h"
#include "status_replay.h"

namespace {

class E2eStatusTour : public E2eLoopbackPair {
protected:
	std::string run_dir;

	void SetUp() override
	{
		E2eTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		run_dir = env.dir + "/run";
		ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
		env.runtime_dir = run_dir;
		start();
	}

	// One request on the control socket; its answer line, "" on none.
	std::string ask(const std::string &request)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof sun.sun_path, "%s/control", run_dir.c_str());
		timeval tv = {3, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		std::string answer, line = request + "\n";
		if (connect(fd, (sockaddr *)&sun, sizeof sun) == 0 &&
		    send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
			char buf[4096];
			ssize_t n;
			while (answer.find('\n') == std::string::npos &&
			       (n = recv(fd, buf, sizeof buf, 0)) > 0)
				answer.append(buf, size_t(n));
		}
		close(fd);
		return answer;
	}

	void wait_line(const std::string &text, int ms = 3000)
	{
		ASSERT_TRUE(log_wait(log, text, ms)) << text << "\n" << read_file(log);
	}

	void local_stream(const tx_header &h, bool with_end)
	{
		std::vector<std::vector<unsigned char>> frames = {gw_header_frame(h),
								   gw_voice_frame(h.stream_id, 0x00)};
		if (with_end)
			frames.push_back(gw_voice_frame(h.stream_id, 0x41));
		for (const auto &f : frames)
			ASSERT_TRUE(udp_send(gateway, "127.0.0.3", GW_FRAME_PORT, f.data(), f.size()));
	}

	void reload_with(const std::string &cfg_text, const std::string &outcome)
	{
		std::ofstream(srv->cfg) << cfg_text;
		long before = log_count(log, outcome);
		ASSERT_EQ(0, kill(srv->pid, SIGHUP));
		long until = now_ms() + 3000;
		while (now_ms() < until && log_count(log, outcome) == before)
			usleep(20 * 1000);
		ASSERT_GT(log_count(log, outcome), before) << read_file(log);
	}
};

TEST_F(E2eStatusTour, EveryLineOfTheServerIsRecognised)
{
	const std::string good = read_file(srv->cfg);
	wait_line("Control sockets " + run_dir + "/control and " + run_dir + "/status open\n");
	keepalive("127.0.0.4", "DL1AAA");
	keepalive("127.0.0.5", "DL9BAD");
	keepalive("127.0.0.6", "DL2KIK");
	keepalive("127.0.0.7", "G4XYZ");
	wait_line("new CALL=G4XYZ ,ip=127.0.0.7, users=4\n");

	// Local streams, with and without their end frames.
	local_stream({{0x12, 0x34}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DB1LOC  ", "ID51"}, true);
	wait_line("END capture: streamID=18,52, 29 bytes\n");
	local_stream({{0x12, 0x35}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DB1LOC  ", "ID51"}, false);
	wait_line("END capture: streamID=18,53, no end frame, 1 s without frames\n");

	// A station's stream, its end frame, and the idle release.
	const tx_header remote = {{0x0A, 0x0B}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DL1AAA  ", "    "};
	std::vector<unsigned char> header = user_header(remote);
	std::vector<unsigned char> end = user_voice(remote.stream_id, 0x41);
	ASSERT_TRUE(udp_send(station["127.0.0.4"], "127.0.0.1", LISTEN_PORT, header.data(), header.size()));
	ASSERT_TRUE(udp_send(station["127.0.0.4"], "127.0.0.1", LISTEN_PORT, end.data(), end.size()));
	wait_line("End transmission from IP 127.0.0.4\n", 5000);

	// Link and unlink by command (the reflector's address never answers).
	EXPECT_NE(ask("link KVZ009 A").find("\"ok\":true"), std::string::npos);
	wait_line("trying to link from KVZ001A\n");
	EXPECT_NE(ask("unlink").find("\"ok\":true"), std::string::npos);
	wait_line("Could not find the connected station KVZ009 198.18.255.254 to unlink\n");

	// Blocks, an unblock and a kick, each with the station it removes.
	ask("block DL9BAD 5");
	wait_line("call=DL9BAD blocked, removed 127.0.0.5, users=3\n");
	ask("block 127.0.0.7");
	wait_line("call=G4XYZ  blocked, removed 127.0.0.7, users=2\n");
	ask("unblock 127.0.0.7");
	wait_line("Block on 127.0.0.7 lifted, asked by root\n");
	ask("kick DL2KIK");
	wait_line("call=DL2KIK kicked, removed 127.0.0.6, users=1\n");

	// Reloads: one asked by command and applied, one of a file with a
	// '#' after a value, refused, and a good one again.
	EXPECT_NE(ask("reload").find("\"ok\":true"), std::string::npos);
	wait_line("Reload, asked by root\n");
	std::string bad = good;
	size_t max_users = bad.find("MAX_USERS=20\n");
	ASSERT_NE(max_users, std::string::npos) << good;
	bad.replace(max_users, 13, "MAX_USERS=30 # more\n");
	reload_with(bad, "Running configuration kept\n");
	reload_with(good, "Configuration reloaded from " + srv->cfg + "\n");

	// A rotation, then the stop.
	std::string aside = log + ".1";
	ASSERT_EQ(0, rename(log.c_str(), aside.c_str()));
	ASSERT_EQ(0, kill(srv->pid, SIGHUP));
	wait_line("State: end\n");
	ASSERT_EQ(0, kill(srv->pid, SIGTERM));
	ASSERT_TRUE(server_ended(srv, 3000));

	StatusState st = derive({aside, log});
	EXPECT_EQ(st.unknown, 0) << "first not recognised: " << st.first_unknown << "\n"
				 << read_file(aside) << read_file(log);
	EXPECT_EQ(st.cut, 0);
	EXPECT_TRUE(st.stopped);
	EXPECT_TRUE(st.reload_refused_at.valid);
	// Before the stop the table held DL1AAA alone: the blocks and the
	// kick took the others.
	StatusState before_stop = derive({aside});
	ASSERT_EQ(before_stop.stations.size(), 1u) << read_file(aside);
	EXPECT_EQ(before_stop.stations.begin()->second.call, "DL1AAA");
}

} // namespace
