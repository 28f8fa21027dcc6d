// SPDX-License-Identifier: GPL-3.0-or-later
// The status tool's log reader on small log files. Each NAME.log has the
// state it must produce beside it as NAME.expected (the JSON view) and,
// for some, NAME.expected.txt (the text summary).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "status_log.h"
#include "status_output.h"

// Times for the page's script are seconds since the epoch, taken from
// the log's local times: the same in every run in one zone.
static const bool utc = [] {
	setenv("TZ", "UTC0", 1);
	tzset();
	return true;
}();

static std::string fixture_path(const std::string &name)
{
	return std::string(STATUS_FIXTURES) + "/" + name;
}

static std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

static bool file_exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// The origin is fixed so that the views can be compared byte for byte.
static Origin fixed_origin(const std::string &name)
{
	Origin o;
	o.file = name;
	o.derived_at = "2000-01-01 00:00:00 TEST";
	return o;
}

static StatusState replay(const std::string &name)
{
	StatusState st;
	int fd = open(fixture_path(name).c_str(), O_RDONLY);
	EXPECT_GE(fd, 0) << name;
	if (fd >= 0) {
		EXPECT_GT(status_read_fd(st, fd), 0);
		close(fd);
	}
	return st;
}

TEST(StatusReader, FixturesGiveTheirExpectedState)
{
	const char *const names[] = {
		"admissions",          // admissions, timeouts, re-admission
		"link",                // link, unlink of a registered reflector, failed link
		"unlink_unregistered", // unlink of a reflector that never registered
		"overlap",             // local and remote transmissions at once
		"truncated",           // cut lines and an unfinished last line
		"unknown",             // lines the reader does not know
		"page",                // values that need escaping, capacity, answered link
		"stop",                // a stop clears stations, link and talker
		"incomplete",          // counts of left-out lines keep the server's count
		"state",               // a rotated log: state lines, IPv6 and link-local addresses
		"reload",              // a reload removes a station and the link; a refused one
		"restart",             // after a rotation a restart, as the watcher reads them
		// Logs the server wrote with lines held back by its rate limit:
		"held_back_answered",  // the reflector talks: it answered, its admission held back
		"held_back_unlinked",  // the unlink's count; a local stream without its end frame
		"held_back_state",     // the state lines say the reflector is registered
		// One kind of event each, as the server writes it:
		"blocks",              // blocks and kicks of the control socket remove stations
		"reload_refused",      // the reasons of a refused file, after its line
		"reload_unreadable",   // a file that cannot be opened is the reason
		"link_commands",       // link and unlink asked, the reflector silent and back
		"link_moved",          // a reload finds the reflector's name at a new address
		"startup_failed",      // the configuration listed, then a socket not bound
		"talk_limit",          // the talk limit ends a turn, another station talks
	};
	for (const char *name : names) {
		SCOPED_TRACE(name);
		std::string log = std::string(name) + ".log";
		StatusState st = replay(log);
		EXPECT_EQ(status_json(st, fixed_origin(log)),
			  read_file(fixture_path(std::string(name) + ".expected")));
		std::string txt = fixture_path(std::string(name) + ".expected.txt");
		if (file_exists(txt)) {
			EXPECT_EQ(status_text(st, fixed_origin(log)), read_file(txt));
		}
	}
}

// Following a growing log: the writer's pieces end anywhere, also in the
// middle of a line, and the state must come out as from the whole file.
TEST(StatusReader, FollowingAGrowingLogMatchesAReplay)
{
	const char *const names[] = {"overlap", "truncated"};
	for (const char *name : names) {
		SCOPED_TRACE(name);
		std::string log = std::string(name) + ".log";
		std::string content = read_file(fixture_path(log));
		char tmpl[] = "/tmp/orvela_status_follow_XXXXXX";
		int wfd = mkstemp(tmpl);
		ASSERT_GE(wfd, 0);
		int rfd = open(tmpl, O_RDONLY);
		ASSERT_GE(rfd, 0);
		StatusState st;
		const size_t piece = 13;
		for (size_t at = 0; at < content.size(); at += piece) {
			size_t n = std::min(piece, content.size() - at);
			ASSERT_EQ(write(wfd, content.data() + at, n), (ssize_t)n);
			ASSERT_EQ(status_read_fd(st, rfd), (long)n);
		}
		close(rfd);
		close(wfd);
		unlink(tmpl);
		EXPECT_EQ(status_json(st, fixed_origin(log)),
			  read_file(fixture_path(std::string(name) + ".expected")));
	}
}

// An unfinished line becomes an event once its newline arrives.
TEST(StatusReader, UnfinishedLineWaitsForItsNewline)
{
	StatusState st;
	const std::string line = "122124 at 9:00:02:new CALL=DL1ABC,ip=198.18.0.10, users=1";
	status_feed_bytes(st, line.data(), line.size());
	EXPECT_TRUE(st.stations.empty());
	EXPECT_EQ(st.lines, 0);
	status_feed_bytes(st, "\n", 1);
	ASSERT_EQ(st.stations.count("198.18.0.10"), 1u);
	EXPECT_EQ(st.stations["198.18.0.10"].call, "DL1ABC");
}

// The stamp: one or two digits for the hour, two for everything else.
TEST(StatusReader, StampsAndTheirSeconds)
{
	struct Case {
		const char *line;
		bool valid;
		const char *text;
	} cases[] = {
		{"122124 at 9:05:03:x", true, "2024-12-21 09:05:03"},
		{"010205 at 23:59:59:", true, "2005-01-02 23:59:59"},
		{"122124 at 9:5:03:x", false, ""},
		{"122124 at 24:00:00:x", false, ""},
		{"002124 at 9:05:03:x", false, ""},
		{"122124 at 9:05:03x", false, ""},
		{"1221 at 9:05:03:", false, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		LogTime t;
		size_t len = 0;
		EXPECT_EQ(parse_stamp(c.line, t, len), c.valid);
		if (c.valid) {
			EXPECT_EQ(log_time_text(t), c.text);
		}
	}

	// Durations across midnight, a month end, a leap day and a year end.
	struct Span {
		const char *from, *to;
		long long seconds;
	} spans[] = {
		{"122124 at 23:59:50:", "122224 at 0:00:10:", 20},
		{"013125 at 23:59:59:", "020125 at 0:00:01:", 2},
		{"022824 at 12:00:00:", "030124 at 12:00:00:", 2 * 86400},
		{"123124 at 23:59:59:", "010125 at 0:00:01:", 2},
	};
	for (const Span &s : spans) {
		SCOPED_TRACE(s.from);
		LogTime a, b;
		size_t len;
		ASSERT_TRUE(parse_stamp(s.from, a, len));
		ASSERT_TRUE(parse_stamp(s.to, b, len));
		EXPECT_EQ(log_seconds(b) - log_seconds(a), s.seconds);
	}
}

// Whatever the log holds reaches the page as text and the JSON document
// as a valid string.
TEST(StatusOutput, ValuesAreEscaped)
{
	EXPECT_EQ(html_escape("<script>&'\"x"), "&lt;script&gt;&amp;&#39;&quot;x");
	EXPECT_EQ(json_quote("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");

	StatusState st = replay("page.log");
	std::string page = status_html(st, fixed_origin("page.log"));
	EXPECT_EQ(page.find("<script"), std::string::npos);
	EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
	EXPECT_NE(page.find("&lt;b&gt;X"), std::string::npos);
}

// A log truncated under its writer (copytruncate) begins with zero bytes
// up to the writer's offset; the lines after them must still count.
TEST(StatusReader, ZeroBytesBeforeTheLinesAreSkipped)
{
	std::string content = read_file(fixture_path("admissions.log"));
	std::string zeros(70000, '\0');
	StatusState plain, padded;
	status_feed_bytes(plain, content.data(), content.size());
	status_feed_bytes(padded, zeros.data(), zeros.size());
	status_feed_bytes(padded, content.data(), content.size());
	EXPECT_EQ(status_json(padded, fixed_origin("admissions.log")),
		  status_json(plain, fixed_origin("admissions.log")));
}

// Headers whose end never shows, each on a new rpt1: the list stays
// bounded, keeps the newest, and marks nothing else on the air.
TEST(StatusReader, LastHeardStaysBoundedWithoutEndLines)
{
	StatusState st;
	char line[256];
	for (int i = 0; i < 5000; i++) {
		snprintf(line, sizeof line,
			 "010225 at 14:%02d:%02d:START capture: streamID=%d,%d, my=DL%04d  , sfx=    , "
			 "ur=CQCQCQ  , rpt1=R%07d, rpt2=DB0XYZ G, 58 bytes",
			 (i / 60) % 60, i % 60, i / 256 % 256, i % 256, i, i);
		status_feed_line(st, line);
	}
	EXPECT_EQ(st.unknown, 0);
	ASSERT_EQ(st.heard.size(), MAX_HEARD);
	EXPECT_EQ(st.heard.front().my, "DL4999");
	EXPECT_EQ(st.heard.back().my, "DL" + std::to_string(5000 - MAX_HEARD));
}

// The page hides the stations' addresses and the log's path unless asked,
// says how full the table is, and carries the health line with its
// warnings and relative times that show the absolute time on hover.
TEST(StatusOutput, PageHidesAddressesAndShowsHealth)
{
	StatusState st = replay("page.log");
	Origin o = fixed_origin("/var/log/orvela_srv/orvela_srv.log");
	size_t len;
	ASSERT_TRUE(parse_stamp("060225 at 20:04:00:", o.now, len));  // a day after the log
	ASSERT_TRUE(parse_stamp("060125 at 20:04:00:", o.log_written, len));
	o.log_quiet_minutes = 60;
	o.repeater_quiet_hours = 12;

	std::string page = status_html(st, o);
	EXPECT_EQ(page.find("198.18."), std::string::npos);
	EXPECT_EQ(page.find("/var/log"), std::string::npos);
	EXPECT_NE(page.find("<h2>Stations (4 of 20)</h2>"), std::string::npos);
	EXPECT_NE(page.find("Log written <time datetime=\"2025-06-01T20:04:00\" "
			    "title=\"2025-06-01 20:04:00\" data-t=\"1748808240\">24 h ago</time>"),
		  std::string::npos);
	EXPECT_NE(page.find("Warning: the log has not grown for 24 h: is the server still running?"),
		  std::string::npos);
	EXPECT_NE(page.find("Warning: the repeater has not been heard for 24 h"), std::string::npos);
	EXPECT_NE(page.find("linked to KVZ002 module B from local module C since <time"),
		  std::string::npos);
	EXPECT_NE(page.find("<dd id=\"talker\">G4XYZ since <time"), std::string::npos);

	o.show_ip = true;
	page = status_html(st, o);
	EXPECT_NE(page.find("<td data-label=\"IP\">198.18.0.10</td>"), std::string::npos);
	EXPECT_NE(page.find("G4XYZ (198.18.0.11) since"), std::string::npos);

	// Fresh log, repeater heard an hour ago: no warning.
	ASSERT_TRUE(parse_stamp("060125 at 21:03:04:", o.now, len));
	ASSERT_TRUE(parse_stamp("060125 at 21:03:00:", o.log_written, len));
	EXPECT_TRUE(health_warnings(st, o).empty());
	EXPECT_EQ(relative_text(o.log_written, o.now), "just now");
	EXPECT_EQ(relative_text(st.last_local, o.now), "1 h ago");

	// A server that never heard its repeater: counted from its start.
	StatusState fresh;
	status_feed_line(fresh, "060125 at 20:00:00:orvela_srv v1.6 initialized...entering processing loop");
	EXPECT_TRUE(health_warnings(fresh, o).empty());
	ASSERT_TRUE(parse_stamp("060225 at 9:00:00:", o.now, len));
	ASSERT_TRUE(parse_stamp("060225 at 8:59:00:", o.log_written, len));
	std::vector<std::string> w = health_warnings(fresh, o);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0], "the repeater has not been heard for 13 h (not since the server started): "
			"are the gateway and LISTEN_IF right?");
}

// The link is answered once the reflector registers, and no longer once
// it times out, though the server stays linked.
TEST(StatusReader, LinkAnsweredWhileTheReflectorIsRegistered)
{
	StatusState st;
	status_feed_line(st, "010225 at 14:00:05:sending link command to KVZ002B 198.18.0.2");
	ASSERT_TRUE(st.link.up);
	EXPECT_FALSE(st.link.answered);
	status_feed_line(st, "010225 at 14:00:10:new CALL=KVZ002,ip=198.18.0.2, users=1");
	EXPECT_TRUE(st.link.answered);
	status_feed_line(st, "010225 at 14:01:00:call=KVZ002 timeout, removed 198.18.0.2, users=0");
	EXPECT_TRUE(st.link.up);
	EXPECT_FALSE(st.link.answered);
	EXPECT_EQ(st.unknown, 0);
}

// The lines of a link that waits for its reflector: a request not sent
// still makes the link, the state line's "waiting for the reflector" is
// not part of its local module, and the silent and back lines are known.
TEST(StatusReader, LinkWaitingForTheReflector)
{
	StatusState st;
	status_feed_line(st, "010225 at 14:00:05:Link request to KVZ002B 198.18.0.2 not sent, errno=101");
	ASSERT_TRUE(st.link.up);
	EXPECT_EQ(st.link.ip, "198.18.0.2");
	status_feed_line(st, "010225 at 14:00:35:Reflector KVZ002B 198.18.0.2 silent, waiting for the reflector");
	status_feed_line(st, "010225 at 14:01:00:State: users=0, MAX_USERS=20");
	status_feed_line(st, "010225 at 14:01:00:State: linked to KVZ002B 198.18.0.2 from DB0XYZ C, "
			     "waiting for the reflector");
	status_feed_line(st, "010225 at 14:01:00:State: no talker");
	status_feed_line(st, "010225 at 14:01:00:State: end");
	ASSERT_TRUE(st.link.up);
	EXPECT_EQ(st.link.local_module, 'C');
	EXPECT_FALSE(st.link.answered);
	status_feed_line(st, "010225 at 14:01:10:new CALL=KVZ002,ip=198.18.0.2, users=1");
	status_feed_line(st, "010225 at 14:01:11:Reflector KVZ002B 198.18.0.2 back");
	EXPECT_TRUE(st.link.answered);
	EXPECT_EQ(st.unknown, 0);
}

// After a stop, a start line begins a new run; an exit line with no start
// before it is a start-up that failed.
TEST(StatusReader, StopThenStartBeginsANewRun)
{
	StatusState st = replay("stop.log");
	ASSERT_TRUE(st.stopped);
	status_feed_line(st, "070125 at 11:00:00:orvela_srv v1.6 initialized...entering processing loop");
	status_feed_line(st, "070125 at 11:00:01:new CALL=G4XYZ,ip=198.18.0.11, users=1");
	EXPECT_FALSE(st.stopped);
	EXPECT_TRUE(st.started);
	EXPECT_EQ(log_time_text(st.started_at), "2025-07-01 11:00:00");
	ASSERT_EQ(st.stations.size(), 1u);
	EXPECT_EQ(st.stations.begin()->second.call, "G4XYZ");
	EXPECT_NE(status_text(st, fixed_origin("x")).find("Server:  v1.6 started 2025-07-01 11:00:00\n"),
		  std::string::npos);

	// A log that begins at a reopen names no version.
	StatusState rotated = replay("state.log");
	status_feed_line(rotated, "090125 at 0:02:00:orvela_srv exiting");
	EXPECT_NE(status_text(rotated, fixed_origin("x")).find("Server:  stopped at 2025-09-01 00:02:00\n"),
		  std::string::npos);

	StatusState failed;
	status_feed_line(failed, "070125 at 11:00:00:SIOCGIFINDEX failed on eth9, errno=19");
	status_feed_line(failed, "070125 at 11:00:00:raw_open() failed");
	status_feed_line(failed, "070125 at 11:00:00:orvela_srv exiting");
	EXPECT_TRUE(failed.exited);
	EXPECT_FALSE(failed.stopped);
	EXPECT_NE(status_text(failed, fixed_origin("x")).find("start-up failed, the server exited"),
		  std::string::npos);
}

// The address texts the server writes: IPv4, IPv6 with a scope for a
// link-local one, nothing that would take a neighbouring field with it.
TEST(StatusReader, AddressTexts)
{
	struct Case {
		const char *text;
		bool ip;
	} cases[] = {
		{"198.18.0.10", true},
		{"2001:db8::7", true},
		{"::ffff:198.18.0.1", true},
		{"fe80::1%eth0", true},
		{"2001:db8:ffff:ffff:ffff:ffff:ffff:ff60", true},
		{"", false},
		{"198.18.0.1000000", false},	// 16 characters is no IPv4 text
		{"abc", false},			// hex digits without a colon
		{"198.18.0.1%eth0", false},	// a scope only on IPv6
		{"fe80::1%", false},
		{"fe80::1%eth0 x", false},
		{"2001:db8::7, users=3", false},
		{"2001:0db8:0000:0000:0000:0000:0000:0001%eth0123", false},	// over 45
	};
	for (const Case &c : cases)
		EXPECT_EQ(is_ip_text(c.text), c.ip) << c.text;
}

// The JSON beside the page is for the web: no log path, and no address
// unless the page shows them too.
TEST(StatusOutput, PublicJsonHidesAddresses)
{
	StatusState st = replay("state.log");
	Origin o = fixed_origin("/var/log/orvela_srv/orvela_srv.log");
	o.public_json = true;
	std::string doc = status_json(st, o);
	EXPECT_EQ(doc.find("2001:db8"), std::string::npos);
	EXPECT_EQ(doc.find("198.18."), std::string::npos);
	EXPECT_EQ(doc.find("/var/log"), std::string::npos);
	EXPECT_NE(doc.find("{\"call\": \"G4XYZ\", \"ip\": null, \"since\": null}"), std::string::npos);
	std::string page = status_html(st, o);
	EXPECT_EQ(page.find("2001:db8"), std::string::npos);
	EXPECT_NE(page.find("<dd id=\"talker\">DL2NEW since <time"), std::string::npos);

	o.show_ip = true;
	EXPECT_NE(status_json(st, o).find("\"ip\": \"2001:db8::7:1\""), std::string::npos);
	EXPECT_NE(status_html(st, o).find("<td data-label=\"IP\">2001:db8::7</td>"), std::string::npos);
}

// The JSON beside the page gives the page's times as times, for the
// script to count from by the browser's clock: what it holds does not
// change with the moment it was derived. A refused reload is there with
// its reasons, and the columns of callsigns are named.
TEST(StatusOutput, PageJsonHoldsTimesAndTheRefusedReload)
{
	StatusState st = replay("reload_refused.log");
	Origin o = fixed_origin("x.log");
	o.public_json = true;
	size_t len;
	ASSERT_TRUE(parse_stamp("011225 at 10:03:00:", o.now, len));
	auto page_of = [](const std::string &doc) {
		size_t from = doc.find("\"page\": "), to = doc.find("\"last_stamp\"");
		return from == std::string::npos || to == std::string::npos ? std::string()
									     : doc.substr(from, to - from);
	};
	std::string early = page_of(status_json(st, o));
	ASSERT_TRUE(parse_stamp("011225 at 11:59:00:", o.now, len));
	std::string late = page_of(status_json(st, o));
	ASSERT_NE(early, "");
	EXPECT_EQ(early, late);
	EXPECT_NE(early.find("{\"cells\": [\"DL1ABC\", {\"t\": 1736676002, \"at\": \"2025-01-12 10:00:02\"}]}"),
		  std::string::npos) << early;
	EXPECT_NE(early.find("\"call\": [0]"), std::string::npos);
	EXPECT_NE(early.find("\"config\": \"reload refused 2025-01-12 10:02:00, the running configuration "
			     "kept, because:\\u000aline 48: ignored: the line holds a '#'\\u000a"),
		  std::string::npos) << early;
	EXPECT_NE(status_html(st, o).find("<dd id=\"config\">reload refused 2025-01-12 10:02:00"),
		  std::string::npos);
	// Nothing to say: there for the script, hidden.
	EXPECT_NE(status_html(replay("admissions.log"), o).find("<dd id=\"config\" hidden></dd>"),
		  std::string::npos);
}
