// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/hosts.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "config/resolver.h"

bool numeric_address(const char *host, int family, ip_address *addr)
{
	struct addrinfo hints = {};
	hints.ai_family = family;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_NUMERICHOST;
	struct addrinfo *res = nullptr;
	if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
		return false;
	*addr = {};
	memcpy(addr, res->ai_addr, res->ai_addrlen < sizeof *addr ? res->ai_addrlen : sizeof *addr);
	freeaddrinfo(res);
	return true;
}

// The first address of host in this family, in *addr; false if it has
// none. A name is taken from the resolver's answers (resolver.h).
static bool resolve_address(const char *host, int family, ip_address *addr)
{
	return numeric_address(host, family, addr) || resolver_get(host, family, addr);
}

bool resolve_ipv4(const char *host, char ip[16])
{
	ip_address addr;
	char text[IP_TEXT_SIZE];
	if (!resolve_address(host, AF_INET, &addr) || !address_text(&addr, text))
		return false;
	snprintf(ip, 16, "%.15s", text);
	return true;
}

// A link's host: its first IPv4 address, or for a host that has none
// (an IPv6 address written in the entry is such a host) its first IPv6
// address.
bool resolve_link(const char *host, ip_address *addr)
{
	return resolve_address(host, AF_INET, addr) || resolve_address(host, AF_INET6, addr);
}
