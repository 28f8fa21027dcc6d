// SPDX-License-Identifier: GPL-3.0-or-later
// The reload on SIGHUP, driven directly: a configuration file in a
// temporary directory, stations and a reflector on loopback sockets, the
// virtual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/resolver.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "shell/control_commands.h"
#include "shell/control.h"
#include "shell/reload.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/link_file.h"
#include "registry/link_names.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "wire/packets.h"
#include "dns_responder.h"
#include "fresh_state.h"
#include "frames.h"
#include "test_support.h"
#include "reload_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string removed(const char *call, const char *why, const char *ip, int users)
{
	return std::string("call=") + call + " not admitted any more (" + why + "), removed " + ip +
	       ", users=" + std::to_string(users) + "\n";
}

// Every station is asked the admission rule again; only those that no
// longer pass go, each with its reason, and the rest stay.
TEST_F(Reload, StationsTheNewRuleRefusesAreRemoved)
{
	struct {
		const char *name;
		cfg_text cfg;
		std::vector<std::string> lines;	// between the reading and the state
		int users;
	} cases[] = {
		{"nothing changed", {}, {}, 3},
		{"blocked now", {.users = "STN2"},
		 {"Trying to remove STN2  (127.0.0.3)\n", removed("STN2  ", "listed in USERS", "127.0.0.3", 2)},
		 2},
		{"allow list", {.allow = "N", .users = "STN1 STN3"},
		 {"Trying to remove STN2  (127.0.0.3)\n",
		  removed("STN2  ", "not listed in USERS", "127.0.0.3", 2)},
		 2},
		{"allow list of nobody", {.allow = "N", .users = ""},
		 {"Trying to remove STN1  (127.0.0.2)\n",
		  removed("STN1  ", "not listed in USERS", "127.0.0.2", 2),
		  "Trying to remove STN2  (127.0.0.3)\n",
		  removed("STN2  ", "not listed in USERS", "127.0.0.3", 1),
		  "Trying to remove STN3  (127.0.0.4)\n",
		  removed("STN3  ", "not listed in USERS", "127.0.0.4", 0)},
		 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		start_over();
		keepalive_from("127.0.0.2", "STN1  ");
		keepalive_from("127.0.0.3", "STN2  ");
		keepalive_from("127.0.0.4", "STN3  ");
		std::vector<std::string> want = {"Reloading configuration file " + path + "\n"};
		want.insert(want.end(), c.lines.begin(), c.lines.end());
		want.push_back("Configuration reloaded from " + path + "\n");
		std::vector<std::string> got = reload_with(c.cfg);
		ASSERT_GE(got.size(), want.size());
		EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
		EXPECT_EQ(station_count(), c.users);
		EXPECT_EQ(got[want.size()], "State: users=" + std::to_string(c.users) + ", MAX_USERS=20\n");
	}
}

// However a station goes (a timeout, a reload, a kick, a block) while
// the counts of admissions held back are still to come, its users=N
// comes after them: a reader that takes the last users=N and the counts
// after it has the server's count.
TEST_F(Reload, EveryUsersCountComesAfterTheCountsItIncludes)
{
	const int stations = log_allowances[log_kind_group(NEW_CALL_LINE)].burst + 10;
	auto station = [](int i) { return "127.0.1." + std::to_string(i + 1); };
	auto control = [](const char *line) {
		bool watch;
		control_request(line, int(strlen(line)), false, "root", &watch);
	};
	struct {
		const char *name;
		std::function<void()> remove_s000;
	} ways[] = {
		{"timeout", [&] {
			 for (int pass = 0; pass < 6; pass++) {
				 for (int i = 1; i < stations; i++)
					 keepalive_from(station(i).c_str(), "S     ");
				 advance_clock(5, 1);
				 run_heartbeat_pass();
			 }
		 }},
		{"reload", [&] {
			 write(cfg_text{.users = "S000", .max_users = 100});
			 reload();
		 }},
		{"kick", [&] { control("kick S000"); }},
		{"block", [&] { control("block S000"); }},
	};
	for (const auto &w : ways) {
		SCOPED_TRACE(w.name);
		start_over();
		MAX_USERS = 100;
		reset_log_limits();
		for (int i = 0; i < stations; i++) {
			// Built by appending: "S" + a temporary string makes GCC 12
			// warn of an overlap (-Wrestrict) that cannot happen.
			std::string call = "S";
			call += std::to_string(1000 + i).substr(1) + "  ";
			keepalive_from(station(i).c_str(), call.c_str());
		}
		w.remove_s000();
		ASSERT_EQ(find_user("127.0.1.1"), nullptr);
		advance_clock(1);
		log_suppressed_summaries();
		log_flush_summaries();

		int count = -1;
		for (const std::string &line : log_lines()) {
			size_t users = line.rfind(", users=");
			size_t kind = line.find(" similar lines suppressed (");
			if (users != std::string::npos) {
				count = atoi(line.c_str() + users + 8);
			} else if (kind != std::string::npos) {
				std::string k = line.substr(kind + 27);
				int n = atoi(line.c_str());
				if (k == "new CALL)\n")
					count += n;
				else if (k == "timeout, removed)\n" || k == "not admitted any more)\n")
					count -= n;
			}
		}
		EXPECT_EQ(count, station_count()) << testing::PrintToString(log_lines());
	}
}

// A reflector's callsign that came in by a refresh is let through only
// while linked to it: not linked, the rule refuses it.
TEST_F(Reload, ReflectorCallsignWithoutTheLinkIsRemoved)
{
	keepalive_from("127.0.0.6", "DL1ABC");
	keepalive_from("127.0.0.6", "KVZ003");	// a refresh is not admission
	std::vector<std::string> got = reload_with({});
	EXPECT_NE(std::find(got.begin(), got.end(),
			    removed("KVZ003", "reflector not linked", "127.0.0.6", 0)),
		  got.end());
	EXPECT_EQ(station_count(), 0);
}

// The talker's turn ends with its removal; its voice no longer reaches
// the gateway.
TEST_F(Reload, RemovedTalkerLosesItsTurn)
{
	int gateway = udp_socket("127.0.0.1", 0);
	cfg_text c;
	c.gw_port = socket_port(gateway);
	reload_with(c);
	keepalive_from("127.0.0.2", "STN1  ");
	talk_from("127.0.0.2", "STN1    ");
	ASSERT_EQ(drain(gateway).size(), 1u);
	ASSERT_NE(talker_text(), "");

	c.users = "STN1";
	std::vector<std::string> got = reload_with(c);
	auto at = std::find(got.begin(), got.end(), removed("STN1  ", "listed in USERS", "127.0.0.2", 0));
	ASSERT_NE(at, got.end());
	EXPECT_EQ(*(at + 1), "End transmission from IP 127.0.0.2\n");
	EXPECT_EQ(talker_text(), "");
	unsigned char voice[DSVT_VOICE_LEN];
	const unsigned char sid[2] = {1, 2}, nine[9] = {};
	dsvt_voice(voice, sid, 1, nine);
	ip_address from = station_address("127.0.0.2", 50000);
	process_user_packet(voice, sizeof voice, &from);
	EXPECT_TRUE(drain(gateway).empty());
	close(gateway);
}

// A reload that lowers the talk limit under a running turn ends it at
// the new limit, at once where the turn has already lasted longer.
TEST_F(Reload, LowerTalkLimitEndsTheRunningTurn)
{
	int gateway = udp_socket("127.0.0.1", 0);
	cfg_text c;
	c.gw_port = socket_port(gateway);
	c.talk_limit = 180;
	reload_with(c);
	keepalive_from("127.0.0.2", "STN1  ");
	ip_address from = station_address("127.0.0.2", 50000);
	unsigned char voice[DSVT_VOICE_LEN];
	const unsigned char sid[2] = {1, 2}, nine[9] = {};
	// The turn, kept up by a frame a second, from its header to now.
	auto talk_on = [&](int seconds) {
		for (int i = 0; i < seconds; i++) {
			advance_clock(1);
			dsvt_voice(voice, sid, 1, nine);
			process_user_packet(voice, sizeof voice, &from);
			talk_limit_tick();
		}
	};
	talk_from("127.0.0.2", "STN1    ");
	talk_on(10);
	c.talk_limit = 30;
	reload_with(c);
	talk_on(19);
	EXPECT_EQ(talker_text(), "127.0.0.2");
	EXPECT_EQ(talk_left(), 1);
	talk_on(1);
	EXPECT_EQ(talker_text(), "");

	advance_clock(2);
	talk_from("127.0.0.2", "STN1    ");
	talk_on(10);
	c.talk_limit = 5;
	reload_with(c);
	EXPECT_EQ(talker_text(), "127.0.0.2");
	talk_limit_tick();
	EXPECT_EQ(talker_text(), "");
	EXPECT_EQ(log_lines().back(),
		  "END user: streamID=1,2, talk limit 5 s reached, 27 bytes from IP=127.0.0.2\n");
	close(gateway);
}

// Fewer places than stations: nobody goes, nobody new comes in until
// there is room.
TEST_F(Reload, MaxUsersBelowTheCountRemovesNobody)
{
	keepalive_from("127.0.0.2", "STN1  ");
	keepalive_from("127.0.0.3", "STN2  ");
	keepalive_from("127.0.0.4", "STN3  ");
	cfg_text c;
	c.max_users = 2;
	std::vector<std::string> got = reload_with(c);
	EXPECT_EQ(got[1], "Configuration reloaded from " + path + "\n");
	EXPECT_EQ(got[2], "State: users=3, MAX_USERS=2\n");
	EXPECT_EQ(station_count(), 3);
	keepalive_from("127.0.0.7", "STN4  ");
	EXPECT_EQ(station_count(), 3);
	keepalive_from("127.0.0.2", "STN1  ");	// a refresh still counts
	c.max_users = 4;
	reload_with(c);
	keepalive_from("127.0.0.7", "STN4  ");
	EXPECT_EQ(station_count(), 4);
}

// An invalid file changes nothing: not the settings, not the tables,
// not the stations.
TEST_F(Reload, InvalidFileKeepsTheRunningConfiguration)
{
	keepalive_from("127.0.0.2", "STN1  ");
	cfg_text c;
	c.owner = "TOOLONG";
	c.users = "STN1";
	c.max_users = 1;
	void *tables[2] = {allowed_blocked, links};
	write(c);
	log_clear();
	reload();
	std::vector<std::string> lines = log_lines();
	auto kept = std::find(lines.begin(), lines.end(), "Running configuration kept\n");
	ASSERT_NE(kept, lines.end());
	// The reasons come between the verdict and the line that keeps the
	// running configuration.
	ASSERT_GE(kept - lines.begin(), 3);
	EXPECT_EQ(*(kept - 3), "Configuration file " + path + " invalid\n");
	EXPECT_EQ(*(kept - 2), "line 1: refused: OWNER=TOOLONG: the value is longer than 6 characters\n");
	EXPECT_EQ(*(kept - 1), "missing: OWNER (line 1 refused)\n");
	EXPECT_EQ(*(kept + 1), "State: users=1, MAX_USERS=20\n");
	EXPECT_STREQ(OWNER, "KVZ001");
	EXPECT_EQ(MAX_USERS, 20);
	EXPECT_EQ(allowed_blocked, tables[0]);
	EXPECT_EQ(links, tables[1]);
	EXPECT_EQ(station_count(), 1);

	// A file that cannot be read at all likewise.
	unlink(path.c_str());
	log_clear();
	reload();
	lines = log_lines();
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(lines[1], "Failed to open file " + path + "\n");
	EXPECT_EQ(lines[2], "Running configuration kept\n");
}

// A refused file's reasons reach the client that asked for the reload
// and everyone who asks for the status, until a reload applies a file.
TEST_F(Reload, RefusedFileReasonsInTheReplyAndTheStatus)
{
	using nlohmann::json;
	bool watch = false;
	auto ask = [&watch](const char *request, bool read_only) {
		status_reply_forget();
		return json::parse(control_request(request, int(strlen(request)), read_only,
						   "test", &watch));
	};
	cfg_text c;
	c.owner = "TOOLONG";
	write(c);
	json r = ask("reload", false);
	EXPECT_EQ(r["ok"], false);
	const json reasons = json::array({
		"line 1: refused: OWNER=TOOLONG: the value is longer than 6 characters",
		"missing: OWNER (line 1 refused)"});
	EXPECT_EQ(r["reasons"], reasons);
	json refused = ask("status", true)["status"]["server"]["reload_refused"];
	EXPECT_EQ(refused["reasons"], reasons);
	EXPECT_TRUE(refused["at"].is_string());
	EXPECT_EQ(refused["error"], r["error"]);

	write(cfg_text{});
	advance_clock(2);
	EXPECT_EQ(ask("reload", false)["ok"], true);
	EXPECT_TRUE(ask("status", true)["status"]["server"]["reload_refused"].is_null());
}

// The sockets' settings are said and kept; the gateway's address is
// taken over at once.
TEST_F(Reload, ListenSettingsWaitForTheNextStartGatewayDoesNot)
{
	cfg_text c;
	c.listen_if = "eth7";
	c.listen_port = LISTEN_PORT + 1;
	c.gw_port = 40009;
	int port = LISTEN_PORT;
	std::vector<std::string> got = reload_with(c);
	ASSERT_GE(got.size(), 4u);
	EXPECT_EQ(got[1], "LISTEN_IF changed, takes effect at the next start\n");
	EXPECT_EQ(got[2], "LISTEN_PORT changed, takes effect at the next start\n");
	EXPECT_EQ(got[3], "Configuration reloaded from " + path + "\n");
	EXPECT_STREQ(LISTEN_IF, "lo");
	EXPECT_EQ(LISTEN_PORT, port);
	EXPECT_EQ(ntohs(the_server_socket.toDst4.sin_port), 40009);
}

// The link stays while the table lists its reflector at its address
// under its name; otherwise it goes as an unlink takes it.
TEST_F(Reload, LinkStaysOnlyWhileTheTableHoldsIt)
{
	link_from_c();
	keepalive_from("127.0.0.5", "KVZ002");
	cfg_text c;
	c.link = "127.0.0.5 KVZ002";
	std::vector<std::string> got = reload_with(c);
	EXPECT_EQ(got[1], "Configuration reloaded from " + path + "\n");
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");
	EXPECT_NE(std::find(got.begin(), got.end(), "State: linked to KVZ002B 127.0.0.5 from KVZ001C\n"),
		  got.end());

	// The name at another address: the link follows it there, and the
	// reflector's record at the old address goes, as the reflector rule
	// now refuses it. Its name gone: the link is dropped.
	int moved = udp_socket("127.0.0.6", LISTEN_PORT);
	struct {
		const char *name;
		const char *link;
		std::vector<std::string> lines;	// between the reading and the end
		const char *to_ip;
	} changes[] = {
		{"another address", "127.0.0.6 KVZ002",
		 {"Link to KVZ002B moved from 127.0.0.5 to 127.0.0.6, where the link table lists it "
		  "now\n",
		  "Trying to remove KVZ002(127.0.0.5)\n",
		  removed("KVZ002", "reflector not linked", "127.0.0.5", 0)},
		 "127.0.0.6"},
		{"another name", "127.0.0.5 KVZ004",
		 {"Link to KVZ002 127.0.0.5 not in the link table any more, dropping it\n",
		  "Trying to remove KVZ002(127.0.0.5)\n", "station KVZ002B 127.0.0.5 unlinked, users=0\n"},
		 ""},
	};
	for (const auto &g : changes) {
		SCOPED_TRACE(g.name);
		start_over();
		clear_link_state();
		link_from_c();
		keepalive_from("127.0.0.5", "KVZ002");
		drain(moved, 0);
		c.link = g.link;
		got = reload_with(c);
		ASSERT_GE(got.size(), g.lines.size() + 2);
		EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 1 + g.lines.size()),
			  g.lines);
		EXPECT_EQ(got[g.lines.size() + 1], "Configuration reloaded from " + path + "\n");
		EXPECT_STREQ(the_link.to_ip, g.to_ip);
		EXPECT_EQ(station_count(), 0);
		EXPECT_EQ(drain(moved).size(), g.to_ip[0] ? 5u : 0u);
		if (g.to_ip[0]) {
			EXPECT_EQ(the_link.to_mod, 'B');
			EXPECT_EQ(the_link.from_mod, 'C');
		}
	}
	close(moved);
}

// A LINK host that does not resolve for a moment: a reload keeps the
// running link and its entry; a start makes the remembered link at the
// address it had. Another name that fails keeps nothing.
TEST_F(Reload, UnresolvedLinkHostKeepsTheLink)
{
	const std::string kept = "LINK KVZ002 kept at 127.0.0.5: its host did not resolve\n";
	link_from_c();
	cfg_text c;
	c.link = "999.999.999.999 KVZ002";
	std::vector<std::string> got = reload_with(c);
	ASSERT_GE(got.size(), 4u);
	EXPECT_EQ(got[1], "Failed to resolve 999.999.999.999\n");
	EXPECT_EQ(got[2], kept);
	EXPECT_EQ(got[3], "Configuration reloaded from " + path + "\n");
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");
	EXPECT_NE(find_link_by_ip(&running_config, "127.0.0.5"), nullptr);

	c.link = "999.999.999.999 KVZ004";
	got = reload_with(c);
	EXPECT_NE(std::find(got.begin(), got.end(),
			    "Link to KVZ002 127.0.0.5 not in the link table any more, dropping it\n"),
		  got.end());
	EXPECT_EQ(the_link.to_ip[0], '\0');

	// At start, with the file's LINK host not resolving.
	setenv("STATE_DIRECTORY", dir.c_str(), 1);
	std::ofstream(dir + "/link") << "KVZ002 B 127.0.0.5 C\n";
	write(cfg_text{.link = "999.999.999.999 KVZ002"});
	reset_config();
	read_config(path.c_str());
	drain(reflector, 0);
	log_clear();
	restore_link();
	std::vector<std::string> lines = log_lines();
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[0], kept);
	EXPECT_EQ(lines[1], "Restoring link to KVZ002B 127.0.0.5 remembered in " + dir + "/link\n");
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");
	EXPECT_EQ(drain(reflector).size(), 5u);
}

// The state lines: every station in table order, the link, the talker.
TEST_F(Reload, StateLinesShowStationsLinkAndTalker)
{
	keepalive_from("127.0.0.9", "STN9  ");
	keepalive_from("127.0.0.10", "STN10 ");
	link_from_c();
	log_clear();
	log_state();
	std::vector<std::string> waiting = log_lines();
	EXPECT_NE(std::find(waiting.begin(), waiting.end(),
			    "State: linked to KVZ002B 127.0.0.5 from KVZ001C, waiting for the reflector\n"),
		  waiting.end());
	keepalive_from("127.0.0.5", "KVZ002");
	talk_from("127.0.0.9", "STN9    ");
	log_clear();
	log_state();
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       "State: users=3, MAX_USERS=20\n",
				       "State: CALL=STN10 ,ip=127.0.0.10\n",
				       "State: CALL=KVZ002,ip=127.0.0.5\n",
				       "State: CALL=STN9  ,ip=127.0.0.9\n",
				       "State: linked to KVZ002B 127.0.0.5 from KVZ001C\n",
				       "State: talker ip=127.0.0.9\n",
				       "State: end\n",
			       }));
}

} // namespace

namespace {

// The LINK host by name, from a name server the test controls; the loop
// runs (the_resolver.may_wait false) as it does after a start.
struct ReloadNames : Reload {
	int dns_fd = -1;
	dns_responder *dns = nullptr;

	void SetUp() override
	{
		Reload::SetUp();
		dns_fd = udp_socket("127.0.0.1");
		ASSERT_GE(dns_fd, 0);
		dns = new dns_responder(dns_fd);
		std::string server = "127.0.0.1:" + std::to_string(socket_port(dns_fd));
		ASSERT_TRUE(resolver_use_servers(server.c_str()));
		dns->set("kvz002.test", "127.0.0.5");
	}
	void TearDown() override
	{
		the_resolver.may_wait = true;
		resolver_forget();
		resolver_use_servers("127.0.0.1:1");
		delete dns;
		close(dns_fd);
		Reload::TearDown();
	}
	std::vector<std::string> lines_with(const std::string &part)
	{
		std::vector<std::string> got;
		for (const std::string &line : log_lines())
			if (line.find(part) != std::string::npos)
				got.push_back(line);
		return got;
	}
};

// A reload waits for its names with the loop running; a name server that
// does not answer keeps the link at its address once the 5 s are up, and
// one that answers again lists it as before.
TEST_F(ReloadNames, ReloadWaitsForItsNamesAndKeepsTheLink)
{
	write(cfg_text{.link = "kvz002.test KVZ002"});
	reset_config();
	ASSERT_EQ(read_config(path.c_str()), 0);
	link_from_c();
	the_resolver.may_wait = false;

	dns->silent(true);
	log_clear();
	EXPECT_EQ(reload().outcome, reload_outcome::waiting);
	EXPECT_TRUE(reload_pending());
	EXPECT_EQ(log_lines().back(), "Reloading configuration file " + path + "\n");
	// Polled for 4.9 s of the loop's time: still waiting, nothing read.
	for (int i = 0; i < 49; i++) {
		advance_clock(0, 100000);
		serve_resolver(1);
	}
	EXPECT_TRUE(reload_pending());
	EXPECT_GE(dns->queries(), 1);
	advance_clock(0, 100000);
	serve_resolver(1);
	EXPECT_FALSE(reload_pending());
	EXPECT_EQ(lines_with("kvz002.test"),
		  (std::vector<std::string>{"Failed to resolve kvz002.test\n"}));
	EXPECT_EQ(lines_with("kept at"),
		  (std::vector<std::string>{
			  "LINK KVZ002 kept at 127.0.0.5: its host did not resolve\n"}));
	EXPECT_EQ(log_lines().back(), "State: end\n");
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");

	dns->silent(false);
	log_clear();
	reload();
	serve_resolver();
	EXPECT_FALSE(reload_pending());
	EXPECT_TRUE(lines_with("kept at").empty());
	EXPECT_TRUE(link_listed("KVZ002", "127.0.0.5"));
	EXPECT_EQ(running_config.unresolved_count, 0);
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");
}

// A LINK host on dynamic DNS whose address changes: at the next reload
// the link follows its name to the new address, with one line naming
// both, and the reflector talking at the old one loses its turn; a name
// server that then fails keeps it there.
TEST_F(ReloadNames, LinkFollowsItsNameToANewAddress)
{
	write(cfg_text{.link = "kvz002.test KVZ002"});
	reset_config();
	ASSERT_EQ(read_config(path.c_str()), 0);
	link_from_c();
	keepalive_from("127.0.0.5", "KVZ002");
	talk_from("127.0.0.5", "DL5QQQ  ");
	the_resolver.may_wait = false;
	int moved = udp_socket("127.0.0.6", LISTEN_PORT);

	dns->set("kvz002.test", "127.0.0.6");
	log_clear();
	reload();
	serve_resolver();
	ASSERT_FALSE(reload_pending());
	EXPECT_EQ(lines_with("moved from"),
		  (std::vector<std::string>{"Link to KVZ002B moved from 127.0.0.5 to 127.0.0.6, where "
					    "the link table lists it now\n"}));
	EXPECT_EQ(lines_with("End transmission"),
		  (std::vector<std::string>{"End transmission from IP 127.0.0.5\n"}));
	EXPECT_TRUE(lines_with("dropping it").empty());
	EXPECT_STREQ(the_link.to_ip, "127.0.0.6");
	EXPECT_EQ(drain(moved).size(), 5u);
	EXPECT_EQ(find_user("127.0.0.5"), nullptr);
	EXPECT_EQ(talker_text(), "");
	keepalive_from("127.0.0.6", "KVZ002");
	EXPECT_EQ(station_count(), 1);

	dns->silent(true);
	reload();
	for (int i = 0; i < 50 && reload_pending(); i++) {
		advance_clock(0, 100000);
		serve_resolver(1);
	}
	ASSERT_FALSE(reload_pending());
	EXPECT_STREQ(the_link.to_ip, "127.0.0.6");
	close(moved);
}

// A reload asked on the control socket while its names are out is
// answered when it ends, not before, and the client's next request
// waits for that answer.
TEST_F(ReloadNames, ControlReloadIsAnsweredWhenItsNamesAreIn)
{
	write(cfg_text{.link = "kvz002.test KVZ002"});
	reset_config();
	ASSERT_EQ(read_config(path.c_str()), 0);
	the_resolver.may_wait = false;
	setenv("RUNTIME_DIRECTORY", dir.c_str(), 1);
	control_open();
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof sun.sun_path, "%s", control_path());
	ASSERT_EQ(connect(fd, (sockaddr *)&sun, sizeof sun), 0);
	auto serve = [] {
		for (int i = 0; i < 4; i++) {
			pollfd fds[CONTROL_POLL_FDS];
			int n = control_poll_fds(fds);
			poll(fds, nfds_t(n), 1);
			control_serve(fds, n);
		}
	};
	auto received = [fd] {
		char buf[4096];
		ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
		return n > 0 ? std::string(buf, size_t(n)) : std::string();
	};
	serve();

	dns->silent(true);
	std::string asked = "reload\nhelp\n";
	ASSERT_EQ(send(fd, asked.data(), asked.size(), 0), ssize_t(asked.size()));
	serve();
	EXPECT_TRUE(reload_pending());
	EXPECT_EQ(received(), "");
	for (int i = 0; i < 50; i++) {
		advance_clock(0, 100000);
		serve_resolver(1);
		reload_tick();
	}
	ASSERT_FALSE(reload_pending());
	serve();
	EXPECT_EQ(received().substr(0, 43), "{\"ok\":true,\"reload\":{\"applied\":true}}\n{\"ok\"");

	close(fd);
	control_close();
	unsetenv("RUNTIME_DIRECTORY");
}

// The running link's host not resolving at a reload keeps its entry only
// where no other LINK of the new file has that address: two entries at
// one address would leave the link to the wrong reflector's name.
TEST_F(ReloadNames, UnresolvedLinkAtAnotherLinksAddressIsDropped)
{
	write(cfg_text{.link = "kvz002.test KVZ002"});
	reset_config();
	ASSERT_EQ(read_config(path.c_str()), 0);
	link_from_c();
	ASSERT_STREQ(the_link.to_ip, "127.0.0.5");
	the_resolver.may_wait = false;

	dns->set("kvz002.test", "");
	write(cfg_text{.link = "127.0.0.5 KVZ003\nLINK=kvz002.test KVZ002"});
	log_clear();
	reload();
	serve_resolver();
	reload_tick();
	ASSERT_FALSE(reload_pending());
	EXPECT_TRUE(lines_with("kept at").empty());
	EXPECT_EQ(lines_with("dropping it"),
		  (std::vector<std::string>{"Link to KVZ002 127.0.0.5 not in the link table any "
					    "more, dropping it\n"}));
	EXPECT_EQ(the_link.to_ip[0], '\0');
	EXPECT_TRUE(link_listed("KVZ003", "127.0.0.5"));
}

// A reload asked while the LINK host is being asked again takes the
// resolver over: the answers it forgot leave the host on the list. A host
// that then resolves to another LINK's address is not listed there.
TEST_F(ReloadNames, ReloadWhileAskingAgainThenAnAddressTaken)
{
	dns->set("kvz002.test", "");
	write(cfg_text{.link = "127.0.0.7 KVZ003\nLINK=kvz002.test KVZ002"});
	reset_config();
	ASSERT_EQ(read_config(path.c_str()), 0);
	ASSERT_EQ(running_config.unresolved_count, 1);
	the_resolver.may_wait = false;
	serve_resolver();	// the first 60 s count from here

	dns->silent(true);
	advance_clock(60);
	link_names_tick();
	ASSERT_TRUE(resolver_busy());
	EXPECT_EQ(reload().outcome, reload_outcome::waiting);
	// Asked again while it waits, with the log moved aside: the same
	// reload, nothing read twice; only the log is reopened.
	std::string log = dir + "/srv.log";
	fclose(logfp);
	logfp = log_create(log.c_str());
	fs::rename(log, log + ".1");
	EXPECT_EQ(reload().outcome, reload_outcome::waiting);
	std::ifstream in(log);
	std::string reopened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_NE(reopened.find("Log reopened: earlier lines are in the file moved aside"),
		  std::string::npos);
	EXPECT_NE(reopened.find("State: "), std::string::npos);
	EXPECT_EQ(reopened.find("Reloading configuration file"), std::string::npos);
	log_capture();
	for (int i = 0; i < 50 && reload_pending(); i++) {
		advance_clock(0, 100000);
		serve_resolver(1);
		reload_tick();
	}
	ASSERT_FALSE(reload_pending());
	link_names_tick();
	EXPECT_EQ(running_config.unresolved_count, 1);
	EXPECT_TRUE(lines_with("still does not resolve").empty());

	dns->silent(false);
	dns->set("kvz002.test", "127.0.0.7");
	log_clear();
	advance_clock(60);
	link_names_tick();
	serve_resolver();
	EXPECT_EQ(lines_with("another LINK"),
		  (std::vector<std::string>{
			  "LINK KVZ002 not listed at 127.0.0.7: another LINK has that address\n"}));
	EXPECT_TRUE(link_listed("KVZ003", "127.0.0.7"));
	EXPECT_FALSE(link_listed("KVZ002", "127.0.0.7"));
}

// A start whose LINK host does not resolve restores the remembered link;
// the host is asked again every 60 s, and once it resolves at another
// address the link is made again there.
TEST_F(ReloadNames, StartAsksTheNameAgainUntilItResolves)
{
	dns->set("kvz002.test", "");
	int moved = udp_socket("127.0.0.6", LISTEN_PORT);
	setenv("STATE_DIRECTORY", dir.c_str(), 1);
	std::ofstream(dir + "/link") << "KVZ002 B 127.0.0.5 C\n";
	write(cfg_text{.link = "kvz002.test KVZ002"});
	reset_config();
	ASSERT_EQ(read_config(path.c_str()), 0);
	restore_link();
	ASSERT_STREQ(the_link.to_ip, "127.0.0.5");
	the_resolver.may_wait = false;

	log_clear();
	serve_resolver();	// the first 60 s count from here
	advance_clock(59);
	serve_resolver();
	EXPECT_TRUE(lines_with("kvz002.test").empty());
	advance_clock(1);
	link_names_tick();
	serve_resolver();
	EXPECT_EQ(lines_with("kvz002.test"),
		  (std::vector<std::string>{"Looking up kvz002.test again for LINK KVZ002\n",
					    "LINK KVZ002: kvz002.test still does not resolve\n"}));
	EXPECT_STREQ(the_link.to_ip, "127.0.0.5");

	dns->set("kvz002.test", "127.0.0.6");
	drain(moved, 0);
	log_clear();
	advance_clock(60);
	link_names_tick();
	serve_resolver();
	EXPECT_EQ(lines_with("resolved to"),
		  (std::vector<std::string>{"LINK KVZ002: kvz002.test resolved to 127.0.0.6\n"}));
	EXPECT_STREQ(the_link.to_ip, "127.0.0.6");
	EXPECT_EQ(the_link.to_mod, 'B');
	EXPECT_EQ(the_link.from_mod, 'C');
	EXPECT_TRUE(link_listed("KVZ002", "127.0.0.6"));
	EXPECT_EQ(find_link_by_ip(&running_config, "127.0.0.5"), nullptr);
	EXPECT_EQ(drain(moved).size(), 5u);
	EXPECT_EQ(running_config.unresolved_count, 0);

	// Nothing left to ask: nothing asked.
	log_clear();
	advance_clock(60);
	serve_resolver();
	EXPECT_TRUE(lines_with("Looking up").empty());
	close(moved);
}

}  // namespace
