// SPDX-License-Identifier: GPL-3.0-or-later
// The control sockets, driven directly: real Unix sockets in a temporary
// runtime directory, served by the functions the loop calls, the
// virtual clock for the idle close and the blocks' expiry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/wallclock.h"
#include "config/config.h"
#include "log/events.h"
#include "log/json.h"
#include "registry/blocks.h"
#include "registry/state_file.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "relay/streams.h"
#include "shell/control.h"
#include "shell/control_commands.h"
#include "shell/reload.h"
#include "frames.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Control : ::testing::Test {
	std::string dir;
	std::vector<int> clients;

	void SetUp() override
	{
		fresh_server();
		char tmpl[] = "/tmp/orvela_control.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		setenv("RUNTIME_DIRECTORY", dir.c_str(), 1);
		setenv("STATE_DIRECTORY", dir.c_str(), 1);
		control_open();
		ASSERT_STREQ(control_path(), (dir + "/control").c_str());
	}
	void TearDown() override
	{
		for (int fd : clients)
			close(fd);
		control_close();
		unsetenv("RUNTIME_DIRECTORY");
		unsetenv("STATE_DIRECTORY");
		fs::remove_all(dir);
		close_server();
	}

	// A client of one of the two sockets, accepted by the server.
	int connect_to(const char *name)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof sun.sun_path, "%s/%s", dir.c_str(), name);
		EXPECT_EQ(connect(fd, (sockaddr *)&sun, sizeof sun), 0);
		clients.push_back(fd);
		serve(2);
		return fd;
	}

	// Iterations of the control part of the loop, without a wait.
	static void serve(int times = 1)
	{
		for (int i = 0; i < times; i++) {
			control_close_idle();
			pollfd fds[CONTROL_POLL_FDS];
			int n = control_poll_fds(fds);
			poll(fds, nfds_t(n), 0);
			control_serve(fds, n);
		}
	}

	// Whatever the client has been sent, serving in between; at most
	// `lines` lines, or all there is until the server closes (eof).
	static std::string receive(int fd, int lines = 1, bool *eof = nullptr)
	{
		std::string got;
		if (eof)
			*eof = false;
		for (int round = 0; round < 2000; round++) {
			serve();
			char buf[65536];
			ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
			if (n == 0) {
				if (eof)
					*eof = true;
				break;
			}
			if (n > 0)
				got.append(buf, size_t(n));
			if (lines > 0 && std::count(got.begin(), got.end(), '\n') >= lines)
				break;
			if (n < 0)
				usleep(200);
		}
		return got;
	}

	// Events, far more than the bound and the kernel's buffers together,
	// for watchers that do not read.
	static void flood_watchers()
	{
		std::string pad(1000, 'x');
		for (int i = 0; i < 2000; i++) {
			std::string e;
			event_begin(e, "test");
			json_text(e, "pad", pad.c_str());
			event_send(e);
			serve();
		}
	}

	json ask(int fd, const std::string &line)
	{
		send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL);
		std::string reply = receive(fd);
		EXPECT_FALSE(reply.empty()) << line;
		EXPECT_EQ(reply.back(), '\n');
		return json::parse(reply);
	}
	json ask(const std::string &line)
	{
		return ask(connect_to("control"), line);
	}
};

TEST_F(Control, SocketsModesGroupAndRemoval)
{
	struct stat st;
	ASSERT_EQ(stat((dir + "/control").c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(stat((dir + "/status").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	control_close();
	EXPECT_FALSE(fs::exists(dir + "/control"));
	EXPECT_FALSE(fs::exists(dir + "/status"));
}

TEST_F(Control, StaleSocketReplacedLiveOneAndOtherFilesKept)
{
	control_close();
	// What a crashed run leaves: socket files nobody listens on.
	for (const char *name : {"control", "status"}) {
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof sun.sun_path, "%s/%s", dir.c_str(), name);
		ASSERT_EQ(bind(fd, (sockaddr *)&sun, sizeof sun), 0);
		close(fd);
	}
	control_open();
	EXPECT_EQ(ask("help")["ok"], true);

	// A second server on the same directory takes nothing from the
	// first; a plain file is not taken for a socket.
	log_clear();
	std::string kept = control_path();
	control_close();
	std::ofstream(dir + "/control") << "not a socket";
	control_open();
	EXPECT_STREQ(control_path(), "");
	auto lines = log_lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0], "Control socket " + kept + " not made, errno=17\n");
	EXPECT_TRUE(fs::exists(dir + "/control"));
}

TEST_F(Control, SocketOfARunningServerOrTooLongAPathNotTaken)
{
	control_close();
	// Another server answers on the control socket.
	int live = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof sun.sun_path, "%s/control", dir.c_str());
	ASSERT_EQ(bind(live, (sockaddr *)&sun, sizeof sun), 0);
	ASSERT_EQ(listen(live, 1), 0);
	// And the status socket's name is taken by a directory.
	ASSERT_TRUE(fs::create_directory(dir + "/status"));
	log_clear();
	control_open();
	EXPECT_EQ(log_lines(), std::vector<std::string>{"Control sockets " + dir + "/control and " +
							dir + "/status not made, errno=98\n"});
	close(live);
	control_close();
	fs::remove(dir + "/control");

	// Only the status socket fails.
	log_clear();
	control_open();
	EXPECT_EQ(log_lines(), std::vector<std::string>{"Control socket " + dir +
							"/status not made, errno=17\n"});
	EXPECT_EQ(ask("help")["ok"], true);
	control_close();

	std::string deep = dir + "/" + std::string(100, 'd');
	ASSERT_TRUE(fs::create_directory(deep));
	setenv("RUNTIME_DIRECTORY", deep.c_str(), 1);
	log_clear();
	control_open();
	// The line is cut at the log's limit; its start says it.
	auto lines = log_lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].rfind("Control sockets " + deep + "/control and ", 0), 0u);
	pollfd fds[CONTROL_POLL_FDS];
	EXPECT_EQ(control_poll_fds(fds), 0);
}

TEST_F(Control, NoRuntimeDirectoryNoSocketsNoCost)
{
	control_close();
	unsetenv("RUNTIME_DIRECTORY");
	control_open();
	pollfd fds[CONTROL_POLL_FDS];
	EXPECT_EQ(control_poll_fds(fds), 0);
	setenv("RUNTIME_DIRECTORY", (dir + "/missing").c_str(), 1);
	log_clear();
	control_open();
	EXPECT_EQ(control_poll_fds(fds), 0);
	EXPECT_EQ(log_lines(), std::vector<std::string>{"Control sockets " + dir + "/missing/control and " +
							dir + "/missing/status not made, errno=2\n"});
}

// Each request line and the start of its error, or "" for a reply
// with ok true; closed: the server closes after the reply.
struct framing_case {
	std::string sent;
	bool on_status;
	std::string error;
	bool closed;
};

TEST_F(Control, FramingAndDispatch)
{
	const std::string longest = "help" + std::string(251, ' ');
	const framing_case cases[] = {
		{"help\n", false, "", false},
		{"help\r\n", false, "", false},
		{"   status   \n", true, "", false},
		{longest + "\n", false, "", false},
		{longest + "\r\n", false, "", false},
		{longest + "\r\r\n", false, "request longer than 255 bytes", true},
		{longest + "x\n", false, "request longer than 255 bytes", true},
		{"frob\n", false, "unknown command frob", false},
		{"\n", false, "empty request", false},
		{"status now\n", false, "wrong arguments: status", false},
		{"block\n", false, "wrong arguments: block WHO [MINUTES] [REASON...]", false},
		{"link KVZ002\n", false, "wrong arguments: link NAME", false},
		{"he\x01lp\n", false, "request with a byte that is not printable", false},
		{"st\xc3\xa4tus\n", false, "request with a byte that is not printable", false},
		{"help\tme\n", false, "request with a byte that is not printable", false},
		{"block DL1ABC\n", true, "block is not answered on the status socket: use the "
					 "control socket " + dir + "/control", false},
		{"reload\n", true, "reload is not answered on the status socket", false},
		{"kick a b c d e f\n", false, "wrong arguments: kick CALL", false},
		{"block DL1ABC 5 a b c d e f g\n", false, "", false},
	};
	for (const framing_case &c : cases) {
		int fd = connect_to(c.on_status ? "status" : "control");
		send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
		bool eof = false;
		std::string reply = receive(fd, c.closed ? 0 : 1, &eof);
		ASSERT_FALSE(reply.empty()) << c.sent;
		EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << reply;
		json j = json::parse(reply);
		if (c.error.empty()) {
			EXPECT_EQ(j["ok"], true) << c.sent << reply;
		} else {
			EXPECT_EQ(j["ok"], false) << c.sent;
			EXPECT_EQ(j["error"].get<std::string>().rfind(c.error, 0), 0u) << reply;
		}
		EXPECT_EQ(eof, c.closed) << c.sent;
		close(fd);
		clients.pop_back();
		serve(2);
	}
}

TEST_F(Control, RequestLongerThanTheLineRefusedByTheParserToo)
{
	bool watch = true;
	std::string line(CONTROL_LINE_MAX + 1, 'x');
	json j = json::parse(control_request(line.data(), int(line.size()), false, "test", &watch));
	EXPECT_EQ(j["ok"], false);
	EXPECT_FALSE(watch);
}

TEST_F(Control, RequestsInOneWriteAnsweredInOrderAndPieces)
{
	int fd = connect_to("status");
	std::string two = "help\nstatus\nsta";
	send(fd, two.data(), two.size(), MSG_NOSIGNAL);
	std::string replies = receive(fd, 2);
	size_t nl = replies.find('\n');
	EXPECT_TRUE(json::parse(replies.substr(0, nl)).contains("help"));
	EXPECT_TRUE(json::parse(replies.substr(nl + 1)).contains("status"));
	send(fd, "tus\n", 4, MSG_NOSIGNAL);
	EXPECT_TRUE(json::parse(receive(fd)).contains("status"));
}

// Each socket its own places: watchers filling the status socket leave
// root's eight on the control socket, and the ninth of either is told
// why before the close.
TEST_F(Control, EachSocketItsOwnConnectionLimit)
{
	for (int i = 0; i < STATUS_CONNECTIONS; i++)
		ask(connect_to("status"), "watch");
	for (int i = 0; i < CONTROL_CONNECTIONS; i++)
		EXPECT_EQ(ask(connect_to("control"), "help")["ok"], true) << i;
	for (const char *name : {"status", "control"}) {
		int ninth = connect_to(name);
		bool eof = false;
		json j = json::parse(receive(ninth, 0, &eof));
		EXPECT_EQ(j["ok"], false) << name;
		EXPECT_NE(j["error"].get<std::string>().find("too many connections"),
			  std::string::npos);
		EXPECT_TRUE(eof);
	}
	EXPECT_EQ(ask(clients[STATUS_CONNECTIONS], "help")["ok"], true);
}

// One request a client in an iteration, each only once the replies
// before it are written: requests sent in one write are answered over
// as many iterations, in order, none lost.
TEST_F(Control, OneRequestAClientAnIterationNoneLost)
{
	std::vector<int> fds;
	for (int i = 0; i < 4; i++)
		fds.push_back(connect_to(i % 2 ? "status" : "control"));
	std::string many;
	for (int i = 0; i < 20; i++)
		many += i % 2 ? "status\n" : "help\n";
	for (int fd : fds)
		ASSERT_EQ(send(fd, many.data(), many.size(), MSG_NOSIGNAL), ssize_t(many.size()));
	serve();
	for (int fd : fds) {
		char buf[65536];
		ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
		ASSERT_GT(n, 0);
		EXPECT_EQ(std::count(buf, buf + n, '\n'), 1) << "more than one reply in an iteration";
	}
	for (int fd : fds) {
		// The first reply was taken above.
		std::string rest = receive(fd, 19);
		std::vector<std::string> kinds;
		for (size_t at = 0, nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1)
			kinds.push_back(json::parse(rest.substr(at, nl - at)).contains("status")
						? "status" : "help");
		ASSERT_EQ(kinds.size(), 19u);
		for (int i = 0; i < 19; i++)
			EXPECT_EQ(kinds[i], (i + 1) % 2 ? "status" : "help") << i;
	}
}

// The server's resident memory in kB, from /proc. Under the address
// sanitizer freed memory is held in its quarantine, so there the
// figure says nothing and is taken as 0.
static long rss_kb()
{
#ifdef __SANITIZE_ADDRESS__
	return 0;
#endif
	std::ifstream f("/proc/self/status");
	for (std::string line; std::getline(f, line);)
		if (line.rfind("VmRSS:", 0) == 0)
			return atol(line.c_str() + 6);
	return -1;
}

// Memory bounded by what is queued: clients that ask and never read
// are held one reply each, a watcher that only just keeps up holds no
// more than it has still to read, and once they go the memory goes
// back to within 1 MB.
TEST_F(Control, MemoryBoundedByWhatIsQueued)
{
	MAX_USERS = 1000;
	for (int i = 0; i < 1000; i++) {
		// The callsign built by appending: "S" + a temporary string
		// makes GCC 12 warn of an overlap (-Wrestrict) that cannot be.
		std::string call = "S";
		call += std::to_string(10000 + i);
		keepalive_from(("127.0." + std::to_string(1 + i / 250) + "." +
				std::to_string(1 + i % 250)).c_str(),
			       call.c_str());
	}
	ASSERT_EQ(station_count(), 1000);
	size_t reply = ask("status").dump().size();
	serve(4);
	long start = rss_kb();

	// 8 on each socket, 73 requests each in one write, never read.
	std::string many;
	for (int i = 0; i < 73; i++)
		many += "status\n";
	std::vector<int> mute;
	for (int i = 0; i < 16; i++) {
		int fd = connect_to(i < 8 ? "status" : "control");
		send(fd, many.data(), 511, MSG_NOSIGNAL);
		mute.push_back(fd);
	}
	for (int i = 0; i < 300; i++)
		serve();
	EXPECT_LE(control_queued(), 16 * (reply + 1000));
	for (int fd : clients)
		close(fd);
	clients.clear();
	serve(4);
	EXPECT_EQ(control_queued(), 0u);
	EXPECT_LE(rss_kb(), start + 1024) << "kB at start: " << start;

	// A watcher that only just keeps up: the socket's buffer filled
	// first, then as much read in each iteration as comes.
	int watcher = connect_to("status");
	ask(watcher, "watch");
	std::string pad(1000, 'x');
	std::string event;
	event_begin(event, "test");
	json_text(event, "pad", pad.c_str());
	// Its line: the object closed, and the newline.
	const size_t line = event.size() + 2;
	for (int i = 0; i < 250; i++) {
		std::string e = event;
		event_send(e);
		serve();
	}
	long keeping_up = rss_kb();
	size_t most = 0;
	for (int i = 0; i < 5000; i++) {
		std::string e = event;
		event_send(e);
		serve();
		char buf[2048];
		ASSERT_EQ(recv(watcher, buf, line, MSG_DONTWAIT), ssize_t(line));
		most = std::max(most, control_queued());
	}
	EXPECT_TRUE(watched()) << "the watcher kept up: no overflow";
	EXPECT_LE(rss_kb(), keeping_up + 1024) << "kB when it began to keep up: " << keeping_up;
	EXPECT_LE(most, WATCH_QUEUE_MAX);

	for (int fd : clients)
		close(fd);
	clients.clear();
	serve(4);
	EXPECT_EQ(control_queued(), 0u);
	EXPECT_LE(rss_kb(), start + 1024) << "kB at start: " << start;
}

TEST_F(Control, IdleClientClosedWatcherKept)
{
	int idle = connect_to("control");
	int watcher = connect_to("status");
	ask(watcher, "watch");
	send(idle, "hel", 3, MSG_NOSIGNAL);
	advance_clock(CONTROL_IDLE_SECONDS, 0);
	serve(2);
	char c;
	EXPECT_EQ(recv(idle, &c, 1, MSG_DONTWAIT), -1);	// not yet: 10 s exactly
	advance_clock(1);
	bool eof = false;
	json j = json::parse(receive(idle, 0, &eof));
	EXPECT_NE(j["error"].get<std::string>().find("no whole request in 10 s"), std::string::npos);
	EXPECT_TRUE(eof);
	// The watcher still gets events; what it sends now is passed over.
	send(watcher, "status\n", 7, MSG_NOSIGNAL);
	serve(2);
	keepalive_from("127.0.0.10", "DL1ABC");
	json e = json::parse(receive(watcher));
	EXPECT_EQ(e["event"], "station_joined");
}

TEST_F(Control, WatcherThatDoesNotReadGetsOverflowThenClose)
{
	int watcher = connect_to("status");
	int other = connect_to("control");
	ask(watcher, "watch");
	flood_watchers();
	EXPECT_FALSE(watched());
	EXPECT_EQ(ask(other, "help")["ok"], true);
	bool eof = false;
	std::string all = receive(watcher, 0, &eof);
	EXPECT_TRUE(eof);
	ASSERT_GT(all.size(), WATCH_QUEUE_MAX);
	all.pop_back();
	json last = json::parse(all.substr(all.rfind('\n') + 1));
	EXPECT_EQ(last["event"], "overflow");
}

// A client whose last words cannot be delivered within 10 s is closed
// without them.
TEST_F(Control, UndeliverableLastWordsDroppedAfter10s)
{
	int watcher = connect_to("status");
	ask(watcher, "watch");
	flood_watchers();
	advance_clock(CONTROL_IDLE_SECONDS + 1);
	serve(2);
	bool eof = false;
	std::string all = receive(watcher, 0, &eof);
	EXPECT_TRUE(eof);
	EXPECT_LT(all.size(), WATCH_QUEUE_MAX);
	EXPECT_EQ(all.find("overflow"), std::string::npos);
}

TEST_F(Control, StatusEscapesWhatStationsSend)
{
	keepalive_from("127.0.0.10", "A\"\\\x01\xff");
	keepalive_from("127.0.0.11", "DL1ABC");
	json s = ask("status")["status"];
	ASSERT_EQ(s["stations"].size(), 2u);
	EXPECT_EQ(s["stations"][0]["call"], "A\"\\..");
	EXPECT_EQ(s["stations"][1]["call"], "DL1ABC");
	EXPECT_EQ(s["stations"][1]["ip"], "127.0.0.11");
	EXPECT_EQ(s["stations"][1]["port"], LISTEN_PORT);
	EXPECT_EQ(s["stations"][1]["countdown"], KEEPALIVE_PASSES);
	EXPECT_EQ(s["stations"][1]["since"], "2027-01-01T00:16:40Z");
	EXPECT_EQ(s["server"]["owner"], "KVZ001");
	EXPECT_EQ(s["talker"], nullptr);
	EXPECT_EQ(s["link"], nullptr);

	// The writer on its own: every byte outside printable ASCII as
	// \u00XX in a text it did not choose.
	std::string out;
	json_text(out, nullptr, "a\x01\"\\\x7f\xc3");
	EXPECT_EQ(out, "\"a\\u0001\\\"\\\\\\u007f\\u00c3\"");
}

TEST_F(Control, StreamsHeardAndCounters)
{
	int station = udp_socket("127.0.0.10", 0);
	keepalive_from("127.0.0.10", "DL1ABC", socket_port(station));
	capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ", "DL9ZZZ")));
	capture_accepts(ethernet_frame(gateway_voice(0x01)));
	capture_accepts(ethernet_frame(gateway_voice(0x42)));
	json s = ask("status")["status"];
	ASSERT_EQ(s["last_heard"].size(), 1u);
	json h = s["last_heard"][0];
	EXPECT_EQ(h["source"], "local");
	EXPECT_EQ(h["my"], "DL9ZZZ");
	EXPECT_EQ(h["ur"], "CQCQCQ");
	EXPECT_EQ(h["rpt1"], "DB0ABC B");
	EXPECT_EQ(h["frames"], 2);
	EXPECT_NE(h["end"], nullptr);
	EXPECT_EQ(s["counters"]["frames_captured"], 3);
	EXPECT_EQ(s["counters"]["packets_to_stations"], 3);
	EXPECT_EQ(s["counters"]["streams_local"], 1);

	// A station's stream, still on the air, is the talker's.
	ip_address from = station_address("127.0.0.10", socket_port(station));
	std::string hdr = station_header(7);
	process_user_packet((unsigned char *)&hdr[0], int(hdr.size()), &from);
	std::string voice = station_voice(0x01, 0, 7);
	process_user_packet((unsigned char *)&voice[0], int(voice.size()), &from);
	ip_address stranger = station_address("127.0.0.99", 40000);
	process_user_packet((unsigned char *)&hdr[0], int(hdr.size()), &stranger);
	s = ask("status")["status"];
	EXPECT_EQ(s["talker"]["source"], "station");
	EXPECT_EQ(s["talker"]["call"], "DL1ABC");
	EXPECT_EQ(s["talker"]["my"], "DL9XYZ");
	EXPECT_EQ(s["talker"]["frames"], 1);
	EXPECT_EQ(s["last_heard"][0]["source"], "station");
	EXPECT_EQ(s["last_heard"][0]["end"], nullptr);
	EXPECT_EQ(s["counters"]["packets_to_gateway"], 2);
	EXPECT_EQ(s["counters"]["dropped"]["unregistered"], 1);
	// Timed out while it talks: its stream names it still.
	ASSERT_TRUE(forget_station("127.0.0.10"));
	EXPECT_EQ(ask("status")["status"]["talker"]["call"], "DL1ABC");
	close(station);
}

// The talker's time left, and the stream's end at the limit as the
// watchers see it.
TEST_F(Control, TalkLimitInStatusAndEvent)
{
	keepalive_from("127.0.0.10", "DL1ABC");
	ip_address from = station_address("127.0.0.10", 50000);
	std::string hdr = station_header(7);
	process_user_packet((unsigned char *)&hdr[0], int(hdr.size()), &from);
	EXPECT_EQ(ask("status")["status"]["talker"]["talk_left"], nullptr);	// no limit

	TALK_LIMIT = 180;
	int watcher = connect_to("status");
	ask(watcher, "watch");
	advance_clock(30, 500000);
	EXPECT_EQ(ask("status")["status"]["talker"]["talk_left"], 150);
	advance_clock(149, 500000);
	talk_limit_tick();
	json e = json::parse(receive(watcher));
	EXPECT_EQ(e["event"], "stream_end");
	EXPECT_EQ(e["ended"], "talk_limit");
	json s = ask("status")["status"];
	EXPECT_EQ(s["talker"], nullptr);
	process_user_packet((unsigned char *)&hdr[0], int(hdr.size()), &from);
	EXPECT_EQ(ask("status")["status"]["counters"]["dropped"]["talk_limit"], 1);
}

TEST_F(Control, LastHeardKeepsTheNewest25)
{
	for (int i = 0; i < 30; i++) {
		char my[9];
		snprintf(my, sizeof my, "DL%04d", i);
		capture_accepts(ethernet_frame(
			gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ", my, "", (unsigned char)i)));
		advance_clock(0, 10000);
	}
	json heard = ask("status")["status"]["last_heard"];
	ASSERT_EQ(heard.size(), size_t(LAST_HEARD));
	EXPECT_EQ(heard[0]["my"], "DL0029");
	EXPECT_EQ(heard[24]["my"], "DL0005");
	EXPECT_EQ(heard[0]["end"], nullptr);
	// None sent its end frame: a second of silence ends them all.
	advance_clock(1, 100000);
	end_silent_streams();
	json ended = ask("status")["status"]["last_heard"];
	for (const json &h : ended)
		EXPECT_NE(h["end"], nullptr) << h.dump();
	EXPECT_EQ(ask("status")["status"]["talker"], nullptr);
}

// The running configuration as the server holds it, not as the file now
// says: the settings, what USERS is, the link table and the LINK hosts
// still asked again.
TEST_F(Control, StatusGivesTheRunningConfiguration)
{
	memcpy(GW_IP, "127.0.0.7", 10);
	GW_PORT = 40001;
	MAX_USERS = 7;
	for (const char *call : {"DL9BAD", "DL2BAD"}) {
		char *field = (char *)calloc(1, 7);
		snprintf(field, 7, "%-6s", call);
		tsearch(field, &allowed_blocked, compare_call);
	}
	char *short_call = (char *)calloc(1, 7);
	memcpy(short_call, "G4X   ", 7);
	tsearch(short_call, &allowed_blocked, compare_call);
	add_link("198.18.0.9", "KVZ002");
	add_link("2001:db8::9", "KVZ004");
	note_unresolved(&running_config, "kvz003.example.org", "KVZ003");

	for (bool allow : {true, false}) {
		ALLOW = allow;
		json c = ask("status")["status"]["config"];
		const json &set = c["settings"];
		EXPECT_EQ(set["OWNER"], "KVZ001");
		EXPECT_EQ(set["LOCAL_USER"], "LOCAL");
		EXPECT_EQ(set["LISTEN_IP"], "127.0.0.1");
		EXPECT_EQ(set["LISTEN_PORT"], LISTEN_PORT);
		EXPECT_EQ(set["GW_IP"], "127.0.0.7");
		EXPECT_EQ(set["GW_PORT"], 40001);
		EXPECT_EQ(set["MAX_USERS"], 7);
		EXPECT_EQ(set["ALLOW"], allow);
		EXPECT_EQ(set["LINK_SOURCE"], "");
		EXPECT_FALSE(set.contains("LINK") || set.contains("USERS")) << set.dump();
		EXPECT_EQ(c["users"]["list"], allow ? "block" : "allow");
		EXPECT_EQ(c["users"]["calls"], json({"DL2BAD", "DL9BAD", "G4X"}));
		EXPECT_EQ(c["links"], json::parse(R"([{"name":"KVZ002","ip":"198.18.0.9"},)"
						  R"({"name":"KVZ004","ip":"2001:db8::9"}])"));
		EXPECT_EQ(c["looking_up"],
			  json::parse(R"([{"name":"KVZ003","host":"kvz003.example.org"}])"));
	}
}

TEST_F(Control, WhoTexts)
{
	const struct {
		const char *who;
		bool valid;
		bool is_call;
		int prefix;
	} cases[] = {
		{"DL1ABC", true, true, 0},   {"dl1abc", true, true, 0},
		{"K1A", true, true, 0},	     {"DL1ABCD", false, false, 0},
		{"DL/ABC", false, false, 0}, {"198.51.100.7", true, false, 32},
		{"198.51.100.0/24", true, false, 24}, {"198.51.100.0/33", false, false, 0},
		{"198.51.100.0/", false, false, 0},   {"198.51.100.0/-1", false, false, 0},
		{"2001:db8:1::/48", true, false, 48}, {"2001:db8::1", true, false, 128},
		{"2001:db8::/129", false, false, 0},  {"fe80::1%lo", false, false, 0},
		{"", false, false, 0},
		{"2001:0db8:0000:0000:0000:0000:0000:0001/128-and-then-some-more-bytes", false, false, 0},
	};
	for (const auto &c : cases) {
		a_block b;
		EXPECT_EQ(parse_block_who(c.who, &b), c.valid) << c.who;
		if (!c.valid)
			continue;
		EXPECT_EQ(b.is_call, c.is_call) << c.who;
		if (!c.is_call) {
			EXPECT_EQ(b.prefix, c.prefix) << c.who;
		}
	}
}

TEST_F(Control, BlockRemovesKeepsOutExpiresAndIsKept)
{
	int watcher = connect_to("status");
	ask(watcher, "watch");
	keepalive_from("127.0.0.10", "DL1ABC");
	keepalive_from("198.51.100.7", "DL2XYZ");
	keepalive_from("198.51.101.7", "DL3XYZ");
	keepalive_from("127.0.0.11", "DL4XYZ");
	// The talker among them loses its turn.
	ip_address talker = station_address("198.51.100.7", 50000);
	std::string hdr = station_header(3);
	process_user_packet((unsigned char *)&hdr[0], int(hdr.size()), &talker);
	ASSERT_EQ(talker_text(), "198.51.100.7");
	receive(watcher, 5);

	log_clear();
	const time_t made = wall_now();
	json by_call = ask("block dl1abc 60");
	EXPECT_EQ(by_call["ok"], true);
	EXPECT_EQ(by_call["block"]["who"], "DL1ABC");
	EXPECT_EQ(by_call["block"]["until"], "2027-01-01T01:16:40Z");
	EXPECT_EQ(by_call["removed"], 1);
	json by_net = ask("block 198.51.100.0/24");
	EXPECT_EQ(by_net["removed"], 1);
	EXPECT_EQ(by_net["block"]["until"], nullptr);
	EXPECT_EQ(talker_text(), "");
	EXPECT_EQ(station_count(), 2);
	auto lines = log_lines();
	EXPECT_NE(std::find(lines.begin(), lines.end(), "call=DL2XYZ blocked, removed 198.51.100.7, users=2\n"),
		  lines.end());

	std::string events = receive(watcher, 5);
	std::vector<std::string> names;
	for (size_t at = 0, nl; (nl = events.find('\n', at)) != std::string::npos; at = nl + 1) {
		json e = json::parse(events.substr(at, nl - at));
		names.push_back(e["event"].get<std::string>() +
				(e.contains("reason") ? ":" + e["reason"].get<std::string>() : ""));
	}
	EXPECT_EQ(names, (std::vector<std::string>{"block", "station_left:blocked", "block",
						   "station_left:blocked", "stream_end"}));

	// Kept out whatever ALLOW says, and counted.
	ALLOW = false;
	keepalive_from("127.0.0.10", "DL1ABC");
	keepalive_from("198.51.100.9", "NOCALL");
	ALLOW = true;
	keepalive_from("198.51.100.9", "DL5XYZ");
	EXPECT_EQ(station_count(), 2);
	EXPECT_EQ(counters.refused[REFUSED_BLOCKED], 3u);
	// A registered station that turns into a blocked callsign is not
	// refreshed.
	keepalive_from("127.0.0.11", "DL1ABC");
	EXPECT_EQ(find_user("127.0.0.11")->call, std::string("DL4XYZ"));

	// Survives a restart: the file, written at the stop at the latest,
	// read again.
	state_files_flush();
	reset_blocks();
	log_clear();
	restore_blocks();
	ASSERT_EQ(blocks.size(), 2u);
	EXPECT_EQ(log_lines().back(), "Restored 2 blocks from " + dir + "/blocks\n");

	// The hour passes: the callsign may register again; the network
	// stays blocked.
	advance_clock(3600);
	keepalive_from("127.0.0.10", "DL1ABC");
	EXPECT_EQ(station_count(), 3);
	log_clear();
	expire_blocks();
	EXPECT_EQ(log_lines(), std::vector<std::string>{"Block on DL1ABC expired\n"});
	state_files_flush();
	std::ifstream file(dir + "/blocks");
	std::string text((std::istreambuf_iterator<char>(file)), {});
	EXPECT_EQ(text, "198.51.100.0/24 0 at=" + std::to_string(made) + " by=root\n");

	EXPECT_EQ(ask("unblock 198.51.100.0/24")["unblock"], "198.51.100.0/24");
	EXPECT_EQ(ask("unblock 198.51.100.0/24")["ok"], false);
	keepalive_from("198.51.100.9", "DL5XYZ");
	EXPECT_EQ(station_count(), 4);
}

TEST_F(Control, BlockBoundsAndFileTrustedInNothing)
{
	EXPECT_EQ(ask("block DL1ABC 0")["ok"], false);
	EXPECT_EQ(ask("block DL1ABC 10081")["ok"], false);
	EXPECT_EQ(ask("block DL1ABC 10080")["ok"], true);
	EXPECT_EQ(ask("block DL1ABC 5x")["ok"], false);
	EXPECT_EQ(ask("block not/valid")["ok"], false);
	// The same callsign again replaces the block, case aside.
	EXPECT_EQ(ask("block dl1abc")["ok"], true);
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0].until, 0);
	for (int i = 1; i < MAX_BLOCKS; i++) {
		a_block b;
		ASSERT_TRUE(parse_block_who(("10.0." + std::to_string(i / 256) + "." +
					     std::to_string(i % 256)).c_str(), &b));
		ASSERT_TRUE(add_block(&b));
	}
	json full = ask("block DL9ABC");
	EXPECT_EQ(full["ok"], false);
	EXPECT_EQ(full["error"], "1000 blocks are in force already: unblock one first");

	reset_blocks();
	std::ofstream(dir + "/blocks") << "DL1ABC 0\nnot a block\nDL2ABC 100\n198.51.100.0/24 "
				       << (wall_now() + 60) << "\nDL3ABC\x01 0\nDL4";
	log_clear();
	restore_blocks();
	ASSERT_EQ(blocks.size(), 2u);
	EXPECT_STREQ(blocks[0].who, "DL1ABC");
	EXPECT_STREQ(blocks[1].who, "198.51.100.0/24");
	auto lines = log_lines();
	const std::string path = dir + "/blocks";
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "State file " + path + ": line 2 left out: not a block\n",
				 "State file " + path + ": line 5 left out: not a block\n",
				 "State file " + path + ": line 6 left out: truncated\n",
				 "Block on DL2ABC expired\n",
				 "Restored 2 blocks from " + path + "\n",
			 }));

	// Lines without a time or with a WHO out of its form; a file whose
	// only block has expired meanwhile is written anew, empty.
	reset_blocks();
	std::ofstream(path) << "DL1ABC\n 0\nDL/1 0\n";
	log_clear();
	restore_blocks();
	EXPECT_TRUE(blocks.empty());
	EXPECT_EQ(log_lines().size(), 3u);
	reset_blocks();
	std::ofstream(path) << "DL2ABC 100\n";
	restore_blocks();
	EXPECT_EQ(fs::file_size(path), 0u);

	// Not a file at all: left alone.
	fs::remove(path);
	fs::create_directory(path);
	log_clear();
	restore_blocks();
	EXPECT_EQ(log_lines(), std::vector<std::string>{"State file " + path + " ignored: unreadable\n"});
}

TEST_F(Control, KickRemovesAndMayComeBack)
{
	keepalive_from("127.0.0.10", "DL1ABC");
	keepalive_from("127.0.0.11", "DL1ABC");
	keepalive_from("127.0.0.12", "DL2ABC");
	EXPECT_EQ(ask("kick DL1ABC")["kicked"], 2);
	EXPECT_EQ(ask("kick DL1ABC")["error"], "DL1ABC is not registered");
	EXPECT_EQ(ask("kick dl9xyz")["error"], "DL9XYZ is not registered");
	EXPECT_EQ(ask("kick 127.0.0.12")["ok"], false);
	EXPECT_EQ(station_count(), 1);
	keepalive_from("127.0.0.10", "DL1ABC");
	EXPECT_EQ(station_count(), 2);
}

// Every command takes callsigns, reflector names and modules in any
// case, and answers, lists and logs them in upper case.
TEST_F(Control, CommandsTakeCallsignsInAnyCase)
{
	add_link("127.0.0.5", "KVZ002");
	keepalive_from("127.0.0.12", "DL2ABC");
	const struct {
		const char *request, *pointer;
		json value;
	} cases[] = {
		{"block dl8xyz 5", "/block/who", "DL8XYZ"},
		{"block dL7abc", "/block/who", "DL7ABC"},
		{"block Dl7AbC 5", "/block/who", "DL7ABC"},
		{"unblock dl8Xyz", "/unblock", "DL8XYZ"},
		{"status", "/status/blocks/0/who", "DL7ABC"},
		{"kick dl2abc", "/kicked", 1},
		{"link kvz002 b c", "/link/local_module", "C"},
		{"unlink", "/ok", true},
		{"link kvz002 b", "/link/reflector", "KVZ002"},
		{"status", "/status/link/module", "B"},
	};
	int fd = connect_to("control");
	for (const auto &c : cases) {
		json reply = ask(fd, c.request);
		EXPECT_EQ(reply.value(json::json_pointer(c.pointer), json()), c.value)
			<< c.request << ": " << reply.dump();
	}
	EXPECT_EQ(blocks.size(), 1u);
	auto lines = log_lines();
	EXPECT_NE(std::find_if(lines.begin(), lines.end(),
			       [](const std::string &l) { return l.rfind("Block on DL8XYZ until ", 0) == 0; }),
		  lines.end());
}

TEST_F(Control, LinkUnlinkAndReloadReplies)
{
	add_link("127.0.0.5", "KVZ002");
	json bad = ask("link KVZ005 B");
	EXPECT_EQ(bad["ok"], false);
	EXPECT_EQ(ask("link DL1ABC B")["ok"], false);
	EXPECT_EQ(ask("link KVZ002 D")["ok"], false);
	EXPECT_EQ(ask("unlink")["error"], "not linked: there is no link to drop");
	json up = ask("link KVZ002 B C");
	EXPECT_EQ(up["ok"], true);
	EXPECT_EQ(up["link"]["reflector"], "KVZ002");
	EXPECT_EQ(up["link"]["module"], "B");
	EXPECT_EQ(up["link"]["local_module"], "C");
	EXPECT_EQ(up["link"]["ip"], "127.0.0.5");
	EXPECT_EQ(up["link"]["registered"], false);
	EXPECT_EQ(ask("link KVZ002 B")["error"], "already linked: unlink first");
	keepalive_from("127.0.0.5", "KVZ002");
	EXPECT_EQ(ask("status")["status"]["link"]["registered"], true);
	EXPECT_EQ(ask("unlink")["ok"], true);
	EXPECT_EQ(station_count(), 0);

	// No file to read: the reload says so.
	json r = ask("reload");
	EXPECT_EQ(r["ok"], false);
	EXPECT_FALSE(r["error"].get<std::string>().empty());
}

// Reloads asked on the control socket are spaced as SIGHUP's are: one
// a second at most. Those asked within the second wait for the reload
// at its end, one for all of them, and each gets that reload's reply.
TEST_F(Control, ReloadsSpacedASecondApart)
{
	auto reloads = [] {
		auto lines = log_lines();
		return std::count(lines.begin(), lines.end(), "State: end\n");
	};
	log_clear();
	int first = connect_to("control");
	EXPECT_EQ(ask(first, "reload")["ok"], false);	// no file, at once
	EXPECT_EQ(reloads(), 1);
	int a = connect_to("control"), b = connect_to("control");
	advance_clock(0, 500000);
	for (int fd : {a, b, first})
		send(fd, "reload\n", 7, MSG_NOSIGNAL);
	serve(5);
	reload_tick();
	EXPECT_EQ(reloads(), 1);
	char c;
	EXPECT_EQ(recv(a, &c, 1, MSG_DONTWAIT), -1) << "answered before its reload";
	advance_clock(0, 500000);
	reload_tick();
	EXPECT_EQ(reloads(), 2);
	for (int fd : {a, b, first})
		EXPECT_EQ(json::parse(receive(fd))["ok"], false);
	// Requests after a reload wait behind it, and are answered in order.
	send(a, "reload\nhelp\n", 12, MSG_NOSIGNAL);
	serve(5);
	advance_clock(1);
	reload_tick();
	std::string two = receive(a, 2);
	EXPECT_EQ(reloads(), 3);
	ASSERT_EQ(std::count(two.begin(), two.end(), '\n'), 2) << two;
	EXPECT_TRUE(json::parse(two.substr(two.find('\n') + 1)).contains("help"));
}

} // namespace
