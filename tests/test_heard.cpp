// SPDX-License-Identifier: GPL-3.0-or-later
// The memory of who was heard: streams and callsigns recorded where the
// streams path starts and ends a stream, the bound on callsigns, the
// file written and read again as at a restart, and files of any other
// form set aside without a word more than one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "base/wallclock.h"
#include "registry/state_file.h"
#include "relay/heard.h"
#include "relay/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A header of the fields alone, each at its offset.
const header_offsets AT = {0, 2, 10, 18, 26, 34};

stream_ref start(const char *my, const char *call = nullptr, const char *ip = nullptr,
		 int id = 1)
{
	unsigned char hdr[38];
	memset(hdr, ' ', sizeof hdr);
	hdr[0] = (unsigned char)id;
	hdr[1] = (unsigned char)(id >> 8);
	memcpy(hdr + 2, "DB0ABC B", 8);
	memcpy(hdr + 10, "DB0ABC G", 8);
	memcpy(hdr + 18, "CQCQCQ  ", 8);
	memcpy(hdr + 26, my, strlen(my));
	return stream_start(hdr, AT, call, ip);
}

void end(const stream_ref &r, uint32_t frames)
{
	followed(r)->frames = frames;
	stream_end(followed(r), "end_flag");
}

std::string trimmed(const char *field)
{
	std::string s = field;
	return s.substr(0, s.find_last_not_of(' ') + 1);
}

// The streams remembered, newest first, as "MY from frames".
std::vector<std::string> streams()
{
	std::vector<std::string> out;
	for (int i = 0; i < remembered.count; i++) {
		const heard_record *r = heard_stream_at(i);
		out.push_back(trimmed(r->my) + " " + (r->from.local ? "local" : r->from.ip) + " " +
			      std::to_string(r->frames));
	}
	return out;
}

std::vector<std::string> calls()
{
	std::vector<std::string> out;
	for (const heard_callsign &c : remembered.calls)
		out.push_back(trimmed(c.my) + " " + (c.from.local ? "local" : trimmed(c.from.call)));
	return out;
}

struct Heard : ::testing::Test {
	std::string dir, path;

	void SetUp() override
	{
		reset_server_state();
		log_capture();
		char tmpl[] = "/tmp/orvela_heard.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/heard";
		setenv("STATE_DIRECTORY", dir.c_str(), 1);
	}
	void TearDown() override
	{
		unsetenv("STATE_DIRECTORY");
		fs::remove_all(dir);
	}
	// A new start of the server: everything in memory gone, the file
	// read.
	void restart()
	{
		state_files_flush();
		reset_streams();
		reset_heard();
		log_clear();
		restore_heard();
	}
};

// What a restart keeps: both lists in their order, the frames counted,
// a stream on the air when the file was written ended then, and the
// place of each callsign.
TEST_F(Heard, BothListsSurviveARestartInOrder)
{
	end(start("DL1ABC"), 120);
	advance_clock(5);
	end(start("DL2XY", "DB0XYZ", "198.18.0.2", 2), 40);
	advance_clock(5);
	end(start("dl1abc  ", "DB0XYZ", "2001:db8::2", 3), 7);
	advance_clock(5);
	stream_ref running = start("DF3QQ");
	followed(running)->frames = 9;
	time_t written = wall_now();

	restart();
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(streams(), (std::vector<std::string>{"DF3QQ local 9", "dl1abc 2001:db8::2 7",
							"DL2XY 198.18.0.2 40", "DL1ABC local 120"}));
	EXPECT_EQ(heard_stream_at(0)->end, written);
	// The same callsign in another case is the same callsign.
	EXPECT_EQ(calls(), (std::vector<std::string>{"DF3QQ local", "DL1ABC DB0XYZ",
						      "DL2XY DB0XYZ"}));
	ASSERT_NE(heard_call("Dl1aBc"), nullptr);
	EXPECT_STREQ(heard_call("DL1ABC")->from.ip, "2001:db8::2");

	// And what comes after the restart goes on in front of it.
	end(start("DL2XY"), 1);
	EXPECT_EQ(streams().front(), "DL2XY local 1");
	EXPECT_EQ(calls().front(), "DL2XY local");
	EXPECT_EQ(remembered.calls.size(), 3u);
}

// The bounds: the last HEARD_STREAMS streams, at most HEARD_CALLS
// callsigns with the one heard longest ago forgotten first, a callsign
// heard again counting as new.
TEST_F(Heard, OldestForgottenFirst)
{
	char my[9];
	for (int i = 0; i < HEARD_CALLS; i++) {
		snprintf(my, sizeof my, "DL%04d", i);
		end(start(my), 1);
	}
	end(start("DL0000"), 1);
	end(start("DL9999"), 1);
	EXPECT_EQ(int(remembered.calls.size()), HEARD_CALLS);
	EXPECT_EQ(remembered.by_call.size(), remembered.calls.size());
	EXPECT_NE(heard_call("DL0000"), nullptr);
	EXPECT_EQ(heard_call("DL0001"), nullptr);
	EXPECT_NE(heard_call("DL0002"), nullptr);
	EXPECT_EQ(remembered.count, HEARD_STREAMS);
	EXPECT_EQ(streams().front(), "DL9999 local 1");
	EXPECT_EQ(streams().back(), "DL0902 local 1");

	// Full lists are a file of the largest size, and read whole.
	restart();
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(int(remembered.calls.size()), HEARD_CALLS);
	EXPECT_EQ(remembered.count, HEARD_STREAMS);
	EXPECT_EQ(heard_call("DL0001"), nullptr);
	EXPECT_EQ(streams().back(), "DL0902 local 1");
}

std::string repeated(const std::string &line, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += line;
	return out;
}

const std::string HEAD = "orvela_srv heard 1\n";
const std::string STREAM =
	"stream 1798871400 1798871412 583 198.18.0.2 |DB0XYZ|DL1ABC  |    |CQCQCQ  |DB0ABC B|DB0ABC G|\n";
const std::string CALL = "call 1798871412 198.18.0.2 |DB0XYZ|DL1ABC  |\n";

// Every file that is not one the server wrote whole is set aside under
// another name, with one line, and the server starts with nothing
// heard; the next write makes a good file again.
TEST_F(Heard, DamagedOrForeignFileSetAside)
{
	struct {
		const char *name;
		std::string text;
		const char *why;
	} cases[] = {
		{"empty", "", "truncated"},
		{"cut in the first line", "orvela_srv he", "truncated"},
		{"cut in a line", HEAD + STREAM.substr(0, 40), "truncated"},
		{"cut between lines", HEAD + STREAM + CALL, "truncated"},
		{"another program's", "[heard]\nDL1ABC=1798871412\n", "not a heard file"},
		{"another version", "orvela_srv heard 2\nend\n", "not a heard file"},
		{"binary", HEAD + std::string("\0\x01\xff\n", 4) + "end\n", "not a heard file"},
		{"too many streams", HEAD + repeated(STREAM, HEARD_STREAMS + 1) + "end\n", "oversized"},
		{"too many callsigns", HEAD + repeated(CALL, HEARD_CALLS + 1) + "end\n", "oversized"},
		{"too many bytes", HEAD + std::string(1 << 20, 'x') + "\nend\n", "oversized"},
		{"a line too long", HEAD + "call 1 " + std::string(300, 'x') + " |      |DL1ABC  |\nend\n",
		 "a line too long"},
		{"a field a byte short", HEAD + "call 1 local |     |DL1ABC  |\nend\n",
		 "a line out of its form"},
		{"no bars", HEAD + "call 1 local DL1ABC\nend\n", "a line out of its form"},
		{"a time past any", HEAD + "call 99999999999999999999 local |      |DL1ABC  |\nend\n",
		 "a line out of its form"},
		{"frames past 32 bits", HEAD +
		 "stream 1 2 4294967296 local |      |DL1ABC  |    |CQCQCQ  |DB0ABC B|DB0ABC G|\nend\n",
		 "a line out of its form"},
		{"two spaces", HEAD + "call  1 local |      |DL1ABC  |\nend\n", "a line out of its form"},
		{"an unknown record", HEAD + STREAM + "talker 1 local\nend\n", "a line out of its form"},
		{"something after the end", HEAD + "end\n" + CALL + "end\nx\n", "truncated"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset_heard();
		end(start("DL7OLD"), 1);
		fs::remove(path + ".bad");
		std::ofstream(path, std::ios::binary) << c.text;
		log_clear();
		reset_heard();
		restore_heard();
		EXPECT_EQ(log_lines(), std::vector<std::string>{"State file " + path + " set aside as " +
								path + ".bad: " + c.why + "\n"});
		EXPECT_FALSE(fs::exists(path));
		EXPECT_TRUE(fs::exists(path + ".bad"));
		EXPECT_EQ(remembered.count, 0);
		EXPECT_TRUE(remembered.calls.empty());
	}
	end(start("DL1NEW"), 3);
	restart();
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(streams(), std::vector<std::string>{"DL1NEW local 3"});
}

// The good forms beside the bad ones: the file as written in the
// module's own description, and one with nothing heard.
TEST_F(Heard, GoodFilesRead)
{
	EXPECT_EQ(read_heard(HEAD.data(), 0), std::string("truncated"));
	std::string none = HEAD + "end\n";
	EXPECT_EQ(read_heard(none.data(), none.size()), nullptr);
	std::string text = HEAD + STREAM +
			   "stream 1798871300 1798871310 480 local |      |DL2XY   |    |CQCQCQ  |DB0ABC B|DB0ABC G|\n" +
			   CALL + "call 1798871310 local |      |DL2XY   |\nend\n";
	ASSERT_EQ(read_heard(text.data(), text.size()), nullptr);
	EXPECT_EQ(streams(), (std::vector<std::string>{"DL1ABC 198.18.0.2 583", "DL2XY local 480"}));
	EXPECT_EQ(calls(), (std::vector<std::string>{"DL1ABC DB0XYZ", "DL2XY local"}));
	EXPECT_EQ(heard_file_text(), text);
}

} // namespace
