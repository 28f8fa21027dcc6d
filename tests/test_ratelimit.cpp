// SPDX-License-Identifier: GPL-3.0-or-later
// The rate limit of the log lines a remote sender can cause, under
// floods of each kind: the lines limited, counted and ordered, and
// everything still relayed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <algorithm>
#include <functional>
#include <unistd.h>

#include "config/config.h"
#include "log/ratelimit.h"
#include "shell/loop.h"
#include "shell/reload.h"
#include "net/send_queue.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "wire/packets.h"
#include "frames.h"
#include "relay_fixtures.h"
#include "test_support.h"

namespace {

// The log lines that a remote sender can cause at will are limited per
// kind; what they report is still relayed in full.
struct Flood : FanOut {
	int gw = -1;
	void SetUp() override
	{
		FanOut::SetUp();
		gw = udp_socket("127.0.0.1", 0);
		the_server_socket.toDst4 = inet_address("127.0.0.1", socket_port(gw));
		log_clear();
	}
	void TearDown() override
	{
		close(gw);
		FanOut::TearDown();
	}
	int lines_starting(const std::string &prefix)
	{
		int n = 0;
		for (const std::string &line : log_lines())
			n += line.compare(0, prefix.size(), prefix) == 0;
		return n;
	}
};

int burst_of(log_kind kind)
{
	return log_allowances[log_kind_group(kind)].burst;
}

// Each kind of line a remote sender can cause, flooded on its own: its
// group's burst is written, the rest is counted under the kind's name a
// second after the first line left out, and everything is still relayed.
// The admissions are of stations removed again at once, so that the
// table never fills.
TEST_F(Flood, EveryKindIsLimitedAndEverythingIsRelayed)
{
	const int events = 120;
	static int admitted = 0;
	struct row {
		log_kind kind;
		const char *lead;	// how its lines begin
		std::function<void(int)> cause;
		std::function<int()> relayed;	// what got through, counted
	} rows[] = {
		{START_USER_LINE, "START user", [](int) { Gateway::from("127.0.0.2", Gateway::header()); },
		 [&] { return int(drain(gw, 5).size()); }},
		{END_USER_LINE, "END user", [](int) { Gateway::from("127.0.0.2", Gateway::voice(0x45)); },
		 [&] { return int(drain(gw, 5).size()) - 1; }},
		{NEW_CALL_LINE, "new CALL", [](int i) {
			 a_user key = {};
			 snprintf(key.ip, sizeof key.ip, "127.0.2.%d", (unsigned char)(i + 1));
			 keepalive_from(key.ip, "DL1ABC");
			 // Taken out behind the log's back: a removal would
			 // write lines of its own.
			 if (forget_station(key.ip))
				 admitted++;
		 }, [] { return admitted; }},
		{START_CAPTURE_LINE, "START capture", [&](int) {
			 capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ")));
		 }, [&] { return int(drain(a, 5).size()); }},
		{END_CAPTURE_LINE, "END capture", [&](int) {
			 capture_accepts(ethernet_frame(gateway_voice(0x45)));
		 }, [&] { return int(drain(a, 5).size()); }},
	};
	MAX_USERS = 60;
	for (row &r : rows) {
		SCOPED_TRACE(r.lead);
		reset_log_limits();
		if (r.kind == END_USER_LINE) {
			Gateway::from("127.0.0.2", Gateway::header());	// the talker's turn first
			reset_log_limits();
		}
		log_clear();
		for (int i = 0; i < events; i++)
			r.cause(i);
		EXPECT_EQ(r.relayed(), events);
		EXPECT_EQ(lines_starting(r.lead), burst_of(r.kind));

		// The count comes a second after the first line left out.
		std::string summary = std::to_string(events - burst_of(r.kind)) +
				      " similar lines suppressed (" + log_kind_name(r.kind) + ")";
		advance_clock(0, 999999);
		log_suppressed_summaries();
		EXPECT_EQ(lines_starting(summary), 0);
		advance_clock(0, 1);
		log_suppressed_summaries();
		log_suppressed_summaries();
		EXPECT_EQ(lines_starting(summary), 1);
		EXPECT_EQ(log_lines().size(), size_t(burst_of(r.kind) + 1));
		EXPECT_EQ(log_held_back_total(), events - burst_of(r.kind));
		the_talker.SAVED_ADDR = {};
	}
}

// Each group spends its own allowance: 120 stations that time out in
// one pass spend the notes' and the table's, while the repeater's
// transmissions and a station's are logged whole meanwhile.
TEST_F(Flood, EachGroupHasAnAllowanceOfItsOwn)
{
	MAX_USERS = 200;
	for (int i = 0; i < 118; i++) {
		char ip[16];
		snprintf(ip, sizeof ip, "127.0.3.%d", i + 1);
		keepalive_from(ip, "DL1ABC");
	}
	reset_log_limits();
	log_clear();
	for (int pass = 0; pass < 6; pass++) {
		advance_clock(5, 1);
		run_heartbeat_pass();
	}
	EXPECT_EQ(station_count(), 0);
	EXPECT_EQ(lines_starting("countdown for "), burst_of(COUNTDOWN_LINE));
	EXPECT_EQ(lines_starting("Trying to remove "), 0);
	EXPECT_EQ(lines_starting("call="), burst_of(TIMEOUT_REMOVED_LINE));
	capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ", "DL1ABC", "ID51",
						      9, 9)));
	capture_accepts(ethernet_frame(gateway_voice(0x45, GW_VOICE_LEN, 9, 9)));
	EXPECT_EQ(lines_starting("START capture: streamID=9,9"), 1);
	EXPECT_EQ(lines_starting("END capture: streamID=9,9"), 1);

	// A second later every count comes at once, none waiting for
	// another.
	advance_clock(1);
	log_suppressed_summaries();
	std::vector<std::string> lines = log_lines();
	std::vector<std::string> counts(lines.end() - 3, lines.end());
	EXPECT_EQ(counts, (std::vector<std::string>{
				  "70 similar lines suppressed (timeout, removed)\n",
				  "100 similar lines suppressed (countdown)\n",
				  "120 similar lines suppressed (Trying to remove)\n"}));
	EXPECT_EQ(log_held_back_total(), 70 + 100 + 120);
}

// The link lines of a flapping link: each kind is limited, and each
// counted exactly. A link and an unlink of a reflector that never
// answered write two START capture lines, three link lines, "Trying to
// remove" and the unlink's "Could not find the connected station".
TEST_F(Flood, LinkFlappingIsLimitedAndCounted)
{
	add_link("127.0.0.5", "KVZ002");
	const int pairs = 100;
	for (int i = 0; i < pairs; i++) {
		capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BL")));
		capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BU")));
	}
	EXPECT_EQ(the_link.to_ip[0], '\0');
	advance_clock(1);
	log_suppressed_summaries();
	struct {
		const char *lead;
		const char *kind;
	} kinds[] = {
		{"trying to link to KVZ002B", "trying to link"},
		{"sending link command to KVZ002B 127.0.0.5", "sending link command"},
		{"trying to link from ", "trying to link from"},
		{"Trying to remove KVZ002(127.0.0.5)", "Trying to remove"},
		{"Could not find the connected station KVZ002 127.0.0.5 to unlink",
		 "Could not find the connected station"},
		{"START capture", "START capture"},
	};
	for (const auto &k : kinds) {
		SCOPED_TRACE(k.lead);
		int written = lines_starting(k.lead);
		int want = k.kind == std::string("START capture") ? 2 * pairs : pairs;
		EXPECT_LT(written, want);
		EXPECT_EQ(lines_starting(std::to_string(want - written) + " similar lines suppressed (" +
					 k.kind + ")\n"), 1);
	}
}

// While a count of a group is still to come, the group's lines wait
// with it, so a users=N never comes before the count of the admissions
// it includes; the state lines and the exit line come after every
// count, due or not.
TEST_F(Flood, CountsComeBeforeEveryUsersCount)
{
	reset_log_limits();
	MAX_USERS = 200;
	char ip[16];
	for (int i = 0; i < burst_of(NEW_CALL_LINE); i++) {
		snprintf(ip, sizeof ip, "127.0.4.%d", (unsigned char)(i + 1));
		keepalive_from(ip, "DL1ABC");
	}
	log_clear();
	keepalive_from("127.0.3.1", "DL1ABC");
	keepalive_from("127.0.3.2", "DL2ABC");
	// Half a second refills a line, but the count is still to come.
	advance_clock(0, 500000);
	keepalive_from("127.0.3.3", "DL3ABC");
	EXPECT_TRUE(log_lines().empty());
	advance_clock(0, 500000);
	log_suppressed_summaries();
	keepalive_from("127.0.3.4", "DL4ABC");
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       "3 similar lines suppressed (new CALL)\n",
				       "new CALL=DL4ABC,ip=127.0.3.4, users=56\n"}));

	log_clear();
	keepalive_from("127.0.3.5", "DL5ABC");
	keepalive_from("127.0.3.6", "DL6ABC");
	for (int i = 0; i < burst_of(START_USER_LINE) + 1; i++)
		Gateway::from("127.0.3.6", Gateway::header());
	reload();
	std::vector<std::string> lines = log_lines();
	auto state = std::find(lines.begin(), lines.end(), "State: users=58, MAX_USERS=200\n");
	ASSERT_TRUE(state - lines.begin() >= 2) << testing::PrintToString(lines);
	EXPECT_EQ(*(state - 2), "1 similar lines suppressed (START user)\n");
	EXPECT_EQ(*(state - 1), "1 similar lines suppressed (new CALL)\n");
	EXPECT_EQ(lines.back(), "State: end\n");
}

// Under a flood that goes on, each kind's count comes every second: no
// count waits more than a second and one iteration for its line, however
// many kinds are held back at once. Every line is written or counted.
TEST_F(Flood, NoCountWaitsLongerThanASecond)
{
	reset_log_limits();
	MAX_USERS = 1000;
	long caused = 0, counted = 0, relayed = 0;
	std::vector<long> caused_at;	// lines caused up to each 50 ms step
	for (int step = 0; step < 200; step++) {
		advance_clock(0, 50000);
		log_clear();
		log_suppressed_summaries();
		for (int i = 0; i < 10; i++) {
			Gateway::from("127.0.0.2", Gateway::header());
			capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ")));
		}
		caused += 10;
		caused_at.push_back(caused);
		relayed += long(drain(gw, 5).size());
		for (const std::string &line : log_lines()) {
			if (line.compare(0, 11, "START user:") == 0)
				counted++;
			else if (line.find("similar lines suppressed (START user)") != std::string::npos)
				counted += atol(line.c_str());
		}
		// What was caused a second and a step ago is in the log by now.
		if (step >= 21) {
			ASSERT_GE(counted, caused_at[step - 21]) << "step " << step;
		}
	}
	advance_clock(1);
	log_clear();
	log_suppressed_summaries();
	for (const std::string &line : log_lines())
		if (line.find("similar lines suppressed (START user)") != std::string::npos)
			counted += atol(line.c_str());
	EXPECT_EQ(counted, caused);
	EXPECT_EQ(relayed, caused);
}

// Once the burst is spent, a group's lines come at about its rate; a
// quiet minute refills the burst, and a header every 5 s is always
// logged and brings no count.
TEST_F(Flood, AfterTheBurstTheGroupsRate)
{
	reset_log_limits();
	for (int i = 0; i < 3 * burst_of(START_USER_LINE); i++)
		Gateway::from("127.0.0.2", Gateway::header());
	log_clear();
	const int seconds = 10;
	for (int i = 0; i < 20 * seconds; i++) {
		advance_clock(0, 50000);
		log_suppressed_summaries();
		Gateway::from("127.0.0.2", Gateway::header());
	}
	int rate = log_allowances[REMOTE_STREAM_GROUP].rate;
	EXPECT_LE(lines_starting("START user:"), seconds * rate);
	EXPECT_GE(lines_starting("START user:"), (seconds - 2) * rate);

	advance_clock(60);
	log_suppressed_summaries();
	log_clear();
	for (int i = 0; i < 100; i++) {
		advance_clock(5);
		log_suppressed_summaries();
		Gateway::from("127.0.0.2", Gateway::header());
	}
	EXPECT_EQ(lines_starting("START user:"), 100);
	EXPECT_EQ(log_lines().size(), 100u);
}

// A local stream whose end frame was lost is ended a second after its
// last frame, with a line that says so; a stream that ended with its end
// frame writes no such line.
TEST_F(Flood, LocalStreamWithoutEndFrameEndsAfterASecond)
{
	capture_accepts(ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ", "DL1ABC", "ID51",
						      3, 4)));
	capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "CQ", "DL1ABC", "ID51",
						      5, 6)));
	advance_clock(0, 600000);
	capture_accepts(ethernet_frame(gateway_voice(0x05, GW_VOICE_LEN, 3, 4)));
	capture_accepts(ethernet_frame(gateway_voice(0x45, GW_VOICE_LEN, 5, 6)));
	log_clear();
	advance_clock(1);
	end_silent_streams();
	EXPECT_TRUE(log_lines().empty());
	advance_clock(0, 1);
	end_silent_streams();
	end_silent_streams();
	EXPECT_EQ(log_lines(), (std::vector<std::string>{
				       "END capture: streamID=3,4, no end frame, 1 s without frames\n"}));
}

} // namespace
