// SPDX-License-Identifier: GPL-3.0-or-later
// The running server and its signals: a log moved aside and reopened on
// SIGHUP (by hand and by the shipped logrotate snippet), the stop by
// SIGTERM or SIGINT, and SIGPIPE ignored.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "netns_fixture.h"

namespace fs = std::filesystem;

#ifndef ORVELA_LOGROTATE_SNIPPET
#error "ORVELA_LOGROTATE_SNIPPET must name the shipped logrotate snippet"
#endif

class E2eSignals : public E2eTest {
protected:
	std::string ns, log;
	e2e_server *srv = nullptr;
	int station = -1;

	void start_server()
	{
		ns = ns_create(&env);
		ASSERT_NE(ns, "");
		server_cfg cfg;
		cfg.listen_if = "lo";
		int s = server_start(&env, ns, cfg);
		ASSERT_GE(s, 0);
		srv = &env.servers[s];
		log = srv->log;
		station = udp_open(&env, ns, "127.0.0.2", 0);
		ASSERT_GE(station, 0);
	}
	// A keepalive that registers a station: a line the server logs.
	void register_station(const char call[7])
	{
		ASSERT_TRUE(udp_send(station, "127.0.0.1", LISTEN_PORT, call, 7));
	}
	// The files under the log's name and beside it, other than the log.
	std::vector<std::string> moved_aside()
	{
		std::vector<std::string> found;
		std::string base = fs::path(log).filename().string() + ".";
		for (const auto &e : fs::directory_iterator(fs::path(log).parent_path()))
			if (e.path().filename().string().rfind(base, 0) == 0)
				found.push_back(e.path().string());
		return found;
	}
};

TEST_F(E2eSignals, StopSignalsLogTheLastLineAndEndByTheSignal)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		start_server();
		if (HasFatalFailure())
			return;
		ASSERT_EQ(0, kill(srv->pid, sig));
		ASSERT_TRUE(server_ended(srv, 2000)) << read_file(log);
		EXPECT_TRUE(WIFSIGNALED(srv->status) && WTERMSIG(srv->status) == sig)
			<< "wait status " << srv->status;
		EXPECT_EQ(log_messages(log).back(), "orvela_srv exiting\n") << read_file(log);
	}
}

// SIGHUP with the log where it was: the configuration is read again,
// and nothing at all is said about the log.
TEST_F(E2eSignals, BrokenPipeAndAHangupWithNothingMovedKeepItRunning)
{
	start_server();
	if (HasFatalFailure())
		return;
	ASSERT_EQ(0, kill(srv->pid, SIGPIPE));
	ASSERT_EQ(0, kill(srv->pid, SIGHUP));
	ASSERT_TRUE(log_wait(log, "State: end\n", 2000)) << read_file(log);
	register_station("STN1  ");
	EXPECT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n", 2000)) << read_file(log);
	EXPECT_TRUE(server_running(srv));
	EXPECT_EQ(log_count(log, "Reloading configuration file " + srv->cfg + "\n"), 1);
	EXPECT_EQ(log_count(log, "Configuration reloaded from " + srv->cfg + "\n"), 1);
	for (const std::string &m : log_messages(log))
		EXPECT_EQ(m.find(" log "), std::string::npos) << m;
}

// Moved aside by hand: the old file ends with a line that names the new
// one, the new one begins with a line that says it was reopened, and
// what follows goes to the new one.
TEST_F(E2eSignals, LogMovedAsideIsReopenedOnHangup)
{
	start_server();
	if (HasFatalFailure())
		return;
	register_station("STN1  ");
	ASSERT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n", 2000)) << read_file(log);
	std::string aside = log + ".1";
	ASSERT_EQ(0, rename(log.c_str(), aside.c_str()));
	ASSERT_EQ(0, kill(srv->pid, SIGHUP));
	std::string first = "Log reopened: earlier lines are in the file moved aside from " + log + "\n";
	ASSERT_TRUE(log_wait(log, "State: end\n", 2000, 2)) << read_file(log);
	std::vector<std::string> msgs = log_messages(log);
	// The new file says on its own who is registered.
	ASSERT_GE(msgs.size(), 7u) << read_file(log);
	EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.begin() + 7),
		  (std::vector<std::string>{first, "State: users=1, MAX_USERS=20\n",
					    "State: CALL=STN1  ,ip=127.0.0.2\n", "State: not linked\n",
					    "State: no talker\n", "State: end\n",
					    "Reloading configuration file " + srv->cfg + "\n"}));
	EXPECT_EQ(log_messages(aside).back(), "Log reopened: later lines are in a new " + log + "\n");
	EXPECT_EQ(log_count(aside, "orvela_srv v1.6 initialized...entering processing loop\n"), 1);
}

// The shipped snippet, run by logrotate itself on this test's log: only
// its path, its user and the way it reaches the server are changed.
TEST_F(E2eSignals, ShippedLogrotateSnippetRotatesTheLog)
{
	if (system("command -v logrotate >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "SKIP: the rotation with the shipped snippet needs logrotate (apt-get install logrotate)";
	std::string snippet = read_file(ORVELA_LOGROTATE_SNIPPET);
	ASSERT_NE(snippet.find("\tnocreate\n"), std::string::npos) << "logrotate must leave the creating to the server";
	ASSERT_EQ(snippet.find("\tcopytruncate"), std::string::npos);
	start_server();
	if (HasFatalFailure())
		return;

	auto replace = [&](const std::string &from, const std::string &to) {
		size_t at = snippet.find(from);
		ASSERT_NE(at, std::string::npos) << from;
		snippet.replace(at, from.size(), to);
	};
	replace("/var/log/orvela_srv/*.log", log);
	replace("su orvela_srv orvela_srv", "su root root");
	replace("systemctl kill --kill-whom=main --signal=HUP \"$unit\"",
		"kill -HUP " + std::to_string(srv->pid));
	std::string conf = env.dir + "/logrotate.conf";
	std::ofstream(conf) << snippet;
	std::string cmd = "logrotate -f -s " + env.dir + "/logrotate.state " + conf;
	ASSERT_EQ(0, system(cmd.c_str())) << snippet;

	std::string first = "Log reopened: earlier lines are in the file moved aside from " + log + "\n";
	ASSERT_TRUE(log_wait(log, first, 2000)) << read_file(log);
	register_station("STN1  ");
	ASSERT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n", 2000)) << read_file(log);
	std::vector<std::string> old = moved_aside();
	ASSERT_EQ(old.size(), 1u);
	// The name the unit's log mover would have chosen too.
	std::string suffix = old[0].substr(log.size());
	EXPECT_EQ(suffix.size(), 16u) << suffix;
	EXPECT_EQ(log_messages(old[0]).back(), "Log reopened: later lines are in a new " + log + "\n");
	EXPECT_EQ(read_file(log).find('\0'), std::string::npos);
}
