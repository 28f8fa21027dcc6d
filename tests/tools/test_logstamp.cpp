// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration checker strips the server's time stamp from its lines.

#include <gtest/gtest.h>

#include <string>

#include "logstamp.h"

// Runs strip_stamp over a table of lines: a complete stamp goes, colons after it stay, and a
// partial stamp leaves the line untouched.
TEST(CfgcheckStamp, StripsOnlyAWholeStamp)
{
	// Hour 123 fails because neither its second nor its third character is the colon.
	const struct {
		const char *line, *expected;
	} cases[] = {
		{"122124 at 9:05:03:OWNER=KVZ001\n", "OWNER=KVZ001\n"},
		{"010105 at 23:59:59:a:b\n", "a:b\n"},
		{"122124 at 0:00:00:", ""},
		{"OWNER=KVZ001\n", "OWNER=KVZ001\n"},
		{"122124 at 9:05:03 no colon\n", "122124 at 9:05:03 no colon\n"},
		{"12212 at 9:05:03:short date\n", "12212 at 9:05:03:short date\n"},
		{"122124 at 123:05:03:x\n", "122124 at 123:05:03:x\n"},
		{"", ""},
	};
	// The std::string makes EXPECT_EQ compare text, not pointers.
	for (const auto &c : cases)
		EXPECT_EQ(std::string(strip_stamp(c.line)), c.expected) << c.line;
}
