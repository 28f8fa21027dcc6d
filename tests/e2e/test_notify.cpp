// SPDX-License-Identifier: GPL-3.0-or-later
// Notifications to systemd, seen as systemd sees them: the test binds
// the notification socket, hands its path to the real server in
// NOTIFY_SOCKET and reads what arrives.
//
//   server namespace: server 127.0.0.1:30001 capturing on lo,
//   a station on 127.0.0.2, gateway and repeater 127.0.0.4 and 127.0.0.5
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "wire/packets.h"

#ifdef ORVELA_NOTIFY

// One datagram on the notification socket and when it arrived.
struct notification {
	std::string text;
	long at_ms;
};

class E2eNotify : public E2eTest {
protected:
	int notify_fd = -1;
	std::string notify_path;
	std::string ns;

	void SetUp() override
	{
		E2eTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		notify_path = env.dir + "/notify";
		notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(notify_fd, 0);
		env.sockets.push_back(notify_fd);
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		ASSERT_LT(notify_path.size(), sizeof a.sun_path);
		strcpy(a.sun_path, notify_path.c_str());
		ASSERT_EQ(bind(notify_fd, (sockaddr *)&a, sizeof a), 0);
		ns = ns_create(&env);
		ASSERT_NE(ns, "");
	}

	// The server on lo, started as systemd starts it: with NOTIFY_SOCKET.
	int spawn()
	{
		server_cfg cfg;
		cfg.listen_if = "lo";
		setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
		int s = server_spawn(&env, ns, cfg);
		unsetenv("NOTIFY_SOCKET");
		return s;
	}

	// The next notification within timeout_ms; at_ms -1 when none came.
	notification next(int timeout_ms)
	{
		pollfd p = {notify_fd, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) != 1)
			return {"", -1};
		char buf[512];
		ssize_t n = recv(notify_fd, buf, sizeof buf, MSG_DONTWAIT);
		return {std::string(buf, n > 0 ? n : 0), now_ms()};
	}

	// Reads notifications (at most 100, at most timeout_ms) until one
	// carries a status line containing want; every status line seen is
	// appended to statuses. True when it came.
	bool wait_status(const std::string &want, int timeout_ms, std::vector<std::string> *statuses)
	{
		long deadline = now_ms() + timeout_ms;
		for (int i = 0; i < 100; i++) {
			long left = deadline - now_ms();
			if (left <= 0)
				return false;
			notification n = next((int)left);
			if (n.at_ms < 0)
				return false;
			size_t at = n.text.find("STATUS=");
			if (at == std::string::npos)
				continue;
			std::string status = n.text.substr(at + 7);
			statuses->push_back(status);
			if (status.find(want) != std::string::npos)
				return true;
		}
		return false;
	}
};

// The message that a notification must consist of, one assignment per
// line and only these.
static bool well_formed(const std::string &text)
{
	size_t start = 0;
	while (start <= text.size()) {
		size_t nl = text.find('\n', start);
		std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
		if (line != "READY=1" && line != "WATCHDOG=1" && line != "RELOADING=1" &&
		    line.rfind("STATUS=", 0) != 0 && line.rfind("MONOTONIC_USEC=", 0) != 0)
			return false;
		if (nl == std::string::npos)
			break;
		start = nl + 1;
	}
	return true;
}

// READY=1 comes once the start line is written and the server socket is
// open; a start that fails never sends it.
TEST_F(E2eNotify, ReadyOnlyAfterStartLineAndFailedStartSaysWhy)
{
	int s = spawn();
	ASSERT_GE(s, 0);
	notification ready = next(5000);
	ASSERT_EQ(ready.text.substr(0, 8), "READY=1\n") << ready.text;
	EXPECT_TRUE(well_formed(ready.text)) << ready.text;
	const std::string log = env.servers[s].log;
	EXPECT_EQ(log_messages(log).back(),
		  "orvela_srv v1.6 initialized...entering processing loop\n") << read_file(log);
	int station = udp_open(&env, ns, "127.0.0.2", LISTEN_PORT);
	ASSERT_GE(station, 0);
	const unsigned char k[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
	ASSERT_TRUE(udp_send(station, "127.0.0.1", LISTEN_PORT, k, 7));
	EXPECT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n", 2000)) << read_file(log);

	// The running server ends and nothing of it stays queued.
	kill(env.servers[s].pid, SIGKILL);
	server_ended(&env.servers[s], 1000);
	ASSERT_FALSE(server_running(&env.servers[s]));
	for (int i = 0; i < 20 && next(0).at_ms >= 0; i++)
		;

	// A configuration that is refused, and an interface that is not there.
	server_cfg bad;
	bad.listen_if = "lo";
	bad.owner = "TOOLONG";
	server_cfg no_if;
	no_if.listen_if = "orvela_none0";
	// Neither sends READY=1. Each sends the line that says why as its
	// status line and waits until it has been read, since systemd takes
	// a status only from a process that is still there: the barrier's
	// descriptor is closed here by reading its message.
	for (const server_cfg &cfg : {bad, no_if}) {
		SCOPED_TRACE(cfg.owner + " " + cfg.listen_if);
		std::string out, err;
		std::string config = write_config(&env, cfg);
		std::string failed_log = env.dir + "/failed" + std::to_string(env.counter++) + ".log";
		std::vector<std::string> got;
		std::thread reader([&] {
			for (int i = 0; i < 10; i++) {
				notification n = next(3000);
				if (n.at_ms < 0)
					break;
				got.push_back(n.text);
				if (n.text == "BARRIER=1")
					break;
			}
		});
		setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
		int rc = run_binary({config, failed_log}, env.dir, &out, &err, ns);
		unsetenv("NOTIFY_SOCKET");
		reader.join();
		EXPECT_EQ(rc, 1);
		std::vector<std::string> msgs = log_messages(failed_log);
		ASSERT_GE(msgs.size(), 3u);
		EXPECT_EQ(msgs.back(), "orvela_srv exiting\n");
		// The line that says why is logged before the step's own line,
		// and for a refused file before its reasons.
		// The status line is the hint after it, when there is one.
		bool refused = cfg.owner == "TOOLONG";
		std::string why = refused ? "Configuration file " + config + " invalid"
					  : "SIOCGIFINDEX failed on orvela_none0, errno=19";
		std::string status = refused ? why : "no interface orvela_none0: set LISTEN_IF to one of: lo";
		EXPECT_NE(std::find(msgs.begin(), msgs.end(), why + "\n"), msgs.end());
		// (lo is the namespace's first interface; tunnel devices the
		// host's modules add to every namespace may follow it.)
		ASSERT_EQ(got.size(), 2u);
		EXPECT_EQ(got[0].substr(0, status.size() + 7), "STATUS=" + status);
		EXPECT_EQ(got[1], "BARRIER=1");
	}
}

// With no traffic at all the loop tells systemd once a second that it
// still turns: never much more often, never with a gap near a heartbeat
// pass.
TEST_F(E2eNotify, WatchdogOnceASecondWithoutTraffic)
{
	ASSERT_GE(spawn(), 0);
	ASSERT_EQ(next(5000).text.substr(0, 8), "READY=1\n");
	std::vector<long> pings;
	long end = now_ms() + 3600;
	for (int i = 0; i < 50; i++) {
		long left = end - now_ms();
		if (left <= 0)
			break;
		notification n = next((int)left);
		if (n.at_ms < 0)
			break;
		EXPECT_TRUE(well_formed(n.text)) << n.text;
		if (n.text.rfind("WATCHDOG=1", 0) == 0)
			pings.push_back(n.at_ms);
	}
	ASSERT_GE(pings.size(), 3u);
	EXPECT_LE(pings.size(), 5u);
	for (size_t i = 1; i < pings.size(); i++) {
		EXPECT_GE(pings[i] - pings[i - 1], 800) << "ping " << i;
		EXPECT_LE(pings[i] - pings[i - 1], 2000) << "ping " << i;
	}
}

// The status line follows what the server does: a station registers, it
// talks, its turn ends, the local repeater transmits. It is sent only
// when it changes, and a callsign off the network cannot start a
// notification of its own.
TEST_F(E2eNotify, StatusFollowsStationsAndTalkers)
{
	int s = spawn();
	ASSERT_GE(s, 0);
	const std::string log = env.servers[s].log;
	notification ready = next(5000);
	ASSERT_EQ(ready.text, "READY=1\nSTATUS=0 of 20 stations; talking: nobody; link: none; capture open");
	std::vector<std::string> statuses = {"0 of 20 stations; talking: nobody; link: none; capture open"};

	int station = udp_open(&env, ns, "127.0.0.2", LISTEN_PORT);
	int gateway = udp_open(&env, ns, "127.0.0.4", GW_FRAME_PORT);
	ASSERT_GE(station, 0);
	ASSERT_GE(gateway, 0);
	// "ST", a newline, "WATCH": the newline must not reach systemd as one.
	const unsigned char k[7] = {'S', 'T', '\n', 'W', 'A', 'T', 0};
	ASSERT_TRUE(udp_send(station, "127.0.0.1", LISTEN_PORT, k, 7));
	EXPECT_TRUE(wait_status("1 of 20 stations; talking: nobody;", 3000, &statuses));

	unsigned char hdr[DSVT_HEADER_LEN];
	const unsigned char sid[2] = {0x11, 0x22};
	dsvt_header(hdr, sid, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "ST WAT  ", "    ");
	ASSERT_TRUE(udp_send(station, "127.0.0.1", LISTEN_PORT, hdr, sizeof hdr));
	EXPECT_TRUE(wait_status("1 of 20 stations; talking: ST.WAT; link: none; capture open",
				3000, &statuses));
	// The turn ends 2 s after the talker's last packet.
	EXPECT_TRUE(wait_status("talking: nobody", 4000, &statuses));

	// Local transmissions of 1.6 s, one voice frame every 20 ms, the
	// notifications read between the frames: one that ends, and one whose
	// end frame is lost, which must not stay on the air.
	for (bool with_end : {true, false}) {
		SCOPED_TRACE(with_end ? "with its end" : "end lost");
		const tx_header h = {{0x21, (unsigned char)(with_end ? 0x43 : 0x44)},
				     "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
		std::vector<unsigned char> f = gw_header_frame(h);
		ASSERT_TRUE(udp_send(gateway, "127.0.0.5", GW_FRAME_PORT, f.data(), f.size()));
		bool heard = false;
		for (int i = 0; i < 80; i++) {
			bool last = with_end && i == 79;
			f = gw_voice_frame(h.stream_id, (unsigned char)((i % 21) | (last ? END_FLAG : 0)));
			ASSERT_TRUE(udp_send(gateway, "127.0.0.5", GW_FRAME_PORT, f.data(), f.size()));
			if (!heard)
				heard = wait_status("talking: local repeater;", 20, &statuses);
			else
				usleep(20000);
		}
		EXPECT_TRUE(heard);
		if (with_end) {
			EXPECT_TRUE(log_wait(log, "END capture: streamID=33,67, 29 bytes\n", 1000))
				<< read_file(log);
		}
		EXPECT_TRUE(wait_status("1 of 20 stations; talking: nobody;", 3000, &statuses));
	}

	for (size_t i = 1; i < statuses.size(); i++)
		EXPECT_NE(statuses[i], statuses[i - 1]) << "status sent again unchanged";
	for (const std::string &st : statuses)
		EXPECT_EQ(st.find('\n'), std::string::npos) << st;
}

// A reload is framed as systemd wants it: RELOADING=1 with the time on
// the monotonic clock first, READY=1 with the status line, the new
// MAX_USERS in it, once it is done.
TEST_F(E2eNotify, ReloadingThenReady)
{
	int s = spawn();
	ASSERT_GE(s, 0);
	ASSERT_EQ(next(5000).text.substr(0, 8), "READY=1\n");
	server_cfg cfg;
	cfg.listen_if = "lo";
	cfg.max_users = 7;
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	unsigned long long before = ts.tv_sec * 1000000ULL + ts.tv_nsec / 1000;
	ASSERT_TRUE(server_reload(&env.servers[s], cfg)) << read_file(env.servers[s].log);

	std::vector<std::string> seen;
	for (int i = 0; i < 10; i++) {
		notification n = next(1000);
		if (n.at_ms < 0)
			break;
		EXPECT_TRUE(well_formed(n.text)) << n.text;
		if (n.text.rfind("WATCHDOG=1", 0) != 0)
			seen.push_back(n.text);
		if (n.text.rfind("READY=1", 0) == 0)
			break;
	}
	ASSERT_EQ(seen.size(), 2u);
	ASSERT_EQ(seen[0].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << seen[0];
	unsigned long long usec = strtoull(seen[0].c_str() + 27, nullptr, 10);
	clock_gettime(CLOCK_MONOTONIC, &ts);
	EXPECT_GE(usec, before);
	EXPECT_LE(usec, ts.tv_sec * 1000000ULL + ts.tv_nsec / 1000);
	EXPECT_EQ(seen[1], "READY=1\nSTATUS=0 of 7 stations; talking: nobody; link: none; capture open");
}

// A refused reload shows in `systemctl status`: its time leads the status
// line, which goes on following the stations, until a reload applies the
// file and the line is as before.
TEST_F(E2eNotify, RefusedReloadLeadsStatusUntilGoodOne)
{
	int s = spawn();
	ASSERT_GE(s, 0);
	ASSERT_EQ(next(5000).text.substr(0, 8), "READY=1\n");
	server_cfg bad;
	bad.listen_if = "lo";
	bad.owner = "TOOLONG";
	ASSERT_TRUE(server_reload(&env.servers[s], bad, false)) << read_file(env.servers[s].log);
	std::vector<std::string> statuses;
	ASSERT_TRUE(wait_status("reload refused at ", 3000, &statuses));
	const std::string &refused = statuses.back();
	const std::string rest = ": 0 of 20 stations; talking: nobody; link: none; capture open";
	// "reload refused at HH:MM:SS", then the line as it was.
	ASSERT_EQ(refused.size(), 26 + rest.size()) << refused;
	for (size_t i : {18, 19, 21, 22, 24, 25})
		EXPECT_TRUE(isdigit((unsigned char)refused[i])) << refused;
	EXPECT_EQ(refused[20], ':');
	EXPECT_EQ(refused[23], ':');
	EXPECT_EQ(refused.substr(26), rest);

	int station = udp_open(&env, ns, "127.0.0.2", LISTEN_PORT);
	ASSERT_GE(station, 0);
	const unsigned char k[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
	ASSERT_TRUE(udp_send(station, "127.0.0.1", LISTEN_PORT, k, 7));
	EXPECT_TRUE(wait_status(refused.substr(0, 26) + ": 1 of 20 stations; ", 3000, &statuses));

	server_cfg good;
	good.listen_if = "lo";
	ASSERT_TRUE(server_reload(&env.servers[s], good)) << read_file(env.servers[s].log);
	EXPECT_TRUE(wait_status("1 of 20 stations; talking: nobody; link: none; capture open", 3000, &statuses));
	EXPECT_EQ(statuses.back(), "1 of 20 stations; talking: nobody; link: none; capture open");
}

#else

TEST(E2eNotify, Skipped)
{
	GTEST_SKIP() << "SKIP: built without libsystemd, the server sends no notifications to systemd "
			"(apt-get install libsystemd-dev pkg-config, then configure the build again)";
}

#endif
