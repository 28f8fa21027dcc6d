// SPDX-License-Identifier: GPL-3.0-or-later
// The resolver against a name server the test controls, on a loopback
// socket: answers, names it does not know, one that never answers, and
// the reader taking the answers without waiting.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "config/resolver.h"
#include "dns_responder.h"
#include "fresh_state.h"
#include "test_support.h"

// Every connect of the process, counted: the resolver library's calls
// reach this one first, and it hands them on.
static std::atomic<int> connects{0};

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
	using connect_fn = int (*)(int, const struct sockaddr *, socklen_t);
	static connect_fn real = (connect_fn)dlsym(RTLD_NEXT, "connect");
	connects++;
	return real(fd, addr, len);
}

namespace {

struct Resolver : ::testing::Test {
	int fd = -1;
	dns_responder *dns = nullptr;

	void SetUp() override
	{
		use_virtual_clock();
		resolver_forget();
		fd = udp_socket("127.0.0.1");
		ASSERT_GE(fd, 0);
		dns = new dns_responder(fd);
		std::string server = "127.0.0.1:" + std::to_string(socket_port(fd));
		ASSERT_TRUE(resolver_use_servers(server.c_str()));
		the_resolver.may_wait = false;
	}
	void TearDown() override
	{
		resolver_forget();
		the_resolver.may_wait = true;
		// Later tests ask a port where nothing listens, never this
		// machine's name server.
		resolver_use_servers("127.0.0.1:1");
		delete dns;
		close(fd);
	}

	// Polls the resolver as the loop does until nothing is out, at most
	// 200 rounds of 10 ms.
	void serve_until_answered()
	{
		for (int i = 0; i < 200 && resolver_busy(); i++) {
			struct pollfd fds[RESOLVER_POLL_FDS];
			int n = resolver_poll_fds(fds);
			poll(fds, nfds_t(n), 10);
			resolver_serve(fds, n);
		}
	}
};

TEST_F(Resolver, AnswersNamesAndRefusals)
{
	dns->set("kvz002.test", "198.18.0.2");
	dns->set("kvz006.test", "2001:db8::66");	// a host without IPv4
	resolver_ask("kvz002.test");
	resolver_ask("kvz006.test");
	resolver_ask("unknown.test");
	resolver_ask("kvz002.test");	// asked once
	EXPECT_TRUE(resolver_busy());
	serve_until_answered();
	ASSERT_FALSE(resolver_busy());

	ip_address a;
	char ip[IP_TEXT_SIZE];
	ASSERT_TRUE(resolver_get("kvz002.test", AF_INET, &a));
	ASSERT_TRUE(address_text(&a, ip));
	EXPECT_STREQ(ip, "198.18.0.2");
	EXPECT_FALSE(resolver_get("kvz002.test", AF_INET6, &a));	// no AAAA
	ASSERT_TRUE(resolver_get("kvz006.test", AF_INET6, &a));
	ASSERT_TRUE(address_text(&a, ip));
	EXPECT_STREQ(ip, "2001:db8::66");
	EXPECT_FALSE(resolver_get("kvz006.test", AF_INET, &a));
	EXPECT_TRUE(resolver_done("unknown.test"));
	EXPECT_FALSE(resolver_get("unknown.test", AF_INET, &a));
	// Without an answer and with the loop running, nothing is waited for.
	EXPECT_FALSE(resolver_get("never-asked.test", AF_INET, &a));
	EXPECT_FALSE(resolver_busy());

	resolver_forget();
	EXPECT_FALSE(resolver_done("kvz002.test"));
}

// An answer of thousands of addresses, over TCP after a truncated reply:
// the first is taken as from any answer, and the resolver opens no
// socket per address (ordering them by route would connect one each).
TEST_F(Resolver, LongAnswerCostsNoSocketPerAddress)
{
	dns->set("many.test", "198.18.1.1", 4000);
	int before = connects;
	resolver_ask("many.test");
	serve_until_answered();
	ASSERT_FALSE(resolver_busy());
	EXPECT_GE(dns->queries(), 2);	// truncated over UDP, then TCP
	EXPECT_LE(connects - before, 4);
	ip_address a;
	char ip[IP_TEXT_SIZE];
	ASSERT_TRUE(resolver_get("many.test", AF_INET, &a));
	ASSERT_TRUE(address_text(&a, ip));
	EXPECT_STREQ(ip, "198.18.1.1");
}

// A name server that never answers: the name is out until its time is
// up, then done without an address; the loop's sockets are free all
// the while, and the resolver's socket is polled with them.
TEST_F(Resolver, SilentNameServerTimesOut)
{
	dns->silent(true);
	resolver_ask("kvz002.test");
	for (int i = 0; i < 100 && dns->queries() == 0; i++) {
		struct pollfd fds[RESOLVER_POLL_FDS];
		int n = resolver_poll_fds(fds);
		EXPECT_GE(n, 1);
		poll(fds, nfds_t(n), 10);
		resolver_serve(fds, n);
	}
	EXPECT_GE(dns->queries(), 1);
	advance_clock(4, 900000);
	resolver_serve(nullptr, 0);
	EXPECT_TRUE(resolver_busy());
	advance_clock(0, 100000);
	resolver_serve(nullptr, 0);
	EXPECT_FALSE(resolver_busy());
	EXPECT_TRUE(resolver_done("kvz002.test"));
	ip_address a;
	EXPECT_FALSE(resolver_get("kvz002.test", AF_INET, &a));
}

// Fuzzing: no name is asked; each is done at once, without an address.
TEST_F(Resolver, OfflineAsksNobody)
{
	the_resolver.offline = true;
	resolver_ask("kvz002.test");
	the_resolver.offline = false;
	EXPECT_FALSE(resolver_busy());
	EXPECT_TRUE(resolver_done("kvz002.test"));
	EXPECT_EQ(dns->queries(), 0);
}

}  // namespace
