// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up seen from outside: the built binary run with real arguments,
// files and sockets. Most of these need no root.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "../localhost.h"
#include "netns_fixture.h"

namespace fs = std::filesystem;

// A temporary directory for each test; no namespaces, no root.
class E2eStartup : public ::testing::Test {
protected:
	// GoogleTest builds a new fixture object for each TEST_F, so nothing recorded here passes from
	// one test to the next.
	e2e_env env;
	// A fatal failure here skips the test body but not TearDown, so env_cleanup also runs after an
	// env_init that failed.
	void SetUp() override { ASSERT_TRUE(env_init(&env)); }
	void TearDown() override { env_cleanup(&env); }

	// A valid configuration on interface ifname, its path.
	std::string config(const std::string &ifname, int port = 30001)
	{
		server_cfg cfg;
		cfg.listen_if = ifname;
		cfg.listen_port = port;
		return write_config(&env, cfg);
	}
};

static const char *const usage_text =
	"Usage:  orvela_srv <configFile> <logFile>\n"
	"Example: orvela_srv  ./orvela_srv.cfg  ./orvela_srv.log\n";

TEST_F(E2eStartup, WrongArgumentCountPrintsUsageAndCreatesNothing)
{
	// The arguments after the program name: none, one too few and one too many for the two that
	// the usage text asks for.
	const std::vector<std::vector<std::string>> cases = {
		{},
		{"only.cfg"},
		{"a.cfg", "b.log", "c.extra"},
	};
	// Starts empty and is the directory handed to run_binary, so a file made there under a
	// relative name such as b.log fails the is_empty check after that case.
	std::string work = env.dir + "/work";
	fs::create_directory(work);
	for (const auto &args : cases) {
		SCOPED_TRACE(args.size());
		std::string out;
		EXPECT_EQ(run_binary(args, work, &out), 1);
		EXPECT_EQ(out, usage_text);
		EXPECT_TRUE(fs::is_empty(work));
	}
}

// Asked for, the usage and the version go to standard output with
// status 0; anything else of one argument is still a usage error.
TEST_F(E2eStartup, HelpAndVersionAnswerWithStatusZero)
{
	struct {
		const char *arg;
		int status;
		std::string out;
	} cases[] = {
		{"--help", 0, usage_text},
		{"--version", 0, "orvela_srv v1.6\n"},
		{"-help", 1, usage_text},
		{"--versions", 1, usage_text},
	};
	std::string work = env.dir + "/work";
	fs::create_directory(work);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		std::string out;
		EXPECT_EQ(run_binary({c.arg}, work, &out), c.status);
		EXPECT_EQ(out, c.out);
		EXPECT_TRUE(fs::is_empty(work));
	}
}

TEST_F(E2eStartup, ExistingLogNameIsRefusedAndLeftAlone)
{
	std::string cfg = config("lo");
	std::string file = env.dir + "/file.log";
	std::string dir = env.dir + "/dir.log";
	std::string link = env.dir + "/link.log";
	std::string target = env.dir + "/nowhere";
	{
		std::ofstream(file) << "an earlier run\n";
	}
	fs::create_directory(dir);
	fs::create_symlink(target, link);

	for (const std::string &name : {file, dir, link}) {
		SCOPED_TRACE(name);
		std::string out;
		EXPECT_EQ(run_binary({cfg, name}, env.dir, &out), 1);
		EXPECT_EQ(out, "Log file " + name + " exists, is orvela_srv already running\n");
	}
	EXPECT_EQ(read_file(file), "an earlier run\n");
	EXPECT_TRUE(fs::is_directory(dir) && fs::is_empty(dir));
	EXPECT_TRUE(fs::is_symlink(link));
	EXPECT_EQ(fs::read_symlink(link), target);
	EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

	// A log in a folder that is not there cannot be made: said with the
	// error, and nothing is made in its place.
	std::string out;
	std::string missing = env.dir + "/no-such-folder/orvela_srv.log";
	EXPECT_EQ(run_binary({cfg, missing}, env.dir, &out), 1);
	EXPECT_EQ(out, "Cant create log file " + missing + ", error=2\n");
	EXPECT_FALSE(fs::exists(env.dir + "/no-such-folder"));
}

// Every raw line starts with "MMDDYY at H:MM:SS:" of the local time of
// the run; the hour has no leading zero.
static void expect_stamps(const std::string &log, time_t before, time_t after)
{
	// Walks the raw text instead of log_messages, because the stamps themselves are under test. An
	// ASSERT that fails here leaves only this helper; the calling test goes on.
	std::string text = read_file(log);
	size_t start = 0;
	int lines = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		// Must stop the loop: with npos, start would wrap round to 0 and the scan would begin
		// again without end.
		ASSERT_NE(nl, std::string::npos) << "last line without newline";
		std::string line = text.substr(start, nl - start);
		start = nl + 1;
		lines++;
		tm t;
		ASSERT_GT(stamp_length(line, &t), 0u) << line;
		time_t when = mktime(&t);
		// The stamp holds whole seconds, so each end gets one second of slack: a run from 100 to
		// 101 accepts 99 to 102.
		EXPECT_GE(when, before - 1) << line;
		EXPECT_LE(when, after + 1) << line;
	}
	// An empty log never enters the loop and would otherwise pass.
	EXPECT_GT(lines, 0);
}

TEST_F(E2eStartup, RejectedConfigurationIsLoggedAndEndsStartup)
{
	// A valid file except for its seven-character OWNER.
	std::string bad = env.dir + "/bad.cfg";
	{
		std::ofstream(bad) << "OWNER=TOOLONG\nLOCAL_USER=NOBODY\nLISTEN_IF=lo\n"
				      "LISTEN_IP=127.0.0.1\nLISTEN_PORT=30001\nGW_IP=127.0.0.1\n"
				      "GW_PORT=40000\nALLOW=Y\nMAX_USERS=20\n"
				      "LINK=198.18.255.254 KVZ009\nUSERS=NOCALL\n";
	}
	std::string missing = env.dir + "/missing.cfg";
	// The line that says why also goes to standard error, where the
	// journal keeps it.
	struct row {
		std::string cfg;
		std::vector<std::string> log;
		std::string why;
	};
	const std::vector<row> rows = {
		{bad,
		 {"Reading file " + bad + "\n", "OWNER value TOOLONG invalid\n",
		  "LOCAL_USER=NOBODY\n", "LISTEN_IF=lo\n", "LISTEN_IP=127.0.0.1\n",
		  "LISTEN_PORT=30001\n", "GW_IP=127.0.0.1\n", "GW_IP resolved to 127.0.0.1\n",
		  "GW_PORT=40000\n", "ALLOW=Y\n", "MAX_USERS=20\n",
		  "Configuration file " + bad + " invalid\n",
		  "line 1: refused: OWNER=TOOLONG: the value is longer than 6 characters\n",
		  "missing: OWNER (line 1 refused)\n",
		  "Failed to process config file " + bad + "\n", "orvela_srv exiting\n"},
		 "Configuration file " + bad + " invalid\n"},
		{missing,
		 {"Failed to open file " + missing + "\n",
		  "Failed to process config file " + missing + "\n", "orvela_srv exiting\n"},
		 "Failed to open file " + missing + "\n"},
	};
	int n = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.cfg);
		std::string log = env.dir + "/rejected" + std::to_string(n++) + ".log";
		std::string out, err;
		time_t before = time(nullptr);
		EXPECT_EQ(run_binary({r.cfg, log}, env.dir, &out, &err), 1);
		time_t after = time(nullptr);
		EXPECT_EQ(out, "");
		EXPECT_EQ(err, r.why);
		EXPECT_EQ(log_messages(log), r.log) << read_file(log);
		expect_stamps(log, before, after);

		// The log stays behind and guards the name.
		EXPECT_EQ(run_binary({r.cfg, log}, env.dir, &out), 1);
		EXPECT_EQ(out, "Log file " + log + " exists, is orvela_srv already running\n");
	}
}

// The port held by a socket of the test: the bind's line keeps its
// wording, and the next line says what it means and what to do, in the
// log and on standard error.
TEST_F(E2eStartup, ListenPortInUseEndsStartupWithHint)
{
	// Hold an ephemeral port on the loopback address, then ask for it.
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(fd, 0);
	env.sockets.push_back(fd);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = inet_addr("127.0.0.1");
	ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
	int port = udp_port(fd);
	std::string p = std::to_string(port);

	std::string log = env.dir + "/busy.log";
	std::string out, err;
	EXPECT_EQ(run_binary({config("lo", port), log}, env.dir, &out, &err), 1);
	std::vector<std::string> msgs = log_messages(log);
	ASSERT_GE(msgs.size(), 4u) << read_file(log);
	std::vector<std::string> tail(msgs.end() - 4, msgs.end());
	EXPECT_EQ(tail, (std::vector<std::string>{
				"Failed to bind server socket on port 127.0.0.1," + p + ", errno=98\n",
				"port " + p + " is taken by another program: stop it (ss -ulpn sport = :" +
					p + " names it), or set LISTEN_PORT or LISTEN_IP so that this "
					"server has a port of its own\n",
				"srv_open() failed\n", "orvela_srv exiting\n"}));
	EXPECT_EQ(err, tail[0] + tail[1]);
}

// In a namespace of the test's own: an interface that is not there, and
// an address that is not the host's. The fixed line stays, and the hint
// after it names what to set: for the interface, the ones there are.
TEST_F(E2eStartup, UnknownInterfaceOrAddressEndsStartupWithHint)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "SKIP: the end-to-end tests need root, for their network namespaces";
	std::string ns = ns_create(&env);
	std::string other = ns_create(&env);
	ASSERT_NE(ns, "");
	ASSERT_NE(other, "");
	std::string veth = veth_create(&env, ns, "198.18.1.1/24", other, "198.18.1.2/24");
	ASSERT_NE(veth, "");

	struct row {
		std::string ifname, ip;
		std::vector<std::string> tail;
	};
	const std::vector<row> rows = {
		{"orvnosuch0", "127.0.0.1",
		 {"SIOCGIFINDEX failed on orvnosuch0, errno=19\n",
		  "no interface orvnosuch0: set LISTEN_IF to one of: lo, " + veth + "\n",
		  "raw_open() failed\n", "orvela_srv exiting\n"}},
		{"lo", "198.18.1.9",
		 {"Failed to bind server socket on port 198.18.1.9,30001, errno=99\n",
		  "198.18.1.9 is not an address of this host: set LISTEN_IP to one of its "
		  "addresses (ip -4 address lists them), or to 0.0.0.0 for all of them\n",
		  "srv_open() failed\n", "orvela_srv exiting\n"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.ifname + " " + r.ip);
		server_cfg cfg;
		cfg.listen_if = r.ifname;
		cfg.listen_ip = r.ip;
		std::string log = env.dir + "/failed" + std::to_string(env.counter++) + ".log";
		std::string out, err;
		EXPECT_EQ(run_binary({write_config(&env, cfg), log}, env.dir, &out, &err, ns), 1);
		std::vector<std::string> msgs = log_messages(log);
		ASSERT_GE(msgs.size(), 4u) << read_file(log);
		std::vector<std::string> tail(msgs.end() - 4, msgs.end());
		// A namespace may have tunnel devices of its own (tunl0, when the
		// host loaded ipip) between lo, the first, and the pair, the last.
		if (r.ifname != "lo" && tail[1].starts_with(r.tail[1].substr(0, 52)) &&
		    tail[1].ends_with(", " + veth + "\n"))
			tail[1] = r.tail[1];
		EXPECT_EQ(tail, r.tail);
		EXPECT_EQ(err, msgs.end()[-4] + msgs.end()[-3]);
	}
}

// A good start logs every setting (a gateway given by host name resolved
// to its IPv4 address), both tables and the start line with the version,
// and nothing on standard output.
class E2eStartupAsRoot : public E2eTest {};

TEST_F(E2eStartupAsRoot, GoodStartLogsSettingsTablesAndVersion)
{
	if (!localhost_resolves())
		GTEST_SKIP() << LOCALHOST_SKIP;
	std::string ns = ns_create(&env);
	ASSERT_NE(ns, "");
	server_cfg cfg;
	cfg.listen_if = "lo";
	// Given out of order on purpose of the check below: the table must list TEST1 before TEST2,
	// each padded with a blank to six characters.
	cfg.users = "TEST2 TEST1";
	cfg.gw_ip = "localhost";
	int s = server_start(&env, ns, cfg);
	ASSERT_GE(s, 0) << read_file(env.servers.empty() ? "" : env.servers[0].log);
	std::vector<std::string> msgs = log_messages(env.servers[s].log);
	ASSERT_GE(msgs.size(), 1u);
	std::vector<std::string> want_tail = {
		"MAX_USERS=20\n",
		"The following USERS have been defined\n",
		"--->[TEST1 ]\n",
		"--->[TEST2 ]\n",
		"The following LINK(s) have been defined\n",
		"--->[KVZ009,198.18.255.254]\n",
		"orvela_srv v1.6 initialized...entering processing loop\n",
	};
	ASSERT_GE(msgs.size(), want_tail.size());
	// Comparing the last seven messages also proves that nothing is logged after the start line.
	EXPECT_EQ(std::vector<std::string>(msgs.end() - want_tail.size(), msgs.end()), want_tail)
		<< read_file(env.servers[s].log);
	EXPECT_EQ(msgs[1], "OWNER=KVZ001\n");
	EXPECT_EQ(log_count(env.servers[s].log, "GW_IP=localhost\n"), 1);
	EXPECT_EQ(log_count(env.servers[s].log, "GW_IP resolved to 127.0.0.1\n"), 1);
	EXPECT_EQ(read_file(env.servers[s].out), "");
	EXPECT_TRUE(server_running(&env.servers[s]));
}

// Two servers in one namespace capturing on one interface would each
// take the other's repeater frames for their own: the second refuses to
// start and says what to change. On an interface of its own it starts,
// and once the first has gone, the interface is free again.
TEST_F(E2eStartupAsRoot, SecondServerOnOneInterfaceIsRefused)
{
	std::string ns = ns_create(&env);
	std::string other = ns_create(&env);
	ASSERT_NE(ns, "");
	ASSERT_NE(other, "");
	server_cfg first;
	first.listen_if = "lo";
	int s = server_start(&env, ns, first);
	ASSERT_GE(s, 0) << read_file(env.servers.empty() ? "" : env.servers[0].log);

	server_cfg second;
	second.owner = "KVZ002";
	second.listen_if = "lo";
	second.listen_ip = "127.0.0.9";
	std::string cfg = write_config(&env, second);
	std::string log = env.dir + "/second.log";
	std::string out, err;
	EXPECT_EQ(run_binary({cfg, log}, env.dir, &out, &err, ns), 1);
	const std::string why = "Another orvela_srv captures on lo: each server needs its own "
				"LISTEN_IF, the interface its gateway and repeater talk on\n";
	std::vector<std::string> msgs = log_messages(log);
	ASSERT_GE(msgs.size(), 2u) << read_file(log);
	EXPECT_EQ(std::vector<std::string>(msgs.end() - 2, msgs.end()),
		  (std::vector<std::string>{why, "orvela_srv exiting\n"}));
	EXPECT_EQ(err, why);
	EXPECT_TRUE(server_running(&env.servers[s]));

	second.listen_if = veth_create(&env, ns, "198.18.1.1/24", other, "198.18.1.2/24");
	ASSERT_NE(second.listen_if, "");
	EXPECT_GE(server_start(&env, ns, second), 0) << read_file(env.servers.back().log);
	EXPECT_TRUE(server_running(&env.servers[s]));

	kill(env.servers[s].pid, SIGKILL);
	ASSERT_TRUE(server_ended(&env.servers[s], 2000));
	second.listen_if = "lo";
	second.listen_ip = "127.0.0.10";
	EXPECT_GE(server_start(&env, ns, second), 0) << read_file(env.servers.back().log);
}
