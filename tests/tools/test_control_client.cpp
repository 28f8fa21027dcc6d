// SPDX-License-Identifier: GPL-3.0-or-later
// The control client against a server that refuses it: the reason the
// server wrote before its close is what the client reports, whether its
// request was sent before the close or failed on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "control_client.h"

namespace {

const char REFUSAL[] = "{\"ok\":false,\"error\":\"too many connections\"}";

TEST(ControlClient, RefusalWrittenBeforeTheCloseIsTheReply)
{
	char dir[] = "/tmp/orvela_ctl_client.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/control";
	int listener = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
	ASSERT_EQ(bind(listener, (sockaddr *)&sun, sizeof sun), 0);
	ASSERT_EQ(listen(listener, 4), 0);

	// The server closes before the request, so that its send fails, and
	// after it.
	for (bool closed_first : {true, false}) {
		SCOPED_TRACE(closed_first);
		control_conn c;
		std::string why, reply;
		ASSERT_TRUE(control_connect(c, path, why)) << why;
		int server = accept(listener, nullptr, nullptr);
		ASSERT_GE(server, 0);
		std::string out = std::string(REFUSAL) + "\n";
		ASSERT_EQ(send(server, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
		if (closed_first)
			close(server);
		int r = control_ask(c, "block DL9BAD 60", reply, 1000, why);
		if (!closed_first)
			close(server);
		EXPECT_EQ(r, 1) << why;
		EXPECT_EQ(reply, REFUSAL);
		control_close(c);
	}

	// Closed without a word: the failed send is the reason.
	control_conn c;
	std::string why, reply;
	ASSERT_TRUE(control_connect(c, path, why));
	close(accept(listener, nullptr, nullptr));
	EXPECT_EQ(control_ask(c, "status", reply, 1000, why), -1);
	EXPECT_NE(why.find("cannot send"), std::string::npos) << why;
	control_close(c);
	close(listener);
	unlink(path.c_str());
	rmdir(dir);
}

} // namespace
