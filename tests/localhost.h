// SPDX-License-Identifier: GPL-3.0-or-later
// A few cases name a host "localhost" to show that host names are
// resolved. Where "localhost" does not resolve to 127.0.0.1 (a root made
// without /etc/hosts, say) they could only fail with a difference in
// their output that hides the cause, so they check it first and, when it
// does not hold, are skipped with this reason.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

inline bool localhost_resolves()
{
	addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *res = nullptr;
	if (getaddrinfo("localhost", nullptr, &hints, &res) != 0 || !res)
		return false;
	bool loopback = ((sockaddr_in *)res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
	freeaddrinfo(res);
	return loopback;
}

constexpr const char *LOCALHOST_SKIP =
	"SKIP: \"localhost\" does not resolve to 127.0.0.1 on this machine, and this case "
	"needs it: add the line \"127.0.0.1 localhost\" to /etc/hosts";
