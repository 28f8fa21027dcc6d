// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/address.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>

bool is_link_local(const ip_address *a)
{
	return a->sa.sa_family == AF_INET6 && a->v6.sin6_addr.s6_addr[0] == 0xfe &&
	       (a->v6.sin6_addr.s6_addr[1] & 0xc0) == 0x80;
}

// The dotted quad of an IPv4 address, as inet_ntop writes it. Written
// here because inet_ntop composes it with sprintf, and the server needs
// the text of nearly every datagram's source.
static void dotted_quad(const in_addr *addr, char ip[IP_TEXT_SIZE])
{
	const unsigned char *b = (const unsigned char *)&addr->s_addr;
	char *p = ip;
	for (int i = 0; i < 4; i++) {
		if (i > 0)
			*p++ = '.';
		if (b[i] >= 100)
			*p++ = char('0' + b[i] / 100);
		if (b[i] >= 10)
			*p++ = char('0' + b[i] / 10 % 10);
		*p++ = char('0' + b[i] % 10);
	}
	*p = '\0';
}

bool address_text(const ip_address *a, char ip[IP_TEXT_SIZE])
{
	ip[0] = '\0';
	if (a->sa.sa_family == AF_INET) {
		dotted_quad(&a->v4.sin_addr, ip);
		return true;
	}
	if (a->sa.sa_family != AF_INET6 || !inet_ntop(AF_INET6, &a->v6.sin6_addr, ip, IP_TEXT_SIZE))
		return false;
	if (!is_link_local(a))
		return true;
	// The interface name costs a system call; only link-local sources,
	// stations on the server's own segment, pay it. An interface that
	// has gone is shown by its number.
	char name[IF_NAMESIZE];
	char scope[IF_NAMESIZE + 2];
	if (if_indextoname(a->v6.sin6_scope_id, name))
		snprintf(scope, sizeof scope, "%%%s", name);
	else
		snprintf(scope, sizeof scope, "%%%u", (unsigned)a->v6.sin6_scope_id);
	size_t len = strlen(ip);
	if (len + strlen(scope) >= (size_t)IP_TEXT_SIZE)
		return false;
	memcpy(ip + len, scope, strlen(scope) + 1);
	return true;
}

bool same_host(const ip_address *a, const ip_address *b)
{
	if (a->sa.sa_family != b->sa.sa_family)
		return false;
	if (a->sa.sa_family == AF_INET)
		return a->v4.sin_addr.s_addr == b->v4.sin_addr.s_addr;
	if (a->sa.sa_family == AF_INET6)
		return memcmp(&a->v6.sin6_addr, &b->v6.sin6_addr, sizeof a->v6.sin6_addr) == 0 &&
		       a->v6.sin6_scope_id == b->v6.sin6_scope_id;
	return false;
}

bool address_is_set(const ip_address *a)
{
	return a->sa.sa_family != AF_UNSPEC;
}

socklen_t address_len(const ip_address *a)
{
	return a->sa.sa_family == AF_INET6 ? sizeof a->v6 : sizeof a->v4;
}

// sin_port and sin6_port lie at the same offset, so either family's
// port is read and written through the IPv4 member.
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));

int address_port(const ip_address *a)
{
	return ntohs(a->v4.sin_port);
}

void address_set_port(ip_address *a, int port)
{
	a->v4.sin_port = htons(port);
}

bool address_parse(const char *text, ip_address *a)
{
	memset(a, 0, sizeof *a);
	if (inet_pton(AF_INET, text, &a->v4.sin_addr) == 1) {
		a->v4.sin_family = AF_INET;
		return true;
	}
	char host[IP_TEXT_SIZE];
	const char *percent = strchr(text, '%');
	size_t len = percent ? size_t(percent - text) : strlen(text);
	if (len >= sizeof host)
		return false;
	memcpy(host, text, len);
	host[len] = '\0';
	if (inet_pton(AF_INET6, host, &a->v6.sin6_addr) != 1)
		return false;
	a->v6.sin6_family = AF_INET6;
	if (percent) {
		const char *zone = percent + 1;
		char *end;
		unsigned long index = strtoul(zone, &end, 10);
		if (*zone == '\0' || *end != '\0')
			index = if_nametoindex(zone);
		if (index == 0) {
			memset(a, 0, sizeof *a);
			return false;
		}
		a->v6.sin6_scope_id = (uint32_t)index;
	}
	return true;
}

void address_unmap(ip_address *a)
{
	if (a->sa.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a->v6.sin6_addr))
		return;
	sockaddr_in v4 = {};
	v4.sin_family = AF_INET;
	v4.sin_port = a->v6.sin6_port;
	memcpy(&v4.sin_addr, &a->v6.sin6_addr.s6_addr[12], 4);
	memset(a, 0, sizeof *a);
	a->v4 = v4;
}

bool address_for_socket(const ip_address *a, int sock_family, ip_address *out)
{
	// No address at all (a link-local link whose interface has gone
	// cannot be read back) goes nowhere.
	if (a->sa.sa_family != AF_INET && a->sa.sa_family != AF_INET6) {
		*out = *a;
		return false;
	}
	if (sock_family != AF_INET6 || a->sa.sa_family != AF_INET) {
		*out = *a;
		return sock_family == AF_INET6 || a->sa.sa_family == AF_INET;
	}
	sockaddr_in6 v6 = {};
	v6.sin6_family = AF_INET6;
	v6.sin6_port = a->v4.sin_port;
	v6.sin6_addr.s6_addr[10] = 0xff;
	v6.sin6_addr.s6_addr[11] = 0xff;
	memcpy(&v6.sin6_addr.s6_addr[12], &a->v4.sin_addr, 4);
	out->v6 = v6;
	return true;
}
