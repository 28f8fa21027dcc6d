// SPDX-License-Identifier: GPL-3.0-or-later
// The control sockets of the real server: the state it reports after
// registrations, streams and a link, the events a watcher sees, blocks
// through a restart, and clients that misbehave while the relay works.
//
//   server namespace                       repeater namespace
//   gateway 198.18.1.1:20000  <-- veth -->  repeater 198.18.1.2:20000
//   server  127.0.0.1:30001, its gateway's DSVT port 127.0.0.1:40000
//   stations 127.0.0.10 on, each at port 30001; reflector KVZ002 at 127.0.0.5
//   control sockets in the test's directory, run/control and run/status
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>

#include "gw_frames.h"
#include "netns_fixture.h"
#include "repeater_pair.h"

using json = nlohmann::json;

namespace {

// A client of a control socket: a few lines of its own, no client
// program needed.
struct ctl_client {
	// Owned by the object: the destructor closes it, so a copied client would close the same
	// descriptor twice. Where many clients are needed they are held by pointer.
	int fd = -1;
	std::string pending;	// received, not yet taken as lines

	bool open(const std::string &path)
	{
		// The socket is found by its path in the file system, so the test reaches it without
		// entering the server's network namespace.
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
		// If connect fails, fd stays set and the destructor still closes it.
		return fd >= 0 && connect(fd, (sockaddr *)&sun, sizeof sun) == 0;
	}
	~ctl_client()
	{
		if (fd >= 0)
			close(fd);
	}
	bool say(const std::string &text)
	{
		// MSG_NOSIGNAL turns a connection the server has closed into a false result here; without
		// it SIGPIPE would end the whole test process. A short write counts as failure too.
		return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
	}
	// The next line, without its newline; "" after timeout_ms or at the
	// end (*eof then set).
	std::string line(int timeout_ms = 3000, bool *eof = nullptr)
	{
		// Fixed once, before the loop, so that a server sending a line in small pieces cannot
		// stretch the wait.
		long deadline = now_ms() + timeout_ms;
		if (eof)
			*eof = false;
		for (;;) {
			// Buffered text is looked at before the clock. One recv may bring several lines, and
			// the later ones are handed out by later calls, without touching the socket and even
			// when timeout_ms is 0.
			size_t nl = pending.find('\n');
			if (nl != std::string::npos) {
				std::string l = pending.substr(0, nl);
				pending.erase(0, nl + 1);
				return l;
			}
			long left = deadline - now_ms();
			if (left <= 0)
				return "";
			pollfd p = {fd, POLLIN, 0};
			// A timeout and an interrupted poll both go round again; the deadline check above ends
			// the loop.
			if (poll(&p, 1, int(left)) <= 0)
				continue;
			char buf[65536];
			ssize_t n = recv(fd, buf, sizeof buf, 0);
			// End of stream and a receive error are treated alike. Text received without a closing
			// newline stays in pending and is not returned.
			if (n <= 0) {
				if (eof)
					*eof = true;
				return "";
			}
			pending.append(buf, size_t(n));
		}
	}
	// Takes the next line as the answer, so on a watching connection it would pick up an event
	// instead. A failed send or a missing answer gives a null value, whose fields compare unequal
	// to what a test expects; text that is not JSON throws.
	json ask(const std::string &request)
	{
		if (!say(request + "\n"))
			return json();
		std::string l = line();
		return l.empty() ? json() : json::parse(l);
	}
};

class E2eControl : public E2eRepeaterPair {
protected:
	std::vector<int> stations;
	std::string run_dir, state_dir;

	void SetUp() override
	{
		E2eRepeaterPair::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		// The address is that of the reflector socket which the tests open in the server's
		// namespace; cfg has to be complete before start() uses it.
		cfg.link = "127.0.0.5 KVZ002";
		run_dir = env.dir + "/run";
		state_dir = env.dir + "/state";
		ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
		env.runtime_dir = run_dir;
	}

	// Hides the base class's start() so that every start within a test gets the same state
	// directory, which is how a second run finds what the first one saved. A fatal assertion
	// inside leaves just that function, hence the HasFatalFailure() check after each call.
	void start() { E2eRepeaterPair::start(state_dir); }

	void stop()
	{
		// Waits for the process to end, so that a test can then edit the state files or start the
		// next run without the old server still at work on them.
		kill(srv->pid, SIGTERM);
		ASSERT_TRUE(server_ended(srv, 3000));
	}

	std::string control() const { return run_dir + "/control"; }
	std::string status_socket() const { return run_dir + "/status"; }

	json ask(const std::string &request, bool read_only = false)
	{
		// A new connection for each request, closed on return, so a request holds one of the
		// socket's places just while it is being answered.
		ctl_client c;
		EXPECT_TRUE(c.open(read_only ? status_socket() : control()));
		return c.ask(request);
	}

	json status()
	{
		// Goes through the control socket, not the status socket. Without an answer the result is
		// null, which stations_are has to allow for.
		return ask("status")["status"];
	}

	// Station i: STN00 at 127.0.0.10, STN01 at .11, and so on.
	static std::string call_of(int i) { return "STN" + std::to_string(100 + i).substr(1); }
	static std::string ip_of(int i) { return "127.0.0." + std::to_string(10 + i); }

	// Station i sends its keepalive (opening its socket the first time).
	void keepalive(int i)
	{
		// Opens the sockets of all lower stations too, so that the index in the vector stays the
		// station's number. keepalive(6) after keepalive(1) also opens 2 to 5, which stay silent
		// and so do not register.
		while (int(stations.size()) <= i) {
			int fd = udp_open(&env, srv_ns, ip_of(int(stations.size())).c_str(),
					  LISTEN_PORT);
			ASSERT_GE(fd, 0);
			stations.push_back(fd);
		}
		// Seven bytes on the wire: the five characters of the call, such as STN06, filled up with
		// two zero bytes.
		std::string k = call_of(i) + std::string(7 - call_of(i).size(), '\0');
		ASSERT_TRUE(udp_send(stations[i], "127.0.0.1", LISTEN_PORT, k.data(), 7));
	}

	// Waits (bounded) until status lists n stations.
	bool stations_are(size_t n, int timeout_ms = 3000)
	{
		// Registration sends the test nothing it could wait for, so the status is asked for again
		// every 20 ms until the count is exactly n.
		long deadline = now_ms() + timeout_ms;
		while (now_ms() < deadline) {
			json s = status();
			if (s.is_object() && s["stations"].size() == n)
				return true;
			usleep(20000);
		}
		return false;
	}

	// A transmission from fd to ip:port: the header, then `frames`
	// voice packets 20 ms apart, the last with the end flag; after each,
	// between(i) if given.
	void transmit(int fd, const char *ip, int port, const std::vector<unsigned char> &header,
		      const std::function<std::vector<unsigned char>(unsigned char)> &voice,
		      int frames, const std::function<void(int)> &between)
	{
		// The header is a packet of its own: a call with frames = 10 sends 11 packets, which is
		// why the counters checked later are one above the frame counts.
		ASSERT_TRUE(udp_send(fd, ip, port, header.data(), header.size()));
		for (int i = 0; i < frames; i++) {
			usleep(20000);
			// The sequence number starts at 1 and runs modulo 21, so the 21st packet carries 0.
			// The end flag is added to the number: the last of 10 frames has 10 | 0x40 = 0x4A, the
			// last of 150 has 3 | 0x40 = 0x43.
			unsigned char seq = (unsigned char)((i + 1) % 21);
			if (i == frames - 1)
				seq |= 0x40;
			std::vector<unsigned char> p = voice(seq);
			ASSERT_TRUE(udp_send(fd, ip, port, p.data(), p.size()));
			if (between)
				between(i);
		}
	}

	// The repeater transmits, as the capture overhears it.
	void local_stream(const tx_header &h, int frames,
			  const std::function<void(int)> &between = nullptr)
	{
		// Sent from the gateway's socket to the repeater's address, so the packets cross the veth
		// link without being addressed to the server, which has to pick them up from its capture
		// interface.
		transmit(gateway, "198.18.1.2", GW_FRAME_PORT, gw_header_frame(h),
			 [&](unsigned char seq) { return gw_voice_frame(h.stream_id, seq); }, frames,
			 between);
	}

	// Station i talks.
	void remote_stream(int i, const tx_header &h, int frames)
	{
		// keepalive(i) must have run before, as it opens the socket used here.
		transmit(stations[i], "127.0.0.1", LISTEN_PORT, user_header(h),
			 [&](unsigned char seq) { return user_voice(h.stream_id, seq); }, frames,
			 nullptr);
	}
};

// The server logs stream IDs in decimal: 0x61,0x62 appears as 97,98 in the lines the tests wait
// for, and 0x71,0x72 of REMOTE_TX as 113,114. The two differ so that the streams can be told
// apart.
const tx_header LOCAL_TX = {{0x61, 0x62}, "KVZ001 B", "KVZ001 G", "CQCQCQ  ", "DL9LOC  ", "ID51"};
const tx_header REMOTE_TX = {{0x71, 0x72}, "KVZ001 B", "KVZ001 G", "CQCQCQ  ", "DL9REM  ", "    "};

// Builds up state one step at a time and compares the status after each: three stations, a stream
// from each side, then a link made, registered and taken down. The counters are totals, so an
// extra stream earlier in the test would change the later numbers.
TEST_F(E2eControl, StatusAfterStationsStreamsLinkAndUnlink)
{
	start();
	if (HasFatalFailure())
		return;
	for (int i = 0; i < 3; i++)
		keepalive(i);
	ASSERT_TRUE(stations_are(3)) << read_file(srv->log);
	json s = status();
	EXPECT_EQ(s["server"]["version"], "v1.6");
	EXPECT_EQ(s["server"]["owner"], "KVZ001");
	EXPECT_EQ(s["server"]["config"], srv->cfg);
	EXPECT_EQ(s["server"]["max_users"], 20);
	EXPECT_EQ(s["server"]["allow"], true);
	EXPECT_EQ(s["server"]["listen_port"], LISTEN_PORT);
	EXPECT_EQ(s["server"]["capture_if"], cfg.listen_if);
	EXPECT_EQ(s["server"]["capture_open"], true);
	EXPECT_EQ(s["server"]["reloaded"], nullptr);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(s["stations"][i]["call"], call_of(i));
		EXPECT_EQ(s["stations"][i]["ip"], ip_of(i));
		EXPECT_EQ(s["stations"][i]["port"], LISTEN_PORT);
		EXPECT_EQ(s["stations"][i]["countdown"], 5);
		EXPECT_TRUE(s["stations"][i]["since"].is_string());
	}

	local_stream(LOCAL_TX, 10);
	ASSERT_TRUE(log_wait(srv->log, "END capture: streamID=97,98, 29 bytes\n", 3000));
	usleep(100000);
	s = status();
	ASSERT_EQ(s["last_heard"].size(), 1u);
	EXPECT_EQ(s["last_heard"][0]["source"], "local");
	EXPECT_EQ(s["last_heard"][0]["my"], "DL9LOC");
	EXPECT_EQ(s["last_heard"][0]["sfx"], "ID51");
	EXPECT_EQ(s["last_heard"][0]["rpt1"], "KVZ001 B");
	EXPECT_EQ(s["last_heard"][0]["frames"], 10);
	EXPECT_TRUE(s["last_heard"][0]["end"].is_string());
	// The header and 10 voice packets make 11 captured frames; each goes to three stations, which
	// makes 33 packets.
	EXPECT_EQ(s["counters"]["frames_captured"], 11);
	EXPECT_EQ(s["counters"]["packets_to_stations"], 33);
	EXPECT_EQ(s["counters"]["streams_local"], 1);

	remote_stream(1, REMOTE_TX, 5);
	ASSERT_TRUE(log_wait(srv->log, "END user: streamID=113,114, 27 bytes from IP=127.0.0.11\n", 3000));
	s = status();
	// The talker is still reported after the end of its stream. It is cleared when the server logs
	// the end of the transmission, which is waited for below, so this check has to come before
	// that.
	EXPECT_EQ(s["talker"]["source"], "station");
	EXPECT_EQ(s["talker"]["call"], "STN01");
	EXPECT_EQ(s["talker"]["ip"], "127.0.0.11");
	EXPECT_EQ(s["talker"]["my"], "DL9REM");
	// The newest stream comes first, so the local one has moved to index 1.
	json h = s["last_heard"][0];
	EXPECT_EQ(h["source"], "station");
	EXPECT_EQ(h["call"], "STN01");
	EXPECT_EQ(h["frames"], 5);
	EXPECT_EQ(s["last_heard"][1]["source"], "local");
	// The header and five voice packets.
	EXPECT_EQ(s["counters"]["packets_to_gateway"], 6);
	EXPECT_EQ(s["counters"]["streams_remote"], 1);
	ASSERT_TRUE(log_wait(srv->log, "End transmission from IP 127.0.0.11\n", 4000));
	EXPECT_EQ(status()["talker"], nullptr);

	// Opened before the link is asked for, so that the server's request finds a bound socket and
	// waits there to be read.
	int reflector = udp_open(&env, srv_ns, "127.0.0.5", LISTEN_PORT);
	ASSERT_GE(reflector, 0);
	// The arguments are the reflector, its module B and the local module A, in the order in which
	// the state file below keeps them, with the address in between.
	json up = ask("link KVZ002 B A");
	ASSERT_EQ(up["ok"], true) << up.dump();
	EXPECT_EQ(up["link"]["reflector"], "KVZ002");
	EXPECT_EQ(up["link"]["local_module"], "A");
	unsigned char buf[64];
	EXPECT_EQ(udp_recv(reflector, buf, sizeof buf, 1000), 7);	// the link request
	s = status();
	EXPECT_EQ(s["link"]["ip"], "127.0.0.5");
	EXPECT_EQ(s["link"]["registered"], false);
	// Up to here the link exists but is not registered; this packet from the reflector's address
	// completes it. The length of 7 takes in the zero byte that ends the literal.
	ASSERT_TRUE(udp_send(reflector, "127.0.0.1", LISTEN_PORT, "KVZ002", 7));
	// A registered reflector is listed among the stations: three plus one.
	ASSERT_TRUE(stations_are(4));
	EXPECT_EQ(status()["link"]["registered"], true);
	EXPECT_EQ(read_file(state_dir + "/link"), "KVZ002 B 127.0.0.5 A\n");

	EXPECT_EQ(ask("unlink")["ok"], true);
	s = status();
	EXPECT_EQ(s["link"], nullptr);
	EXPECT_EQ(s["stations"].size(), 3u);
	// The log names the user who asked, so this holds when the server sees the test's process as
	// root. There is no wait, so the line must be in the log before the answer is sent.
	EXPECT_EQ(log_count(srv->log, "Unlink from KVZ002B, asked by root\n"), 1);
	EXPECT_EQ(log_count(srv->log, "station KVZ002B 127.0.0.5 unlinked, users=3\n"), 1);
}

// Each action is followed by take() for exactly the events it causes, so the next action starts
// after they have arrived and the order of the whole list is fixed.
TEST_F(E2eControl, WatchSeesTheEventsInOrder)
{
	start();
	if (HasFatalFailure())
		return;
	ctl_client w;
	ASSERT_TRUE(w.open(status_socket()));
	// The answer carries a full status, and the events follow on the same connection. All other
	// requests use connections of their own, so their answers do not mix with the events.
	json first = w.ask("watch");
	ASSERT_EQ(first["ok"], true);
	ASSERT_TRUE(first["status"]["stations"].empty());

	std::vector<json> events;
	auto take = [&](int n) {
		for (int i = 0; i < n; i++) {
			std::string l = w.line(4000);
			ASSERT_FALSE(l.empty()) << "after " << events.size() << " events";
			events.push_back(json::parse(l));
		}
	};
	keepalive(0);
	take(1);
	local_stream(LOCAL_TX, 3);
	take(2);
	remote_stream(0, REMOTE_TX, 2);
	take(2);
	int reflector = udp_open(&env, srv_ns, "127.0.0.5", LISTEN_PORT);
	ASSERT_GE(reflector, 0);
	ASSERT_EQ(ask("link KVZ002 C")["ok"], true);
	take(1);
	ASSERT_TRUE(udp_send(reflector, "127.0.0.1", LISTEN_PORT, "KVZ002", 7));
	take(1);
	// Two events: the reflector leaves the station list, then the link goes down.
	ASSERT_EQ(ask("unlink")["ok"], true);
	take(2);
	ASSERT_EQ(ask("block STN00 5")["ok"], true);
	take(2);
	ASSERT_EQ(ask("reload")["ok"], true);
	take(1);
	{
		// The inner scope closes the file, so its contents are written out before the server is
		// told to read it.
		std::ofstream broken(srv->cfg);
		broken << "OWNER=KVZ001\n";
	}
	// A refused reload still causes an event, with applied false and the same error text as its
	// reason.
	json kept = ask("reload");
	EXPECT_EQ(kept["ok"], false);
	EXPECT_NE(kept["error"].get<std::string>().find("not valid"), std::string::npos);
	take(1);
	kill(srv->pid, SIGTERM);
	take(1);
	bool eof = false;
	EXPECT_EQ(w.line(3000, &eof), "");
	EXPECT_TRUE(eof);

	std::vector<std::string> seen;
	for (const json &e : events) {
		EXPECT_TRUE(e["time"].is_string()) << e.dump();
		// Turns an event into one line: its name, then whichever of these fields it has, in this
		// fixed order, then the station count. The reflector leaving with one station left becomes
		// "station_left KVZ002 unlink 1".
		std::string what = e["event"].get<std::string>();
		for (const char *k : {"source", "call", "ended", "reason", "who"})
			if (e.contains(k))
				what += " " + e[k].get<std::string>();
		if (e.contains("stations"))
			what += " " + std::to_string(e["stations"].get<int>());
		seen.push_back(what);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{
				"station_joined STN00 1",
				"stream_start local",
				"stream_end local end_flag",
				"stream_start station STN00",
				"stream_end station STN00 end_flag",
				"link_up",
				"station_joined KVZ002 2",
				"station_left KVZ002 unlink 1",
				"link_down 1",
				"block STN00",
				"station_left STN00 blocked 0",
				"reload 0",
				"reload " + kept["error"].get<std::string>() + " 0",
				"stopping",
			}));
	// Indexes follow the list above: 2 and 4 are the stream ends, 5 the link, 9 the block, 11 and
	// 12 the two reloads.
	EXPECT_EQ(events[2]["frames"], 3);
	EXPECT_EQ(events[4]["frames"], 2);
	EXPECT_EQ(events[4]["ip"], "127.0.0.10");
	EXPECT_EQ(events[5]["reflector"], "KVZ002");
	EXPECT_EQ(events[5]["module"], "C");
	EXPECT_EQ(events[11]["applied"], true);
	EXPECT_EQ(events[12]["applied"], false);
	EXPECT_EQ(events[12]["reason"], kept["error"]);
	EXPECT_FALSE(events[9]["until"].is_null());
	// Gone on the way out.
	EXPECT_TRUE(server_ended(srv, 3000));
	// The server has to remove both socket files when it stops, so stat must fail.
	struct stat st;
	EXPECT_NE(stat(control().c_str(), &st), 0);
	EXPECT_NE(stat(status_socket().c_str(), &st), 0);
}

// The capture interface removed and made again: a watcher hears of both.
TEST_F(E2eControl, WatcherHearsTheCaptureLostAndResumed)
{
	start();
	if (HasFatalFailure())
		return;
	ctl_client w;
	ASSERT_TRUE(w.open(status_socket()));
	ASSERT_EQ(w.ask("watch")["ok"], true);
	// Deleting one end of a veth pair removes the other as well, which is why both ends are made
	// again below, under the same names and addresses.
	ASSERT_TRUE(run_quiet({"ip", "-n", srv_ns, "link", "del", cfg.listen_if}));
	std::string l = w.line(8000);
	ASSERT_FALSE(l.empty()) << read_file(srv->log);
	json lost = json::parse(l);
	EXPECT_EQ(lost["event"], "capture_lost");
	EXPECT_EQ(lost["interface"], cfg.listen_if);
	EXPECT_EQ(status()["server"]["capture_open"], false);
	ASSERT_TRUE(veth_make(srv_ns, cfg.listen_if, "198.18.1.1/24", rpt_ns,
			      veth_peer(cfg.listen_if), "198.18.1.2/24"));
	l = w.line(8000);
	ASSERT_FALSE(l.empty()) << read_file(srv->log);
	EXPECT_EQ(json::parse(l)["event"], "capture_resumed");
	EXPECT_EQ(status()["server"]["capture_open"], true);
}

TEST_F(E2eControl, BlocksByCallAndPrefixKeepOutSurviveRestartAndExpire)
{
	start();
	if (HasFatalFailure())
		return;
	// STN00 at .10, STN01 at .11, STN06 at .16: 127.0.0.16/28 holds .16.
	for (int i : {0, 1, 6})
		keepalive(i);
	ASSERT_TRUE(stations_are(3));

	// Sent to the status socket, which must refuse a change, name the control socket in its error
	// and leave the stations as they were.
	json refused = ask("block STN00", true);
	EXPECT_EQ(refused["ok"], false);
	EXPECT_NE(refused["error"].get<std::string>().find(control()), std::string::npos);
	EXPECT_EQ(status()["stations"].size(), 3u);

	json by_call = ask("block STN00");
	EXPECT_EQ(by_call["removed"], 1);
	EXPECT_EQ(by_call["block"]["until"], nullptr);
	json by_net = ask("block 127.0.0.16/28 60");
	EXPECT_EQ(by_net["removed"], 1);
	EXPECT_TRUE(by_net["block"]["until"].is_string());
	EXPECT_EQ(log_count(srv->log, "call=STN00 blocked, removed 127.0.0.10, users=2\n"), 1);
	EXPECT_EQ(log_count(srv->log, "Block on 127.0.0.16/28 until " +
					      by_net["block"]["until"].get<std::string>() +
					      ", asked by root\n"),
		  1);
	for (int i : {0, 6})
		keepalive(i);
	// Refused keepalives change nothing that could be waited for in the station list, so the
	// server just gets time to read them; the counter then shows that both arrived.
	usleep(200000);
	json s = status();
	ASSERT_EQ(s["stations"].size(), 1u);
	EXPECT_EQ(s["stations"][0]["call"], "STN01");
	EXPECT_EQ(s["counters"]["refused"]["blocked"], 2);
	EXPECT_EQ(s["blocks"].size(), 2u);

	// Kept across a restart; a block that ends in four seconds is added
	// to the file meanwhile, as an earlier run would have left it.
	stop();
	if (HasFatalFailure())
		return;
	{
		// Appended while no server is running. A line holds the target and the end as seconds
		// since the epoch; with the two blocks kept from before, this makes the three that are
		// restored.
		std::ofstream f(state_dir + "/blocks", std::ios::app);
		f << "STN01 " << (time(nullptr) + 4) << "\n";
	}
	start();
	if (HasFatalFailure())
		return;
	// Taken up as the loop begins, after the start line.
	EXPECT_TRUE(log_wait(srv->log, "Restored 3 blocks from " + state_dir + "/blocks\n", 3000))
		<< read_file(srv->log);
	// Each is now kept out by a different block: STN00 by its call, STN01 by the added line, STN06
	// by the prefix. The check must fall within the four seconds of the added block.
	for (int i : {0, 1, 6})
		keepalive(i);
	usleep(200000);
	EXPECT_TRUE(status()["stations"].empty());
	// It expires with a heartbeat pass; then STN01 may come back.
	ASSERT_TRUE(log_wait(srv->log, "Block on STN01 expired\n", 12000)) << read_file(srv->log);
	keepalive(1);
	ASSERT_TRUE(stations_are(1));
	EXPECT_EQ(status()["blocks"].size(), 2u);
	EXPECT_EQ(ask("unblock STN00")["unblock"], "STN00");
	keepalive(0);
	EXPECT_TRUE(stations_are(2));
}

// Who was heard survives a restart: both lists, in their order, as the
// server gave them before. A file that is not one of its own is set
// aside, and the server starts with nothing heard.
TEST_F(E2eControl, HeardListsSurviveARestartAndABadFileIsSetAside)
{
	start();
	if (HasFatalFailure())
		return;
	local_stream(LOCAL_TX, 4);
	ASSERT_TRUE(log_wait(srv->log, "END capture: streamID=97,98, 29 bytes\n", 3000));
	keepalive(0);
	ASSERT_TRUE(stations_are(1));
	remote_stream(0, REMOTE_TX, 3);
	ASSERT_TRUE(log_wait(srv->log, "END user: streamID=113,114, 27 bytes from IP=127.0.0.10\n",
			     3000));
	// Taken after the log shows both streams ended, so the entries are final and can be compared
	// whole with those of the next run.
	json before = status();
	ASSERT_EQ(before["heard_streams"].size(), 2u);
	EXPECT_EQ(before["heard_streams"][0]["my"], "DL9REM");
	EXPECT_EQ(before["heard_streams"][0]["call"], "STN00");
	EXPECT_EQ(before["heard_streams"][0]["frames"], 3);
	EXPECT_EQ(before["heard_streams"][1]["my"], "DL9LOC");
	EXPECT_EQ(before["heard_streams"][1]["source"], "local");
	ASSERT_EQ(before["heard_calls"].size(), 2u);
	EXPECT_EQ(before["heard_calls"][0]["my"], "DL9REM");
	EXPECT_EQ(before["heard_calls"][0]["ip"], "127.0.0.10");
	EXPECT_EQ(before["heard_calls"][1]["my"], "DL9LOC");

	stop();
	if (HasFatalFailure())
		return;
	start();
	if (HasFatalFailure())
		return;
	json after = status();
	// This list covers the current run and starts empty; the two heard lists come from the state
	// file. They are compared as complete values, so order, times and all other fields must
	// survive.
	EXPECT_TRUE(after["last_heard"].empty());
	EXPECT_EQ(after["heard_streams"], before["heard_streams"]);
	EXPECT_EQ(after["heard_calls"], before["heard_calls"]);

	stop();
	if (HasFatalFailure())
		return;
	std::string file = state_dir + "/heard";
	// Replaces the saved file with one that breaks off inside a record. The temporary stream is
	// closed at the end of the statement, before the server starts.
	std::ofstream(file) << "orvela_srv heard 1\nstream 17";
	start();
	if (HasFatalFailure())
		return;
	EXPECT_TRUE(log_wait(srv->log,
			     "State file " + file + " set aside as " + file + ".bad: truncated\n", 3000))
		<< read_file(srv->log);
	EXPECT_TRUE(status()["heard_streams"].empty());
	EXPECT_EQ(read_file(file + ".bad"), "orvela_srv heard 1\nstream 17");
}

// While 1000 stations hear a stream: 20 clients connect at once, one
// sends garbage, one a 10 kB line, one watches and never reads. Every
// station gets every packet, and a client that asks keeps being
// answered.
TEST_F(E2eControl, MisbehavingClientsCostTheRelayNothing)
{
	const int n = 1000, frames = 150;
	const int CONNECTIONS = 8;
	// The test alone holds 1000 station sockets besides its other descriptors, close to the common
	// soft limit of 1024. Set before start(), because processes started afterwards inherit the
	// limit.
	rlimit lim = {4096, 4096};
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
	cfg.max_users = n;
	start();
	if (HasFatalFailure())
		return;
	std::vector<int> socks;
	for (int i = 0; i < n; i++) {
		std::string ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
		int fd = udp_open(&env, srv_ns, ip.c_str(), LISTEN_PORT);
		ASSERT_GE(fd, 0);
		socks.push_back(fd);
		char k[7] = {};
		// Six characters and the closing zero byte fill the seven bytes exactly, as S00999 for the
		// last station.
		snprintf(k, sizeof k, "S%05d", i);
		ASSERT_TRUE(udp_send(fd, "127.0.0.1", LISTEN_PORT, k, 7));
	}

	// The watcher reads nothing, with as small a buffer as it may have.
	ctl_client watcher;
	ASSERT_TRUE(watcher.open(status_socket()));
	int small = 1024;
	setsockopt(watcher.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	ASSERT_TRUE(watcher.say("watch\n"));
	ASSERT_TRUE(stations_are(n, 10000));

	// 20 at once, 10 on each socket: each socket has 8 places, the
	// status socket 7 beside the watcher; the others are told why and
	// closed.
	{
		// Keeps all 20 connections open until every answer is read; the end of the scope closes
		// them and frees the places for the clients that follow.
		std::vector<std::unique_ptr<ctl_client>> crowd;
		for (int i = 0; i < 20; i++) {
			crowd.emplace_back(new ctl_client);
			ASSERT_TRUE(crowd.back()->open(i % 2 ? control() : status_socket()));
		}
		int helped = 0, refused = 0;
		for (auto &c : crowd) {
			// The result is ignored, since a refused client may already be closed from the other
			// side and its error line is still to be read.
			c->say("help\n");
			std::string l = c->line(3000);
			ASSERT_FALSE(l.empty());
			json j = json::parse(l);
			if (j["ok"] == true)
				helped++;
			else if (j["error"].get<std::string>().find("too many") != std::string::npos)
				refused++;
		}
		// The control socket serves 8 of its 10 clients and the status socket 7 of 10, as the
		// watcher holds a place there: 15 helped, 5 refused.
		EXPECT_EQ(helped, 2 * CONNECTIONS - 1);
		EXPECT_EQ(refused, 20 - (2 * CONNECTIONS - 1));
	}
	{
		ctl_client garbage, longer;
		ASSERT_TRUE(garbage.open(control()));
		ASSERT_TRUE(longer.open(status_socket()));
		garbage.say("\x01\x02garbage\xff\n");
		json bad = json::parse(garbage.line());
		EXPECT_EQ(bad["ok"], false);
		longer.say(std::string(10000, 'x') + "\n");
		bool eof = false;
		std::string l = longer.line(3000, &eof);
		ASSERT_FALSE(l.empty());
		EXPECT_NE(json::parse(l)["error"].get<std::string>().find("longer than 255"),
			  std::string::npos);
		// After the error the server must close the connection; this second read is there to see
		// the end.
		longer.line(3000, &eof);
		EXPECT_TRUE(eof);
	}

	std::vector<int> got(n, 0);
	// Empties every station's socket without blocking. It runs after each voice packet so that the
	// receive buffers do not fill up and lose packets the server did send. Packets not starting
	// with 'D' are read but not counted.
	auto drain = [&]() {
		unsigned char buf[128];
		for (int i = 0; i < n; i++)
			while (recv(socks[i], buf, sizeof buf, MSG_DONTWAIT) > 0)
				if (buf[0] == 'D')
					got[i]++;
	};
	int answered = 0;
	local_stream(LOCAL_TX, frames, [&](int i) {
		drain();
		// True for i = 10, 40, 70, 100 and 130 of the 150 frames, hence the five answers expected
		// below.
		if (i % 30 == 10 && ask("help")["ok"] == true)
			answered++;
	});
	// Packets still on their way when the stream ends get two more seconds to arrive.
	long deadline = now_ms() + 2000;
	while (now_ms() < deadline) {
		drain();
		usleep(20000);
	}
	EXPECT_EQ(answered, 5);

	int short_of = 0;
	// 150 voice packets and the header make 151. The test is for inequality, so a duplicate counts
	// against a station just as a loss does.
	for (int i = 0; i < n; i++)
		if (got[i] != frames + 1)
			short_of++;
	EXPECT_EQ(short_of, 0) << "stations without every packet of the stream";

	EXPECT_TRUE(server_running(srv));
}

} // namespace
