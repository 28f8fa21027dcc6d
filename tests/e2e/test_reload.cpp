// SPDX-License-Identifier: GPL-3.0-or-later
// The running server reloads its configuration on SIGHUP without a cut,
// and ignores a state file it cannot trust.
//
//   server namespace                       repeater namespace
//   gateway 198.18.1.1:20000  <-- veth -->  repeater 198.18.1.2:20000
//   server  127.0.0.1:30001
//   stations 127.0.0.10 to 127.0.0.29, each at port 30001
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "repeater_pair.h"
#include "wire/packets.h"

class E2eReload : public E2eRepeaterPair {
protected:
	std::vector<int> stations;

	static std::string call_of(int i)
	{
		char call[16];
		snprintf(call, sizeof call, "STN%02d ", i % 100);
		return call;
	}
	static std::string ip_of(int i)
	{
		return "127.0.0." + std::to_string(10 + i);
	}

	// Stations 0 to n-1 register, STN00 at 127.0.0.10 and so on.
	void register_stations(int n)
	{
		for (int i = 0; i < n; i++) {
			int fd = udp_open(&env, srv_ns, ip_of(i).c_str(), LISTEN_PORT);
			ASSERT_GE(fd, 0);
			stations.push_back(fd);
			std::string k = call_of(i) + std::string(1, '\0');
			ASSERT_TRUE(udp_send(fd, "127.0.0.1", LISTEN_PORT, k.data(), 7));
		}
		ASSERT_TRUE(log_wait(srv->log, "new CALL=" + call_of(n - 1) + ",ip=" + ip_of(n - 1) +
						       ", users=" + std::to_string(n) + "\n",
				     3000))
			<< read_file(srv->log);
	}

	// The state block that ends the last reload.
	std::vector<std::string> last_state()
	{
		std::vector<std::string> msgs = log_messages(srv->log), block;
		for (const std::string &m : msgs) {
			if (m.rfind("State: users=", 0) == 0)
				block.clear();
			if (m.rfind("State: ", 0) == 0)
				block.push_back(m);
		}
		return block;
	}
};

// Every stream packet waiting on fd, keepalives left out, appended.
static void take_stream(int fd, std::vector<std::vector<unsigned char>> *got)
{
	unsigned char buf[2048];
	for (int i = 0; i < 1000; i++) {
		ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
		if (n < 0)
			return;
		if (n != 7)
			got->emplace_back(buf, buf + n);
	}
}

// A stream of 150 frames runs to 20 stations; at frame 50 the file
// blocks one of them and the server reloads. That one is removed with
// its line; every other station receives every frame; the server
// socket goes on admitting and sending.
TEST_F(E2eReload, StreamGoesOnWhileAStationIsBlocked)
{
	start();
	if (HasFatalFailure())
		return;
	const int n = 20, blocked = 7, frames = 150;
	register_stations(n);
	if (HasFatalFailure())
		return;

	std::vector<std::vector<std::vector<unsigned char>>> got(n);
	const tx_header h = {{0x61, 0x62}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
	std::vector<unsigned char> f = gw_header_frame(h);
	ASSERT_TRUE(udp_send(gateway, "198.18.1.2", GW_FRAME_PORT, f.data(), f.size()));
	server_cfg blocking = cfg;
	blocking.users = "NOCALL " + call_of(blocked);
	for (int i = 0; i < frames; i++) {
		usleep(20000);
		if (i == 50) {
			ASSERT_TRUE(server_reload(srv, blocking)) << read_file(srv->log);
		}
		f = gw_voice_frame(h.stream_id, (unsigned char)(i % 21));
		ASSERT_TRUE(udp_send(gateway, "198.18.1.2", GW_FRAME_PORT, f.data(), f.size()));
		for (int s = 0; s < n; s++)
			take_stream(stations[s], &got[s]);
	}
	usleep(200000);
	for (int s = 0; s < n; s++)
		take_stream(stations[s], &got[s]);

	const std::string gone = "call=" + call_of(blocked) + " not admitted any more (listed in USERS), removed " +
				 ip_of(blocked) + ", users=19\n";
	EXPECT_EQ(log_count(srv->log, gone), 1) << read_file(srv->log);
	for (int s = 0; s < n; s++) {
		SCOPED_TRACE(call_of(s));
		if (s == blocked) {
			EXPECT_LT(got[s].size(), size_t(frames + 1));
			continue;
		}
		ASSERT_EQ(got[s].size(), size_t(frames + 1));
		EXPECT_EQ(header_mismatch(got[s][0], h), "");
		for (int i = 0; i < frames; i++)
			EXPECT_EQ(voice_mismatch(got[s][i + 1], h.stream_id, (unsigned char)(i % 21)), "")
				<< "frame " << i;
	}
	std::vector<std::string> state = last_state();
	ASSERT_EQ(state.size(), 19u + 4u) << read_file(srv->log);
	EXPECT_EQ(state[0], "State: users=19, MAX_USERS=20\n");

	// A new station takes the free place and hears the next heartbeat.
	int fresh = udp_open(&env, srv_ns, "127.0.0.40", LISTEN_PORT);
	ASSERT_GE(fresh, 0);
	ASSERT_TRUE(udp_send(fresh, "127.0.0.1", LISTEN_PORT, "NEW1  ", 7));
	EXPECT_TRUE(log_wait(srv->log, "new CALL=NEW1  ,ip=127.0.0.40, users=20\n", 2000));
	unsigned char buf[64];
	EXPECT_EQ(udp_recv(fresh, buf, sizeof buf, 6000), 7);
	EXPECT_EQ(std::string((char *)buf, 7), std::string("KVZ001\0", 7));
}

// An invalid file changes nothing; a MAX_USERS below the count removes
// nobody and admits nobody new until there is room; LISTEN_PORT waits
// for the next start.
TEST_F(E2eReload, InvalidFileAndFewerPlaces)
{
	start();
	if (HasFatalFailure())
		return;
	register_stations(3);
	if (HasFatalFailure())
		return;

	server_cfg invalid = cfg;
	invalid.owner = "TOOLONG";
	invalid.users = call_of(0);
	invalid.max_users = 1;
	ASSERT_TRUE(server_reload(srv, invalid, false)) << read_file(srv->log);
	EXPECT_EQ(log_count(srv->log, "Configuration file " + srv->cfg + " invalid\n"), 1);
	std::vector<std::string> state = last_state();
	ASSERT_EQ(state.size(), 3u + 4u) << read_file(srv->log);
	EXPECT_EQ(state[0], "State: users=3, MAX_USERS=20\n");
	EXPECT_EQ(state[1], "State: CALL=" + call_of(0) + ",ip=" + ip_of(0) + "\n");

	server_cfg fewer = cfg;
	fewer.max_users = 2;
	fewer.listen_port = 30002;
	ASSERT_TRUE(server_reload(srv, fewer)) << read_file(srv->log);
	EXPECT_EQ(log_count(srv->log, "LISTEN_PORT changed, takes effect at the next start\n"), 1);
	state = last_state();
	ASSERT_EQ(state.size(), 3u + 4u) << read_file(srv->log);
	EXPECT_EQ(state[0], "State: users=3, MAX_USERS=2\n");

	// Still on port 30001: a fourth station is heard but not admitted.
	int fourth = udp_open(&env, srv_ns, "127.0.0.40", LISTEN_PORT);
	ASSERT_GE(fourth, 0);
	ASSERT_TRUE(udp_send(fourth, "127.0.0.1", LISTEN_PORT, "NEW1  ", 7));
	usleep(300000);
	EXPECT_EQ(log_count(srv->log, "new CALL=NEW1  ,ip=127.0.0.40, users=4\n"), 0);
	fewer.max_users = 4;
	ASSERT_TRUE(server_reload(srv, fewer)) << read_file(srv->log);
	ASSERT_TRUE(udp_send(fourth, "127.0.0.1", LISTEN_PORT, "NEW1  ", 7));
	EXPECT_TRUE(log_wait(srv->log, "new CALL=NEW1  ,ip=127.0.0.40, users=4\n", 2000))
		<< read_file(srv->log);
}

// A refused reload says why after its line: a comment after a value
// loses the whole line, and with it the key.
TEST_F(E2eReload, RefusedFileIsExplainedInTheLog)
{
	start();
	if (HasFatalFailure())
		return;
	server_cfg commented = cfg;
	commented.users = "NOCALL # the callsign list";
	ASSERT_TRUE(server_reload(srv, commented, false)) << read_file(srv->log);
	std::istringstream file(read_file(srv->cfg));
	int line = 0, hash_line = 0;
	for (std::string text; std::getline(file, text);)
		if (++line > 1 && text.find('#') != std::string::npos)
			hash_line = line;
	ASSERT_GT(hash_line, 0);

	std::vector<std::string> msgs = log_messages(srv->log);
	auto invalid = std::find(msgs.begin(), msgs.end(),
				 "Configuration file " + srv->cfg + " invalid\n");
	ASSERT_NE(invalid, msgs.end()) << read_file(srv->log);
	std::vector<std::string> after(invalid + 1, msgs.end());
	after.resize(std::min<size_t>(after.size(), 3));
	EXPECT_EQ(after, (std::vector<std::string>{
				 "line " + std::to_string(hash_line) + ": ignored: the line holds a '#'\n",
				 "missing: USERS\n", "Running configuration kept\n"}))
		<< read_file(srv->log);
}

// A state file the server did not write whole, or that is not its own,
// is ignored with one line; the start goes on.
TEST_F(E2eReload, GarbageStateFileIsIgnored)
{
	std::string state_dir = env.dir + "/state";
	ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
	std::ofstream(state_dir + "/link") << "KVZ002 B 198.19.0.2;rm -rf /\n";
	start(state_dir);
	if (HasFatalFailure())
		return;
	// The file is read once the loop begins, after the start line.
	const std::string ignored = "State file " + state_dir + "/link ignored: not a link record\n";
	ASSERT_TRUE(log_wait(srv->log, ignored, 2000)) << read_file(srv->log);
	EXPECT_EQ(log_count(srv->log, ignored), 1);
	EXPECT_EQ(log_count(srv->log, "sending link command to KVZ002B 198.19.0.2\n"), 0);
	register_stations(1);
}
