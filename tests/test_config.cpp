// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration reader, driven by the cases in tests/config/: each
// NAME.cfg is read and its log must match NAME.out line for line. A few
// direct tests below check settings that the log does not show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "localhost.h"
#include "test_support.h"

namespace fs = std::filesystem;

static const std::string case_dir = TEST_DATA_DIR "/config";

static std::string case_path(const std::string &name, const char *ext)
{
	return case_dir + "/" + name + ext;
}

// Every case in the folder, by name, in a stable order.
static std::vector<std::string> case_names()
{
	std::vector<std::string> names;
	std::error_code error;
	for (const auto &entry : fs::directory_iterator(case_dir, error))
		if (entry.path().extension() == ".cfg")
			names.push_back(entry.path().stem().string());
	std::sort(names.begin(), names.end());
	return names;
}

static std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// A fresh log and fresh settings, then one read of the case's file.
static int read_case(const std::string &name, config_findings *found = nullptr)
{
	log_capture();
	reset_config();
	std::string path = case_path(name, ".cfg");
	return read_config(path.c_str(), &running_config, nullptr, found);
}

class ConfigCase : public testing::TestWithParam<std::string> {};

TEST_P(ConfigCase, LogMatches)
{
	const std::string &name = GetParam();
	std::string out_path = case_path(name, ".out");
	ASSERT_TRUE(fs::exists(out_path)) << name << ".out is missing";

	std::string expected = file_text(out_path);
	std::string cfg = case_path(name, ".cfg");
	if (file_text(cfg).find("localhost") != std::string::npos && !localhost_resolves())
		GTEST_SKIP() << LOCALHOST_SKIP;
	for (size_t at; (at = expected.find("@CFG@")) != std::string::npos;)
		expected.replace(at, 5, cfg);

	config_findings found;
	int result = read_case(name, &found);
	std::string actual;
	for (const std::string &line : log_lines())
		actual += line;
	actual += "result=" + std::to_string(result) + "\n";

	EXPECT_EQ(expected, actual) << "case " << name;

	// A refused file has its reasons, as the server logs them after
	// "Configuration file ... invalid", in NAME.reasons; a valid one has
	// none.
	std::string reasons_path = case_path(name, ".reasons");
	log_capture();
	log_config_reasons(found);
	std::string reasons;
	for (const std::string &line : log_lines())
		reasons += line;
	if (result == 0) {
		EXPECT_EQ("", reasons) << "case " << name;
		EXPECT_FALSE(fs::exists(reasons_path)) << name << " is valid and has a .reasons";
	} else {
		ASSERT_TRUE(fs::exists(reasons_path)) << name << ".reasons is missing";
		EXPECT_EQ(file_text(reasons_path), reasons) << "case " << name;
	}
}

INSTANTIATE_TEST_SUITE_P(ConfigFiles, ConfigCase, testing::ValuesIn(case_names()),
			 [](const testing::TestParamInfo<std::string> &info) {
				 return info.param;
			 });

TEST(ConfigFiles, EveryOutHasItsCfg)
{
	for (const auto &entry : fs::directory_iterator(case_dir))
		if (entry.path().extension() == ".out" || entry.path().extension() == ".reasons") {
			fs::path cfg = entry.path();
			cfg.replace_extension(".cfg");
			EXPECT_TRUE(fs::exists(cfg)) << entry.path() << " has no .cfg";
		}
}

TEST(ConfigRead, MissingFileIsRefusedWithOneLine)
{
	log_capture();
	reset_config();
	const char *path = TEST_DATA_DIR "/config/no_such_case.cfg";
	EXPECT_EQ(1, read_config(path));
	EXPECT_EQ(std::vector<std::string>{"Failed to open file " + std::string(path) + "\n"},
		  log_lines());
}

// A refused value blanks the callsign although an earlier line had set it.
TEST(ConfigRead, CallsignsArePaddedAndBlankedWhenRefused)
{
	ASSERT_EQ(0, read_case("callsigns"));
	EXPECT_EQ(0, memcmp(OWNER, "      ", 7));
	EXPECT_EQ(0, memcmp(LOCAL_USER, "TEST5 ", 7));
}

TEST(ConfigRead, AllowIsTrueOnlyForUpperCaseY)
{
	struct {
		const char *name;
		bool allow;
	} cases[] = {
		{"allow_upper", true},	// after an earlier ALLOW=N
		{"allow_lower", false},
		{"allow_empty", false},
	};
	for (const auto &c : cases) {
		read_case(c.name);
		EXPECT_EQ(c.allow, ALLOW) << c.name;
	}
}

// Refused or unresolvable values leave what an earlier line stored.
TEST(ConfigRead, RefusedValuesKeepTheEarlierSetting)
{
	read_case("texts");
	EXPECT_STREQ("abcdefghijklmnop", LISTEN_IF);
	EXPECT_STREQ("192.168.100.200", LISTEN_IP);

	read_case("cut_at_space");
	EXPECT_STREQ("eth\t1", LISTEN_IF);
}

// The earlier GW_IP is a host name, "localhost", which must resolve.
TEST(ConfigRead, UnresolvableGatewayKeepsTheEarlierOne)
{
	if (!localhost_resolves())
		GTEST_SKIP() << LOCALHOST_SKIP;
	ASSERT_EQ(0, read_case("gw_ip"));
	EXPECT_STREQ("127.0.0.1", GW_IP);
}

TEST(ConfigRead, UnsetKeyKeepsItsDefault)
{
	ASSERT_EQ(0, read_case("example_no_max_users_gw_port_twice"));
	EXPECT_EQ(20, MAX_USERS);
	EXPECT_EQ(40001, GW_PORT);
	EXPECT_FALSE(ALLOW);
	EXPECT_EQ(0, TALK_LIMIT);	// no limit
}

// A refused talk limit leaves none, whatever an earlier line gave, and
// the file as valid as before.
TEST(ConfigRead, RefusedTalkLimitIsNoLimit)
{
	config_findings found;
	ASSERT_EQ(0, read_case("talk_limit", &found));
	EXPECT_EQ(0, TALK_LIMIT);
	EXPECT_TRUE(config_reasons(found).empty());
}

// The tables answer the look-ups that admission and linking make.
TEST(ConfigRead, TablesAnswerLookups)
{
	ASSERT_EQ(0, read_case("example"));

	memcpy(call_test, "TEST3 ", 7);
	EXPECT_NE(nullptr, tfind(call_test, &allowed_blocked, compare_call));
	memcpy(call_test, "TEST4 ", 7);
	EXPECT_EQ(nullptr, tfind(call_test, &allowed_blocked, compare_call));

	memset(&a_link_test, 0, sizeof a_link_test);
	strcpy(a_link_test.ip, "203.0.113.9");
	void *node = tfind(&a_link_test, &links, compare_link_ip);
	ASSERT_NE(nullptr, node);
	EXPECT_STREQ("KVZ003", (*(a_link **)node)->call);

	ASSERT_EQ(0, read_case("example_link_names_not_kvz"));
	EXPECT_EQ(nullptr, links);
}

// A read into a record of its own, as a reload makes it, fills that
// record alone: the running settings and tables stay as they were, and
// releasing the copy's tables leaves the running ones whole.
TEST(ConfigRead, ReadIntoACopyLeavesTheRunningConfiguration)
{
	ASSERT_EQ(0, read_case("example"));
	configuration copy = {};
	reset_config(&copy);
	EXPECT_EQ(20, copy.MAX_USERS);
	EXPECT_EQ(30001, copy.LISTEN_PORT);
	EXPECT_TRUE(copy.ALLOW);

	std::string path = case_path("example_no_max_users_gw_port_twice", ".cfg");
	ASSERT_EQ(0, read_config(path.c_str(), &copy));
	EXPECT_EQ(20, copy.MAX_USERS);
	EXPECT_EQ(40001, copy.GW_PORT);
	EXPECT_EQ(50, MAX_USERS);
	EXPECT_EQ(40000, GW_PORT);
	EXPECT_NE(copy.links, links);
	ASSERT_NE(nullptr, find_link_by_ip(&copy, "203.0.113.9"));

	reset_config(&copy);
	EXPECT_EQ(nullptr, copy.allowed_blocked);
	EXPECT_EQ(nullptr, copy.links);
	EXPECT_EQ(0, copy.params);
	memcpy(call_test, "TEST3 ", 7);
	EXPECT_NE(nullptr, tfind(call_test, &allowed_blocked, compare_call));
	const a_link *kept = find_link_by_ip(&running_config, "203.0.113.9");
	ASSERT_NE(nullptr, kept);
	EXPECT_STREQ("KVZ003", kept->call);
}
