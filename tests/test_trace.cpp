// SPDX-License-Identifier: GPL-3.0-or-later
// The trace log: the time stamp, the length limit, and what happens to
// bytes that must not reach the file as they are.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "log/trace.h"
#include "test_support.h"

// The log file as written, stamps included.
static std::string raw_log()
{
	fflush(logfp);
	rewind(logfp);
	std::string text;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, logfp)) > 0)
		text.append(buf, n);
	fseek(logfp, 0, SEEK_END);
	return text;
}

// Each line with its newline; a last piece without one is a line too.
static std::vector<std::string> raw_lines()
{
	std::vector<std::string> lines;
	std::string text = raw_log();
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		end = end == std::string::npos ? text.size() : end + 1;
		lines.push_back(text.substr(start, end - start));
		start = end;
	}
	return lines;
}

static bool digits(const std::string &s, size_t at, size_t n)
{
	for (size_t i = at; i < at + n; i++)
		if (i >= s.size() || s[i] < '0' || s[i] > '9')
			return false;
	return true;
}

// The length of the stamp that starts the line, 0 if there is none:
// month, day and year of two digits, " at ", an hour of one or two
// digits without a leading zero, then minute and second of two digits.
static size_t stamp_length(const std::string &line)
{
	if (!digits(line, 0, 6) || line.compare(6, 4, " at ") != 0)
		return 0;
	size_t hour = digits(line, 10, 2) && line[10] != '0' ? 2 : 1;
	size_t at = 10 + hour;
	if (!digits(line, 10, hour) || line.compare(at, 1, ":") != 0 || !digits(line, at + 1, 2)
	    || line.compare(at + 3, 1, ":") != 0 || !digits(line, at + 4, 2)
	    || line.compare(at + 6, 1, ":") != 0)
		return 0;
	return at + 7;
}

// The stamp for a moment, composed here independently of traceit.
static std::string stamp_of(time_t t)
{
	struct tm tm;
	localtime_r(&t, &tm);
	char date[16], clock[16];
	strftime(date, sizeof date, "%m%d%y at ", &tm);
	strftime(clock, sizeof clock, ":%M:%S:", &tm);
	return date + std::to_string(tm.tm_hour) + clock;
}

// Restores the time zone that a test changes.
class TraceLog : public testing::Test {
protected:
	void SetUp() override
	{
		const char *tz = getenv("TZ");
		had_tz = tz != nullptr;
		saved_tz = tz ? tz : "";
		log_capture();
	}
	void TearDown() override
	{
		if (had_tz)
			setenv("TZ", saved_tz.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}

	// A fixed-offset zone in which the local time of day is now
	// h:m:s; POSIX zones take offsets down to the second.
	static void zone_for_local_time(int h, int m, int s)
	{
		long day = 24 * 3600;
		long offset = ((h * 3600L + m * 60 + s - time(nullptr) % day) % day + day) % day;
		if (offset > day / 2)
			offset -= day;
		// The zone gives the offset west of UTC, hence the sign.
		long west = offset > 0 ? offset : -offset;
		char tz[32];
		snprintf(tz, sizeof tz, "LOC%c%ld:%02ld:%02ld", offset > 0 ? '-' : '+', west / 3600,
			 west / 60 % 60, west % 60);
		setenv("TZ", tz, 1);
		tzset();
	}

	bool had_tz = false;
	std::string saved_tz;
};

// Single-digit hours, minutes and seconds, each with a zone that puts
// the local time there now.
TEST_F(TraceLog, StampIsLocalTimeAndHourHasNoLeadingZero)
{
	struct {
		int h, m, s;
	} times[] = {{9, 5, 3}, {0, 4, 8}, {13, 45, 30}};
	for (const auto &t : times) {
		zone_for_local_time(t.h, t.m, t.s);
		log_capture();
		time_t before = time(nullptr);
		traceit("x\n");
		time_t after = time(nullptr);

		std::string line = raw_log();
		EXPECT_NE(0u, stamp_length(line)) << line;
		EXPECT_TRUE(line == stamp_of(before) + "x\n" || line == stamp_of(after) + "x\n")
			<< "at " << t.h << ":" << t.m << ":" << t.s << ": " << line;
	}
}

// Lines around the limit of 254 characters: the longer ones are cut and
// still end with their newline, so the next event starts a line of its own.
TEST_F(TraceLog, LongLineIsCutAndKeepsItsNewline)
{
	std::vector<size_t> lengths = {233, 234, 235, 236, 237, 400};
	for (size_t n : lengths)
		traceit("%s\n", std::string(n, 'x').c_str());
	traceit("next\n");

	std::vector<std::string> lines = raw_lines();
	ASSERT_EQ(lengths.size() + 1, lines.size());
	for (size_t i = 0; i < lengths.size(); i++) {
		const std::string &line = lines[i];
		size_t stamp = stamp_length(line);
		ASSERT_NE(0u, stamp) << line;
		size_t n = lengths[i];
		std::string kept = stamp + n + 1 <= 254 ? std::string(n, 'x')
							: std::string(253 - stamp, 'x');
		EXPECT_EQ(line.substr(0, stamp) + kept + "\n", line) << "message of " << n;
		EXPECT_LE(line.size(), 254u);
	}
	EXPECT_EQ("next\n", lines.back().substr(stamp_length(lines.back())));
}

TEST_F(TraceLog, PercentInArgumentIsWrittenUnchanged)
{
	traceit("Reading file %s\n", "/tmp/50%%_%d_%x.cfg");
	std::vector<std::string> lines = log_lines();
	ASSERT_EQ(1u, lines.size());
	EXPECT_EQ("Reading file /tmp/50%%_%d_%x.cfg\n", lines[0]);
}

// Everything outside 0x20..0x7E becomes '.', except the closing newline.
TEST_F(TraceLog, UnprintableBytesAreWrittenAsDots)
{
	struct {
		const char *arg;
		const char *logged;
	} cases[] = {
		{"plain ~ text", "plain ~ text\n"},
		{"a\001b", "a.b\n"},
		{"\033[2J", ".[2J\n"},
		{"one\ntwo", "one.two\n"},
		{"cr\r", "cr.\n"},
		{"tab\there", "tab.here\n"},
		{"\177\200\377", "...\n"},
	};
	for (const auto &c : cases)
		traceit("%s\n", c.arg);
	traceit("ALLOW=%c\n", 0);

	std::vector<std::string> lines = log_lines();
	ASSERT_EQ(std::size(cases) + 1, lines.size());
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_EQ(cases[i].logged, lines[i]) << "case " << i;
	EXPECT_EQ("ALLOW=.\n", lines.back());
}

TEST_F(TraceLog, WithoutLogFileNothingIsWritten)
{
	FILE *log = logfp;
	logfp = nullptr;
	traceit("lost %s\n", "line");
	EXPECT_EQ(nullptr, logfp);
	logfp = log;
	EXPECT_EQ("", raw_log());
}

// The log file itself, created with log_create in a directory of the
// test's own; stamps are left out of what is compared.
class LogFile : public testing::Test {
protected:
	std::string dir, name;
	void SetUp() override
	{
		char tmpl[] = "/tmp/orvela_log.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		name = dir + "/srv.log";
		if (logfp)
			fclose(logfp);
		logfp = log_create(name.c_str());
		ASSERT_NE(nullptr, logfp);
	}
	void TearDown() override
	{
		log_capture();
		std::filesystem::remove_all(dir);
		std::filesystem::remove_all(dir + ".moved");
	}
	static std::string file(const std::string &path)
	{
		std::ifstream f(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(f), {});
	}
	// The messages of a file, each up to and with its newline.
	static std::vector<std::string> messages(const std::string &path)
	{
		std::vector<std::string> got;
		std::string text = file(path);
		size_t start = 0;
		while (start < text.size()) {
			size_t end = text.find('\n', start);
			end = end == std::string::npos ? text.size() : end + 1;
			std::string line = text.substr(start, end - start);
			got.push_back(line.substr(stamp_length(line)));
			start = end;
		}
		return got;
	}
};

TEST_F(LogFile, TruncationFromOutsideLeavesNoHole)
{
	traceit("one\n");
	traceit("two\n");
	ASSERT_EQ(0, truncate(name.c_str(), 0));
	traceit("three\n");
	std::string text = file(name);
	EXPECT_EQ(std::string::npos, text.find('\0'));
	EXPECT_EQ((std::vector<std::string>{"three\n"}), messages(name));
}

// A full disk, stood in for by a limit on the file size: a line that
// reached the file only in part is followed by a newline first, and a
// line that did not reach it at all leaves nothing to mend.
TEST_F(LogFile, NoTwoEventsShareALineAfterAWriteFailed)
{
	struct rlimit saved;
	getrlimit(RLIMIT_FSIZE, &saved);
	signal(SIGXFSZ, SIG_IGN);
	struct row {
		int kept;	// bytes of the message that still fit; -1: none at all
		std::vector<std::string> want;
	} rows[] = {
		{3, {"before\n", "cut\n", "after\n"}},
		{-1, {"before\n", "after\n"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.kept);
		ASSERT_EQ(0, truncate(name.c_str(), 0));
		traceit("before\n");
		size_t size = file(name).size();
		size_t stamp = size - 7;
		struct rlimit small = saved;
		small.rlim_cur = r.kept < 0 ? size : size + stamp + r.kept;
		ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
		traceit("cut short by the full disk\n");
		ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
		traceit("after\n");
		EXPECT_EQ(r.want, messages(name));
	}
	signal(SIGXFSZ, SIG_DFL);
}

// SIGHUP's work: the file moved aside, still there, or not creatable.
TEST_F(LogFile, ReopenGoesOnInANewFileOrKeepsTheOld)
{
	traceit("first\n");
	std::string aside = name + ".1";
	ASSERT_EQ(0, rename(name.c_str(), aside.c_str()));
	EXPECT_TRUE(log_reopen());
	traceit("second\n");
	EXPECT_EQ((std::vector<std::string>{
		"first\n",
		"Log reopened: later lines are in a new " + name + "\n",
	}), messages(aside));
	EXPECT_EQ((std::vector<std::string>{
		"Log reopened: earlier lines are in the file moved aside from " + name + "\n",
		"second\n",
	}), messages(name));

	// Nothing moved: the name is the very file in use, so nothing is
	// reopened and nothing is said.
	ASSERT_EQ(0, truncate(name.c_str(), 0));
	EXPECT_FALSE(log_reopen());
	traceit("third\n");
	EXPECT_EQ(std::vector<std::string>{"third\n"}, messages(name));

	// Removed: a new file under the name.
	ASSERT_EQ(0, unlink(name.c_str()));
	EXPECT_TRUE(log_reopen());
	EXPECT_EQ(std::vector<std::string>{
		"Log reopened: earlier lines are in the file moved aside from " + name + "\n"},
		messages(name));

	// The whole directory moved: the name cannot be created.
	ASSERT_EQ(0, rename(dir.c_str(), (dir + ".moved").c_str()));
	EXPECT_FALSE(log_reopen());
	traceit("fourth\n");
	std::string moved = dir + ".moved/srv.log";
	EXPECT_EQ((std::vector<std::string>{
		"Log reopened: earlier lines are in the file moved aside from " + name + "\n",
		"Cannot reopen log " + name + ", errno=2: writing on in this file\n",
		"fourth\n",
	}), messages(moved));
}
