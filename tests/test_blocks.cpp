// SPDX-License-Identifier: GPL-3.0-or-later
// The blocks behind the commands: their index, their file written off
// the packet path, their clock, the file read at start with the
// command's rules, and a reply that says when the file cannot keep a
// change. Commands go straight to the command handler; the virtual
// clock moves the monotonic time, and a step of its own the wall clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/wallclock.h"
#include "registry/blocks.h"
#include "registry/link.h"
#include "registry/state_file.h"
#include "registry/users.h"
#include "shell/control_commands.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The virtual wall clock, stepped by hand away from the monotonic one.
time_t wall_step = 0;
time_t (*virtual_wall)() = nullptr;

time_t stepped_wall()
{
	return virtual_wall() + wall_step;
}

struct Blocks : ::testing::Test {
	std::string dir, path;

	void SetUp() override
	{
		fresh_server();
		char tmpl[] = "/tmp/orvela_blocks.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/blocks";
		setenv("STATE_DIRECTORY", dir.c_str(), 1);
		wall_step = 0;
		virtual_wall = wall_source;
		wall_source = stepped_wall;
	}
	void TearDown() override
	{
		wall_source = virtual_wall;
		unsetenv("STATE_DIRECTORY");
		fs::remove_all(dir);
		close_server();
	}

	static json ask(const std::string &line)
	{
		bool watch;
		return json::parse(control_request(line.data(), int(line.size()), false, "root", &watch));
	}
	static bool blocked(const char *ip, const char *call = "NOCALL")
	{
		ip_address a = station_address(ip);
		return is_blocked(&a, call);
	}
	std::string file_text() const
	{
		std::ifstream in(path);
		return std::string((std::istreambuf_iterator<char>(in)), {});
	}
	// The file as the server would find it at its next start.
	void restart_with(const std::string &text)
	{
		reset_blocks();
		std::ofstream(path) << text;
		restore_blocks();
		status_reply_forget();
	}
};

// Every kind of block found through the index, and only where it
// matches: callsigns in any case and with their padding, networks of
// either family nested in one another, an ended block that is not
// taken out yet.
TEST(BlockMatching, BlockMatchesItsFamilyAndPrefixOnly)
{
	const struct {
		const char *who, *ip;
		bool matches;
	} cases[] = {
		{"2001:db8:1::/48", "2001:db8:1:ffff::5", true},
		{"2001:db8:1::/48", "2001:db8:2::5", false},
		{"2001:db8:1::/48", "198.51.100.7", false},
		{"198.51.100.0/24", "198.51.100.255", true},
		{"198.51.100.0/24", "198.51.101.0", false},
		{"198.51.100.0/24", "2001:db8::1", false},
		{"0.0.0.0/0", "203.0.113.9", true},
		{"DL1ABC", "2001:db8::1", true},
	};
	for (const auto &c : cases) {
		a_block b;
		ASSERT_TRUE(parse_block_who(c.who, &b));
		ip_address a = station_address(c.ip);
		EXPECT_EQ(block_matches(&b, &a, "DL1ABC"), c.matches) << c.who << " " << c.ip;
	}
	a_block v4, v6, v4_other;
	ASSERT_TRUE(parse_block_who("198.51.100.0/24", &v4));
	ASSERT_TRUE(parse_block_who("::/24", &v6));
	ASSERT_TRUE(parse_block_who("198.51.100.9/24", &v4_other));
	EXPECT_FALSE(same_block(&v4, &v6));
	EXPECT_TRUE(same_block(&v4, &v4_other));	// the same network, written otherwise
}

TEST_F(Blocks, IndexFindsWhatMatchesAndNothingElse)
{
	for (const char *who : {"dl1abc", "K1A", "198.51.100.0/24", "198.51.100.128/25", "203.0.113.9",
				"2001:db8:1::/48", "2001:db8:1:2::/64", "2001:db8::7"})
		ASSERT_EQ(ask(std::string("block ") + who)["ok"], true) << who;
	ASSERT_EQ(ask("block 10.0.0.0/8 1")["ok"], true);
	const struct {
		const char *ip, *call;
		bool blocked;
	} cases[] = {
		{"192.0.2.1", "DL1ABC", true},	     {"192.0.2.1", "dL1aBc", true},
		{"192.0.2.1", "K1A   ", true},	     {"192.0.2.1", "K1A", true},
		{"192.0.2.1", "K1AB", false},	     {"192.0.2.1", "DL1AB", false},
		{"198.51.100.255", "NOCALL", true},  {"198.51.100.5", "NOCALL", true},
		{"198.51.101.0", "NOCALL", false},   {"203.0.113.9", "NOCALL", true},
		{"203.0.113.8", "NOCALL", false},    {"2001:db8:1:ffff::1", "NOCALL", true},
		{"2001:db8:1:2::1", "NOCALL", true}, {"2001:db8:2::1", "NOCALL", false},
		{"2001:db8::7", "NOCALL", true},     {"2001:db8::8", "NOCALL", false},
		{"10.1.2.3", "NOCALL", true},	     {"::ffff:198.51.100.1", "NOCALL", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(blocked(c.ip, c.call), c.blocked) << c.ip << " " << c.call;
	// The minute passes: no longer in force, though still listed until
	// the next pass; the outer /24 holds where the inner /25 is lifted.
	advance_clock(60);
	EXPECT_FALSE(blocked("10.1.2.3"));
	ASSERT_EQ(ask("unblock 198.51.100.128/25")["ok"], true);
	EXPECT_TRUE(blocked("198.51.100.200"));
	ASSERT_EQ(ask("unblock 198.51.100.0/24")["ok"], true);
	EXPECT_FALSE(blocked("198.51.100.200"));
	ASSERT_EQ(ask("block 0.0.0.0/0")["ok"], true);
	EXPECT_TRUE(blocked("192.0.2.99"));
	EXPECT_FALSE(blocked("2001:db8:9::1"));
}

// Many changes in one go cost the loop no write at all: the file
// follows a tick later, whole, in two iterations (the text with its
// fsync, then the rename), and a second file due at the same time waits
// for the next iteration.
TEST_F(Blocks, FileWrittenOffThePacketPath)
{
	add_link("127.0.0.5", "KVZ002");
	for (int i = 0; i < 25; i++)
		ASSERT_EQ(ask("block DL" + std::to_string(i) + "AB")["ok"], true);
	make_link("KVZ002", 'B', "127.0.0.5", 'C');
	EXPECT_FALSE(fs::exists(path)) << "written in the command";
	EXPECT_FALSE(fs::exists(path + ".new")) << "written in the command";
	state_files_tick();
	EXPECT_TRUE(fs::exists(path + ".new"));
	EXPECT_FALSE(fs::exists(dir + "/link.new")) << "two fsyncs in one iteration";
	state_files_tick();
	std::string text = file_text();
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
	EXPECT_EQ(text.substr(0, 11), "DL0AB 0 at=");
	state_files_tick();
	EXPECT_TRUE(fs::exists(dir + "/link.new"));
	state_files_tick();
	EXPECT_TRUE(fs::exists(dir + "/link"));

	// Within the second of the last write nothing is written; after it
	// the newest list, and a stop writes what is due at once.
	ASSERT_EQ(ask("unblock DL0AB")["ok"], true);
	state_files_tick();
	EXPECT_FALSE(fs::exists(path + ".new"));
	advance_clock(1);
	state_files_tick();
	state_files_tick();
	EXPECT_EQ(file_text().substr(0, 11), "DL1AB 0 at=");
	ASSERT_EQ(ask("unblock DL1AB")["ok"], true);
	state_files_flush();
	EXPECT_EQ(file_text().substr(0, 11), "DL2AB 0 at=");
}

// A timed block runs on the monotonic clock: a step of the wall clock,
// forward or back, neither ends it nor stretches it past its hour (nor
// past the week). The end shown and kept follows the wall clock.
TEST_F(Blocks, TimedBlockRunsOnTheMonotonicClock)
{
	for (time_t step : {time_t(62 * 60), time_t(-24 * 3600)}) {
		wall_step = 0;
		const time_t made = wall_now();
		ASSERT_EQ(ask("block DL9BAD 60")["ok"], true);
		time_t until = blocks[0].until;
		wall_step = step;
		advance_clock(30 * 60);
		expire_blocks();
		EXPECT_TRUE(blocked("192.0.2.1", "DL9BAD")) << step;
		EXPECT_EQ(blocks[0].until, until + step) << step;
		state_files_flush();
		EXPECT_EQ(file_text(), "DL9BAD " + std::to_string(until + step) + " at=" +
					       std::to_string(made) + " by=root\n")
			<< step;
		advance_clock(30 * 60);
		EXPECT_FALSE(blocked("192.0.2.1", "DL9BAD")) << step;
		expire_blocks();
		EXPECT_TRUE(blocks.empty()) << step;
	}
}

// The file is read with the command's rules: one block per callsign or
// network (the last line wins, as the last command would), the end at
// most a week from the time it is read, and never an end that shows as
// anything but a time or null.
TEST_F(Blocks, FileReadWithTheCommandsRules)
{
	const time_t now = wall_now(), week = 7 * 24 * 3600;
	const struct {
		std::string end;
		time_t until;
	} ends[] = {
		{"0", 0},
		{std::to_string(now + 600), now + 600},
		{std::to_string(now + week), now + week},
		{std::to_string(now + 10 * 365 * 24 * 3600L), now + week},
		{"253402300800", now + week},	       // the year 10000
		{"9223372036854775807", now + week},  // the largest time
		{"9999999999999999999", now + week},  // past it
	};
	for (const auto &e : ends) {
		restart_with("DL9BAD " + e.end + "\n");
		ASSERT_EQ(blocks.size(), 1u) << e.end;
		EXPECT_EQ(blocks[0].until, e.until) << e.end;
		json shown = ask("status")["status"]["blocks"][0]["until"];
		EXPECT_TRUE(shown.is_null() || shown.get<std::string>().size() == 20) << e.end;
		// Capped in the file as well, at once.
		EXPECT_EQ(file_text(), "DL9BAD " + std::to_string(e.until) + "\n") << e.end;
	}

	restart_with("dl9bad 0\nDL9BAD " + std::to_string(now + 600) + "\n198.51.100.7/24 0\n" +
		     "198.51.100.0/24 0\n");
	ASSERT_EQ(blocks.size(), 2u);
	EXPECT_EQ(blocks[0].until, now + 600);
	EXPECT_STREQ(blocks[1].who, "198.51.100.0/24");
	EXPECT_EQ(file_text(), "DL9BAD " + std::to_string(now + 600) + "\n198.51.100.0/24 0\n");
	EXPECT_EQ(ask("unblock DL9BAD")["ok"], true);
	EXPECT_FALSE(blocked("192.0.2.1", "DL9BAD"));
}

// A block carries who made it, when and why: in the reply, the status,
// the log and the file, and again after a restart; the reason is the
// rest of the line, its inner spaces kept. A file of an older server,
// without them, still reads, and a line with them out of their form is
// left out.
TEST_F(Blocks, WhoWhenAndWhyKeptAcrossARestart)
{
	const time_t now = wall_now();
	const std::string at = "at=" + std::to_string(now);
	log_clear();
	json timed = ask("block dl9bad 60 keys up  on the hour, reason=none ");
	ASSERT_EQ(timed["ok"], true) << timed.dump();
	const std::string until = std::to_string(blocks[0].until);
	EXPECT_EQ(log_lines().at(0), "Block on DL9BAD until " + timed["block"]["until"].get<std::string>() +
					     ", asked by root, reason: keys up  on the hour, reason=none\n");
	bool watch;
	const std::string line = "block 198.51.100.0/24 spam";
	EXPECT_EQ(json::parse(control_request(line.data(), int(line.size()), false, "uid 1001", &watch))["ok"],
		  true);
	ASSERT_EQ(ask("block K1A")["ok"], true);
	state_files_flush();
	const std::string text = file_text();
	EXPECT_EQ(text, "DL9BAD " + until + " " + at + " by=root reason=keys up  on the hour, reason=none\n" +
				"198.51.100.0/24 0 " + at + " by=uid 1001 reason=spam\n" +
				"K1A 0 " + at + " by=root\n");
	const json before = ask("status")["status"]["blocks"];
	EXPECT_EQ(before[0]["by"], "root");
	EXPECT_EQ(before[0]["at"].get<std::string>().size(), 20u);
	EXPECT_EQ(before[0]["reason"], "keys up  on the hour, reason=none");
	EXPECT_EQ(before[2]["reason"], nullptr);
	restart_with(text);
	EXPECT_EQ(ask("status")["status"]["blocks"], before);

	// Older lines beside newer ones; fields out of their form or order.
	restart_with("DL1ABC 0\nDL2ABC 0 " + at + "\nDL3ABC 0 by=root\nDL4ABC 0 reason=a b\n" +
		     "DL5ABC 0 by=\nDL6ABC 0 at=x\nDL7ABC 0 junk\nDL8ABC 0 by=root " + at + "\n" +
		     "DL9ABC 0 reason=\n");
	const json read = ask("status")["status"]["blocks"];
	ASSERT_EQ(read.size(), 4u) << read.dump();
	EXPECT_EQ(read[0], (json{{"who", "DL1ABC"}, {"until", nullptr}, {"at", nullptr},
				 {"by", nullptr}, {"reason", nullptr}}));
	EXPECT_EQ(read[1]["at"], before[0]["at"]);
	EXPECT_EQ(read[2]["by"], "root");
	EXPECT_EQ(read[3]["reason"], "a b");

	// The reason's bound; a word after WHO that begins with a digit is
	// MINUTES, not the reason.
	EXPECT_EQ(ask("block DL1ABC " + std::string(MAX_BLOCK_REASON, 'x'))["ok"], true);
	EXPECT_EQ(ask("block DL1ABC " + std::string(MAX_BLOCK_REASON + 1, 'x'))["error"], reason_text());
	EXPECT_EQ(ask("block DL1ABC 30m")["error"], minutes_text());
}

// A change the file cannot keep holds until the server stops, and the
// reply says so and why; one it can keep says nothing of the kind.
TEST_F(Blocks, ReplySaysWhenTheFileCannotKeepIt)
{
	const struct {
		const char *place;
		void (*spoil)(const std::string &path);
		const char *why;
	} cases[] = {
		{"blocks a directory", [](const std::string &p) { fs::create_directory(p); },
		 "Is a directory"},
		{"blocks.new a symbolic link",
		 [](const std::string &p) { fs::create_symlink("/nonexistent", p + ".new"); },
		 "Too many levels of symbolic links"},
		{"the directory gone", [](const std::string &p) { fs::remove_all(fs::path(p).parent_path()); },
		 "No such file or directory"},
	};
	for (const auto &c : cases) {
		fs::create_directories(dir);
		json ok = ask("block DL1ABC 60");
		EXPECT_EQ(ok["ok"], true) << c.place;
		EXPECT_FALSE(ok.contains("not_saved")) << c.place;
		c.spoil(path);
		json held = ask("block DL9BAD");
		EXPECT_EQ(held["ok"], true) << c.place;
		EXPECT_EQ(held["not_saved"], "held until the server stops: " + path +
						     " cannot be written (" + c.why + ")")
			<< c.place;
		EXPECT_TRUE(blocked("192.0.2.1", "DL9BAD")) << c.place;
		json lifted = ask("unblock DL1ABC");
		EXPECT_EQ(lifted["not_saved"], "lifted until the server stops: " + path +
						       " cannot be written (" + c.why + ")")
			<< c.place;
		fs::remove_all(dir);
		reset_blocks();
	}
	// Read-only to the server's user: as another user, since root
	// passes every permission test.
	fs::create_directories(dir);
	ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
	const uid_t nobody = 65534;
	bool root = geteuid() == 0;
	if (root) {
		ASSERT_EQ(seteuid(nobody), 0);
	}
	json held = ask("block DL9BAD");
	if (root) {
		ASSERT_EQ(seteuid(0), 0);
	}
	chmod(dir.c_str(), 0755);
	EXPECT_EQ(held["not_saved"], "held until the server stops: " + path +
					     " cannot be written (Permission denied)");
}

} // namespace
