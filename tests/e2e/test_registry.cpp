// SPDX-License-Identifier: GPL-3.0-or-later
// Stations registering with the running server, hearing its keepalive and
// timing out, over the loopback of the server's own namespace.
#include <time.h>

#include <cstring>

#include "netns_fixture.h"

static long ms_since(const timespec &t0)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - t0.tv_sec) * 1000L + (now.tv_nsec - t0.tv_nsec) / 1000000L;
}

static const unsigned char owner_keepalive[7] = {'K', 'V', 'Z', '0', '0', '1', 0};

class E2eRegistry : public E2eTest {
protected:
	std::string ns;
	std::string log;
	timespec started = {};	// taken before the server process exists

	void start_server()
	{
		ns = ns_create(&env);
		ASSERT_NE(ns, "");
		server_cfg cfg;
		cfg.listen_if = "lo";
		clock_gettime(CLOCK_MONOTONIC, &started);
		int s = server_start(&env, ns, cfg);
		ASSERT_GE(s, 0);
		log = env.servers[s].log;
	}
};

// A station is admitted by its first keepalive and hears the server's
// keepalive in the first heartbeat pass, a little more than 5 s after
// the start, at its address and LISTEN_PORT whatever port it sent from.
// A callsign with a format directive and control bytes is logged as
// plain text.
TEST_F(E2eRegistry, StationRegistersAndHearsFirstHeartbeat)
{
	start_server();
	if (HasFatalFailure())
		return;
	int rx1 = udp_open(&env, ns, "127.0.0.2", LISTEN_PORT);
	int tx1 = udp_open(&env, ns, "127.0.0.2", 0);
	int rx2 = udp_open(&env, ns, "127.0.0.3", LISTEN_PORT);
	ASSERT_GE(rx1, 0);
	ASSERT_GE(tx1, 0);
	ASSERT_GE(rx2, 0);

	const unsigned char plain[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
	const unsigned char odd[7] = {'A', '%', 'n', 0x1B, 0x07, ' ', 0};
	ASSERT_TRUE(udp_send(tx1, "127.0.0.1", LISTEN_PORT, plain, 7));
	ASSERT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n", 2000)) << read_file(log);
	ASSERT_TRUE(udp_send(rx2, "127.0.0.1", LISTEN_PORT, odd, 7));
	ASSERT_TRUE(log_wait(log, "new CALL=A%n.. ,ip=127.0.0.3, users=2\n", 2000)) << read_file(log);
	ASSERT_LT(ms_since(started), 4500) << "registration came too late to test the first pass";

	unsigned char buf[64];
	sockaddr_in from = {};
	int n = udp_recv(rx1, buf, sizeof buf, 8000, &from);
	long at = ms_since(started);
	ASSERT_EQ(n, 7);
	EXPECT_EQ(memcmp(buf, owner_keepalive, 7), 0);
	EXPECT_EQ(ntohs(from.sin_port), LISTEN_PORT);
	EXPECT_GT(at, 5000);
	EXPECT_LT(at, 7500);

	n = udp_recv(rx2, buf, sizeof buf, 1000);
	ASSERT_EQ(n, 7);
	EXPECT_EQ(memcmp(buf, owner_keepalive, 7), 0);
	EXPECT_EQ(udp_recv(tx1, buf, sizeof buf, 0), -1) << "sent to the source port";
	EXPECT_EQ(log_count(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n"), 1);
}

// The one slow test: a silent station is sent a keepalive in each of the
// six passes after its last keepalive and removed at the end of the
// sixth, 25 to 30 s after it fell silent.
TEST_F(E2eRegistry, SilentStationIsRemovedInSixthPass)
{
	start_server();
	if (HasFatalFailure())
		return;
	int rx = udp_open(&env, ns, "127.0.0.2", LISTEN_PORT);
	ASSERT_GE(rx, 0);
	const unsigned char plain[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
	ASSERT_TRUE(udp_send(rx, "127.0.0.1", LISTEN_PORT, plain, 7));
	timespec silent;
	clock_gettime(CLOCK_MONOTONIC, &silent);
	ASSERT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n", 2000));

	const std::string removed = "call=STN1   timeout, removed 127.0.0.2, users=0\n";
	int keepalives = 0;
	unsigned char buf[64];
	long at = -1;
	for (int i = 0; i < 400; i++) {
		if (udp_recv(rx, buf, sizeof buf, 100) == 7 && memcmp(buf, owner_keepalive, 7) == 0)
			keepalives++;
		if (log_count(log, removed) > 0) {
			at = ms_since(silent);
			break;
		}
	}
	ASSERT_EQ(log_count(log, removed), 1) << read_file(log);
	EXPECT_GE(at, 25000);
	EXPECT_LE(at, 31500);

	while (udp_recv(rx, buf, sizeof buf, 300) == 7)
		keepalives++;
	EXPECT_EQ(keepalives, 6);

	// The pass that removes it logs it as due first, then the removal.
	std::vector<std::string> msgs = log_messages(log);
	ASSERT_GE(msgs.size(), 3u);
	EXPECT_EQ(std::vector<std::string>(msgs.end() - 3, msgs.end()),
		  (std::vector<std::string>{"countdown for STN1  (127.0.0.2) negative\n",
					    "Trying to remove STN1  (127.0.0.2)\n", removed}));
}
