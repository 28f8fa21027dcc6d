// SPDX-License-Identifier: GPL-3.0-or-later
// The address arguments of orvela_station and orvela_txgen: every form
// they take, of either family, and the reason for each they refuse.
#include <gtest/gtest.h>

#include <string>

#include "tool_common.h"

namespace {

struct good_case {
	const char *text;
	const char *shown;	// endpoint_text of the result
	int family;
};

// With a default port of 30001.
const good_case GOOD[] = {
	{"198.51.100.7", "198.51.100.7:30001", AF_INET},
	{"198.51.100.7:40000", "198.51.100.7:40000", AF_INET},
	{"0.0.0.0:0", "0.0.0.0:0", AF_INET},
	{"[2001:db8::1]:40000", "[2001:db8::1]:40000", AF_INET6},
	{"[2001:db8::1]", "[2001:db8::1]:30001", AF_INET6},
	// Without brackets an IPv6 address takes no port: the last group is
	// part of the address.
	{"2001:db8::1", "[2001:db8::1]:30001", AF_INET6},
	{"2001:db8::1:4000", "[2001:db8::1:4000]:30001", AF_INET6},
	// Shown in the standard form, whatever form it was written in.
	{"[2001:DB8:0:0:0:0:0:60]:30001", "[2001:db8::60]:30001", AF_INET6},
	{"::1", "[::1]:30001", AF_INET6},
	{"[::]:65535", "[::]:65535", AF_INET6},
	{"[fe80::1%lo]:30001", "[fe80::1%lo]:30001", AF_INET6},
};

TEST(Endpoint, EveryFormOfEitherFamily)
{
	for (const good_case &c : GOOD) {
		SCOPED_TRACE(c.text);
		endpoint e;
		char why[ENDPOINT_WHY_SIZE];
		ASSERT_EQ(parse_endpoint(c.text, 30001, &e, why), 0) << why;
		char shown[ENDPOINT_TEXT_SIZE];
		EXPECT_STREQ(endpoint_text(&e, shown), c.shown);
		EXPECT_EQ(endpoint_family(&e), c.family);
		// The length the socket calls are given must match the family.
		EXPECT_EQ(e.len, c.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
	}
}

struct bad_case {
	const char *text;
	const char *reason;	// part of what parse_endpoint says
};

const bad_case BAD[] = {
	{"198.51.100.7:x", "bad port in '198.51.100.7:x'"},
	{"198.51.100.7:", "bad port in"},
	{"198.51.100.7:65536", "bad port in"},
	{"198.51.100.7:-1", "bad port in"},
	{"198.51.100.7:+5", "bad port in"},
	{"[2001:db8::1]:70000", "bad port in"},
	{"[2001:db8::1]30001", "bad port in"},
	{"[2001:db8::1", "no ']' after the address"},
	{"[198.51.100.7]:30001", "'[198.51.100.7]:30001' is not an IPv6 address"},
	{"[2001:db8::1:30001]", "is not an IPv6 address"},
	// A port written after a bare IPv6 address: the tool says how to.
	{"2001:db8::1:30001", "an IPv6 address with a port is written [ADDRESS]:PORT"},
	{"fe80::1", "the link-local address 'fe80::1' needs its interface"},
	{"[fe80::1]:30001", "needs its interface"},
	{"", "bad address ''"},
	{":30001", "bad address"},
	{"[]:30001", "bad address"},
	// .invalid never resolves.
	{"no-such-host.invalid", "cannot resolve 'no-such-host.invalid'"},
	{"no-such-host.invalid:30001", "cannot resolve 'no-such-host.invalid'"},
};

TEST(Endpoint, RefusedWithTheReason)
{
	for (const bad_case &c : BAD) {
		SCOPED_TRACE(c.text);
		endpoint e;
		char why[ENDPOINT_WHY_SIZE];
		EXPECT_EQ(parse_endpoint(c.text, 30001, &e, why), 1);
		EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
	}
}

// orvela_station counts a keepalive as the server's by its address
// alone, whatever port it came from.
TEST(Endpoint, SameAddressIgnoresThePortOnly)
{
	struct {
		const char *a, *b;
		bool same;
	} cases[] = {
		{"198.51.100.7:30001", "198.51.100.7:5", true},
		{"198.51.100.7", "198.51.100.8", false},
		{"[2001:db8::1]:30001", "[2001:db8::1]:5", true},
		{"[2001:db8::1]", "[2001:db8::2]", false},
		{"[::ffff:198.51.100.7]", "198.51.100.7", false},
		{"[fe80::1%lo]", "[fe80::1%lo]:5", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " " + c.b);
		endpoint a, b;
		char why[ENDPOINT_WHY_SIZE];
		ASSERT_EQ(parse_endpoint(c.a, 30001, &a, why), 0) << why;
		ASSERT_EQ(parse_endpoint(c.b, 30001, &b, why), 0) << why;
		EXPECT_EQ(same_address(&a, &b), c.same);
		EXPECT_EQ(same_address(&b, &a), c.same);
	}
	// Two link-local addresses alike but for their interface.
	endpoint a, b;
	char why[ENDPOINT_WHY_SIZE];
	ASSERT_EQ(parse_endpoint("[fe80::1%lo]", 30001, &a, why), 0);
	b = a;
	((sockaddr_in6 *)&b.addr)->sin6_scope_id += 1;
	EXPECT_FALSE(same_address(&a, &b));
}

} // namespace
