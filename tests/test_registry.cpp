// SPDX-License-Identifier: GPL-3.0-or-later
// The user table: admission, refresh, heartbeat passes and timeouts,
// with real loopback sockets as stations.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

#include "config/config.h"
#include "shell/loop.h"
#include "registry/link.h"
#include "registry/users.h"
#include "test_support.h"

namespace {


void list(const char *call)
{
	char *entry = (char *)malloc(7);
	memcpy(entry, "      ", 7);
	memcpy(entry, call, strlen(call));
	tsearch(entry, &allowed_blocked, compare_call);
}

struct Registry : ::testing::Test {
	void SetUp() override { fresh_server(); }
	void TearDown() override { close_server(); }
};

struct AdmissionCase {
	const char *name;
	int max_users;
	bool allow;
	const char *listed;	// a callsign on the list, or null
	const char *call;	// as sent, up to six bytes, zero-filled
	bool admitted;
};

TEST_F(Registry, AdmissionRules)
{
	const AdmissionCase cases[] = {
		{"room for one", 1, true, nullptr, "DL1ABC", true},
		{"no room at zero", 0, true, nullptr, "DL1ABC", false},
		{"no room when negative", -3, true, nullptr, "DL1ABC", false},
		{"reflector while unlinked", 20, true, nullptr, "KVZ009", false},
		{"block list refuses listed", 20, true, "DL1ABC", "DL1ABC", false},
		{"block list admits others", 20, true, "DL1ABC", "DL2XYZ", true},
		{"allow list admits listed", 20, false, "DL1ABC", "DL1ABC", true},
		{"allow list refuses others", 20, false, "DL1ABC", "DL2XYZ", false},
		// "TEST1" with a zero instead of a space never matches "TEST1 ".
		{"zero-filled never blocked", 20, true, "TEST1", "TEST1", true},
		{"zero-filled never allowed", 20, false, "TEST1", "TEST1", false},
	};
	for (const AdmissionCase &c : cases) {
		fresh_server();
		MAX_USERS = c.max_users;
		ALLOW = c.allow;
		if (c.listed)
			list(c.listed);
		keepalive_from("127.0.0.2", c.call);
		EXPECT_EQ(station_count(), c.admitted ? 1 : 0) << c.name;
		EXPECT_EQ(find_user("127.0.0.2") != nullptr, c.admitted) << c.name;
		if (c.admitted) {
			ASSERT_EQ(log_lines().size(), 1u) << c.name;
			char expect[80];
			snprintf(expect, sizeof expect, "new CALL=%s,ip=127.0.0.2, users=1\n", c.call);
			EXPECT_EQ(log_lines()[0], expect) << c.name;
		} else {
			EXPECT_TRUE(log_lines().empty()) << c.name;
		}
	}
}

TEST_F(Registry, FullTableStillRefreshesItsStations)
{
	MAX_USERS = 2;
	keepalive_from("127.0.0.2", "AA1AAA");
	keepalive_from("127.0.0.3", "BB1BBB");
	find_user("127.0.0.2")->countdown = 1;
	keepalive_from("127.0.0.4", "CC1CCC");
	keepalive_from("127.0.0.2", "AA1AAA");
	EXPECT_EQ(station_count(), 2);
	EXPECT_EQ(find_user("127.0.0.4"), nullptr);
	EXPECT_EQ(find_user("127.0.0.2")->countdown, 5);
}

TEST_F(Registry, RefreshSkipsAdmissionAndRenewsPortRule)
{
	ALLOW = false;	// allow list with LOCAL only
	list("LOCAL");
	keepalive_from("127.0.0.2", "LOCAL ", 40001);
	a_user *user = find_user("127.0.0.2");
	ASSERT_NE(user, nullptr);
	EXPECT_EQ(address_port(&user->sin), 40001);

	// Another station behind the same address takes over the record
	// under a callsign the allow list would refuse; it is answered at
	// LISTEN_PORT from now on, and nothing is logged.
	log_clear();
	keepalive_from("127.0.0.2", "DL1ABC", 40002);
	EXPECT_EQ(station_count(), 1);
	EXPECT_STREQ(user->call, "DL1ABC");
	EXPECT_EQ(address_port(&user->sin), LISTEN_PORT);
	EXPECT_TRUE(log_lines().empty());

	keepalive_from("127.0.0.2", "LOCAL ", 40003);
	EXPECT_EQ(address_port(&user->sin), 40003);
}

TEST_F(Registry, TableIsOrderedByAddressText)
{
	keepalive_from("127.0.0.9", "NINE");
	keepalive_from("127.0.0.10", "TEN");
	keepalive_from("127.0.0.100", "HUNDRD");
	std::vector<std::string> order;
	for_each_station([](const a_user *user, void *closure) {
		((std::vector<std::string> *)closure)->push_back(user->ip);
	}, &order);
	EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.10", "127.0.0.100", "127.0.0.9"}));
}

// Stations are real sockets at LISTEN_PORT on their own loopback address.
struct Heartbeat : Registry {
	int a = -1, b = -1;
	void SetUp() override
	{
		Registry::SetUp();
		a = udp_socket("127.0.0.9", LISTEN_PORT);
		b = udp_socket("127.0.0.10", LISTEN_PORT);
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
	}
	void TearDown() override
	{
		close(a);
		close(b);
		Registry::TearDown();
	}
};

TEST_F(Heartbeat, EmptyTableSendsAndLogsNothing)
{
	run_heartbeat_pass();
	EXPECT_TRUE(log_lines().empty());
	EXPECT_TRUE(drain(a).empty());
}

TEST_F(Heartbeat, NewStationHearsOwnerOnlyInTheNextPass)
{
	keepalive_from("127.0.0.9", "DL1ABC", 40001);
	EXPECT_TRUE(drain(a).empty());
	run_heartbeat_pass();
	EXPECT_EQ(drain(a), (std::vector<std::string>{std::string("KVZ001\0", 7)}));
}

TEST_F(Heartbeat, LocalUserIsAnsweredAtItsSourcePort)
{
	int local = udp_socket("127.0.0.9", 0);
	keepalive_from("127.0.0.9", "LOCAL ", socket_port(local));
	run_heartbeat_pass();
	EXPECT_EQ(drain(local).size(), 1u);
	EXPECT_TRUE(drain(a).empty());
	close(local);
}

TEST_F(Heartbeat, SilentStationIsRemovedInTheSixthPass)
{
	keepalive_from("127.0.0.9", "DL1ABC");
	for (int pass = 1; pass <= 5; pass++)
		run_heartbeat_pass();
	EXPECT_EQ(station_count(), 1);
	log_clear();
	run_heartbeat_pass();
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
		"countdown for DL1ABC(127.0.0.9) negative\n",
		"Trying to remove DL1ABC(127.0.0.9)\n",
		"call=DL1ABC timeout, removed 127.0.0.9, users=0\n",
	}));
	// It was sent its keepalive in the removing pass too.
	EXPECT_EQ(drain(a).size(), 6u);
	EXPECT_EQ(station_table_now().a_user_list, nullptr);
}

TEST_F(Heartbeat, EveryDueStationIsRemovedInItsPassInTableOrder)
{
	keepalive_from("127.0.0.9", "NINE");
	keepalive_from("127.0.0.10", "TEN");
	for (int pass = 1; pass <= 5; pass++)
		run_heartbeat_pass();
	log_clear();
	run_heartbeat_pass();
	// The walk first, then the removals, both in table order; each
	// station was sent its keepalive in the removing pass too.
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
		"countdown for TEN(127.0.0.10) negative\n",
		"countdown for NINE(127.0.0.9) negative\n",
		"Trying to remove TEN(127.0.0.10)\n",
		"call=TEN timeout, removed 127.0.0.10, users=1\n",
		"Trying to remove NINE(127.0.0.9)\n",
		"call=NINE timeout, removed 127.0.0.9, users=0\n",
	}));
	EXPECT_EQ(station_table_now().a_user_list, nullptr);
	EXPECT_EQ(drain(a).size(), 6u);
	EXPECT_EQ(drain(b).size(), 6u);
}

TEST_F(Heartbeat, KeepaliveBeforeTheRemovingPassSavesTheStation)
{
	keepalive_from("127.0.0.9", "NINE");
	keepalive_from("127.0.0.10", "TEN");
	for (int pass = 1; pass <= 5; pass++)
		run_heartbeat_pass();
	log_clear();
	keepalive_from("127.0.0.10", "TEN");
	run_heartbeat_pass();
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
		"countdown for NINE(127.0.0.9) negative\n",
		"Trying to remove NINE(127.0.0.9)\n",
		"call=NINE timeout, removed 127.0.0.9, users=1\n",
	}));
	EXPECT_EQ(find_user("127.0.0.10")->countdown, 4);
}

// Many stations that fall silent together (a hub's link failed, or a
// burst of forged keepalives) all leave 25 to 30 s after their last
// keepalive, as a single station would; the loop's own timer drives
// the passes in virtual time.
TEST_F(Heartbeat, StationsSilentTogetherLeaveTogether)
{
	const int stations = 200;
	MAX_USERS = stations;
	for (int i = 0; i < stations; i++) {
		char ip[16];
		snprintf(ip, sizeof ip, "127.0.%d.%d", 1 + i / 250, 1 + i % 250);
		keepalive_from(ip, "DL1ABC");
	}
	ASSERT_EQ(station_count(), stations);
	// No real wait in the loop: the clock only moves by hand.
	RTPTime wait = the_loop.delay;
	the_loop.delay = RTPTime(0, 0);
	// Whole steps of a tenth of a second, for at most 40 s.
	int step = 0;
	for (; step < 400 && station_count() > 0; step++) {
		advance_clock(0, 100000);
		run_iteration();
		if (step < 250) {
			ASSERT_EQ(station_count(), stations) << "removed before 25 s";
		}
	}
	the_loop.delay = wait;
	EXPECT_EQ(station_count(), 0);
	EXPECT_LE(step, 310) << "the last station left after " << step / 10.0 << " s";
}

TEST_F(Registry, DeleteOfAnUnknownStationChangesNothing)
{
	keepalive_from("127.0.0.2", "DL1ABC");
	a_user key = {};
	strcpy(key.ip, "127.0.0.3");
	strcpy(key.call, "XX");
	EXPECT_FALSE(remove_station(&key, {"kicked", KICKED_LINE, "kick", true, nullptr}));
	EXPECT_EQ(log_lines().back(), "Trying to remove XX(127.0.0.3)\n");
	EXPECT_NE(find_user("127.0.0.2"), nullptr);
}

} // namespace
