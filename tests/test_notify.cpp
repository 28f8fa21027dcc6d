// SPDX-License-Identifier: GPL-3.0-or-later
// The status line systemd shows, for the states an end-to-end test
// reaches only slowly or not at all: a link, both talkers at once, a
// talker whose station has left the table; and STOPPING=1. The test
// binds the notification socket itself and reads what the server sends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "shell/notify.h"
#include "wire/packets.h"
#include "fresh_state.h"
#include "test_support.h"

namespace {

#ifdef ORVELA_NOTIFY

struct Notify : ::testing::Test {
	int fd = -1;
	std::string path;

	void SetUp() override
	{
		fresh_server();
		char tmpl[] = "/tmp/orvela_notify.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		path = std::string(tmpl) + "/notify";
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(fd, 0);
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		strcpy(a.sun_path, path.c_str());
		ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
		setenv("NOTIFY_SOCKET", path.c_str(), 1);
		notify_init();
	}
	void TearDown() override
	{
		unsetenv("NOTIFY_SOCKET");
		notify_init();
		close(fd);
		unlink(path.c_str());
		rmdir(path.substr(0, path.rfind('/')).c_str());
		close_server();
	}
	std::string next()
	{
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 1000) != 1)
			return "(nothing)";
		char buf[512];
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		return std::string(buf, n > 0 ? n : 0);
	}
	// The status line as a reload's READY=1 sends it, changed or not.
	std::string status(const char *why_not = nullptr)
	{
		notify_reloaded(why_not);
		std::string msg = next();
		size_t at = msg.find("STATUS=");
		return at == std::string::npos ? msg : msg.substr(at + 7);
	}
};

TEST_F(Notify, StatusLineShowsLinkTalkersAndCapture)
{
	std::string stations = "1 of " + std::to_string(MAX_USERS) + " stations; ";
	keepalive_from("127.0.0.2", "ST1   ");
	EXPECT_EQ(status(), stations + "talking: nobody; link: none; capture closed");

	// The callsign without its padding.
	the_talker.SAVED_ADDR = station_address("127.0.0.2", 50000);
	EXPECT_EQ(status(), stations + "talking: ST1; link: none; capture closed");

	// The local repeater on the air as well: frames came since the last
	// status, and the last was not a stream's end.
	counters.capture_frames++;
	conversion.rawbytes_len = DSVT_HEADER_LEN;
	EXPECT_EQ(status(), stations + "talking: local repeater and ST1; link: none; capture closed");

	// A talker whose station has left the table while its stream runs
	// is shown by its address.
	the_talker.SAVED_ADDR = station_address("127.0.0.9", 50000);
	strcpy(the_link.to_ip, "127.0.0.5");
	strcpy(the_link.to_call, "KVZ002");
	the_link.to_mod = 'B';
	// The reflector is not in the table: the link waits for it.
	EXPECT_EQ(status(), stations + "talking: 127.0.0.9; link: KVZ002 B, waiting for the reflector; capture closed");

	notify_stopping();
	EXPECT_EQ(next(), "STOPPING=1");
}

// A refused reload leads the status line with its time, a second one
// with the newer time, until a reload applies the file; the line after
// the lead goes on showing the server.
TEST_F(Notify, RefusedReloadLeadsStatusLineUntilOneApplies)
{
	const char *tz = getenv("TZ");
	std::string saved_tz = tz ? tz : "";
	setenv("TZ", "UTC0", 1);
	tzset();
	use_virtual_clock(3600 + 2 * 60 + 5);	// 2027-01-01T01:02:05Z
	const char *refused = "the configuration file is not valid";
	std::string line = "0 of " + std::to_string(MAX_USERS) + " stations; talking: nobody; link: none; capture closed";
	EXPECT_EQ(status(refused), "reload refused at 01:02:05: " + line);

	keepalive_from("127.0.0.2", "ST1   ");
	advance_clock(3600 * 12);
	std::string one = "1 of " + std::to_string(MAX_USERS) + " stations; talking: nobody; link: none; capture closed";
	EXPECT_EQ(status(refused), "reload refused at 13:02:05: " + one);
	EXPECT_EQ(status(), one);

	if (tz)
		setenv("TZ", saved_tz.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}

#else

TEST(Notify, Skipped)
{
	GTEST_SKIP() << "SKIP: built without libsystemd, the server sends no notifications to systemd "
			"(apt-get install libsystemd-dev pkg-config, then configure the build again)";
}

#endif

} // namespace
