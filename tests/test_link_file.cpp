// SPDX-License-Identifier: GPL-3.0-or-later
// The link file, which keeps the link across a restart: written off the
// packet path as the link changes, and read again at start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "registry/link.h"
#include "registry/link_file.h"
#include "registry/state_file.h"
#include "reload_fixture.h"

namespace fs = std::filesystem;

namespace {

// The reload's set-up: its configuration links KVZ002 at the reflector.
struct LinkFile : Reload {};

// The link file: brought to the link state off the packet path, at most
// once a second and one fsync per iteration, the newest state; nothing at
// all without a state directory.
TEST_F(LinkFile, LinkFileFollowsTheLink)
{
	std::string file = dir + "/link";
	link_from_c();
	state_files_tick();
	EXPECT_FALSE(fs::exists(file));
	drop_link();

	setenv("STATE_DIRECTORY", dir.c_str(), 1);
	link_from_c();
	EXPECT_FALSE(fs::exists(file)) << "written on the packet path";
	state_files_tick();
	EXPECT_FALSE(fs::exists(file)) << "renamed in the iteration of its fsync";
	EXPECT_TRUE(fs::exists(file + ".new"));
	state_files_tick();
	EXPECT_EQ(read_text(file), "KVZ002 B 127.0.0.5 C\n");
	EXPECT_FALSE(fs::exists(file + ".new"));

	// Flapping within the second: nothing written until it has passed,
	// then only the newest state.
	const char *verbs[] = {"KVZ002BU", "KVZ002AL", "KVZ002AU", "KVZ002BL", "KVZ002BU"};
	for (const char *ur : verbs) {
		capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", ur)));
		state_files_tick();
		advance_clock(0, 150000);
	}
	EXPECT_EQ(the_link.to_ip[0], '\0');
	EXPECT_EQ(read_text(file), "KVZ002 B 127.0.0.5 C\n");
	advance_clock(0, 300000);
	state_files_tick();
	EXPECT_FALSE(fs::exists(file));

	// A stop writes what is due at once.
	link_from_c();
	state_files_flush();
	EXPECT_EQ(read_text(file), "KVZ002 B 127.0.0.5 C\n");
}

// A link file that cannot be removed (its directory read-only to the
// server's user) is emptied, and an empty file restores no link.
TEST_F(LinkFile, UnremovableLinkFileHoldsNoLink)
{
	setenv("STATE_DIRECTORY", dir.c_str(), 1);
	std::string file = dir + "/link";
	link_from_c();
	state_files_flush();
	// Root passes every permission test: the writes are made as
	// another user, who owns the directory and the file.
	const uid_t nobody = 65534;
	bool root = geteuid() == 0;
	if (root) {
		ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
		ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
	}
	ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
	capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BU")));
	log_clear();
	if (root) {
		ASSERT_EQ(seteuid(nobody), 0);
	}
	state_files_flush();
	if (root) {
		ASSERT_EQ(seteuid(0), 0);
	}
	chmod(dir.c_str(), 0755);
	EXPECT_EQ(log_lines(), std::vector<std::string>{"State file " + file +
							" not removed, errno=13; emptied instead\n"});
	EXPECT_EQ(read_text(file), "");

	clear_link_state();
	log_clear();
	restore_link();
	EXPECT_EQ(the_link.to_ip[0], '\0');
	EXPECT_TRUE(log_lines().empty());
}

// A state directory that is gone, or a directory where the link file
// should be: the link is made and dropped all the same, and the log says
// why the file was not written or not removed.
TEST_F(LinkFile, LinkFileThatCannotBeWrittenOrRemoved)
{
	std::string gone = dir + "/gone";
	setenv("STATE_DIRECTORY", gone.c_str(), 1);
	link_from_c();
	state_files_flush();
	// The stream that made the link has its own file, no more written.
	std::vector<std::string> lines = log_lines();
	EXPECT_NE(std::find(lines.begin(), lines.end(),
			    "State file " + gone + "/link not written, errno=2\n"),
		  lines.end());
	drop_link();
	state_files_flush();
	EXPECT_FALSE(fs::exists(gone));

	// A directory in the file's place, with something in it, takes
	// neither the rename nor the removal.
	std::string file = dir + "/link";
	fs::create_directories(file + "/inside");
	setenv("STATE_DIRECTORY", dir.c_str(), 1);
	log_clear();
	link_from_c();
	state_files_flush();
	EXPECT_EQ(log_lines().back(), "State file " + file + " not written, errno=21\n");
	EXPECT_FALSE(fs::exists(file + ".new"));
	log_clear();
	drop_link();
	state_files_flush();
	EXPECT_EQ(the_link.to_ip[0], '\0');
	EXPECT_EQ(log_lines().back(), "State file " + file + " not removed, errno=21\n");
	EXPECT_TRUE(fs::is_directory(file + "/inside"));
}

// At start: a remembered link the table still holds is made again as a
// link command makes it; anything else is forgotten or ignored with one
// line, and the start goes on unlinked.
TEST_F(LinkFile, RememberedLinkAtStart)
{
	setenv("STATE_DIRECTORY", dir.c_str(), 1);
	std::string file = dir + "/link";
	std::string ignored = "State file " + file + " ignored: ";
	struct {
		const char *name;
		std::string content;
		std::vector<std::string> lines;
		bool linked;
		bool file_stays;
	} cases[] = {
		{"remembered", "KVZ002 B 127.0.0.5 C\n",
		 {"Restoring link to KVZ002B 127.0.0.5 remembered in " + file + "\n",
		  "sending link command to KVZ002B 127.0.0.5\n", "trying to link from KVZ001C\n"},
		 true, true},
		{"another name now", "KVZ004 B 127.0.0.5 C\n",
		 {"Forgetting link to KVZ004B 127.0.0.5 remembered in " + file + ": not in the link table\n"},
		 false, false},
		{"not in the table", "KVZ002 A 127.0.0.77 B\n",
		 {"Forgetting link to KVZ002A 127.0.0.77 remembered in " + file + ": not in the link table\n"},
		 false, false},
		{"emptied", "", {}, false, true},
		{"cut short", "KVZ002 B 127.0.", {ignored + "truncated\n"}, false, true},
		{"words", "hello world\n", {ignored + "not a link record\n"}, false, true},
		{"binary", std::string("\x01\xff\0KVZ", 6), {ignored + "not a link record\n"}, false, true},
		{"module D", "KVZ002 D 127.0.0.5 C\n", {ignored + "not a link record\n"}, false, true},
		{"not a reflector's name", "DB0ABC B 127.0.0.5 C\n", {ignored + "not a link record\n"},
		 false, true},
		{"two spaces", "KVZ002  B 127.0.0.5 C\n", {ignored + "not a link record\n"}, false, true},
		{"fifth field", "KVZ002 B 127.0.0.5 C X\n", {ignored + "not a link record\n"}, false, true},
		{"leading zero", "KVZ002 B 127.0.0.05 C\n", {ignored + "not a link record\n"}, false, true},
		{"two lines", "KVZ002 B 127.0.0.5 C\nKVZ002 B 127.0.0.5 C\n",
		 {ignored + "not a link record\n"}, false, true},
		{"long", std::string(200, 'K') + "\n", {ignored + "not a link record\n"}, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		clear_link_state();
		std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
		drain(reflector, 0);
		log_clear();
		restore_link();
		EXPECT_EQ(log_lines(), c.lines);
		EXPECT_EQ(linked(), c.linked);
		EXPECT_EQ(drain(reflector).size(), c.linked ? 5u : 0u);
		EXPECT_EQ(fs::exists(file), c.file_stays);
	}

	// A file that cannot be read; and none at all, which says nothing.
	fs::remove(file);
	fs::create_directory(file);
	clear_link_state();
	log_clear();
	restore_link();
	EXPECT_EQ(log_lines(), std::vector<std::string>{ignored + "unreadable\n"});
	fs::remove(file);
	log_clear();
	restore_link();
	EXPECT_TRUE(log_lines().empty());
	EXPECT_EQ(the_link.to_ip[0], '\0');
}

} // namespace
