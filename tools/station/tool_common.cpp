// SPDX-License-Identifier: GPL-3.0-or-later
#include "tool_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include "base/address.h"

const unsigned char SILENCE_AMBE[9] = {0x9E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

void put_field(char *field, const char *text, int width)
{
	int n = (int)strnlen(text, width);
	memcpy(field, text, n);
	memset(field + n, ' ', width - n);
}

// A port: 1 to 5 digits, at most 65535. Returns -1 otherwise.
static int parse_port(const char *text)
{
	size_t n = strlen(text);
	if (n < 1 || n > 5 || strspn(text, "0123456789") != n)
		return -1;
	long p = strtol(text, nullptr, 10);
	return p <= 65535 ? (int)p : -1;
}

// The endpoint as the server's address functions take it: the same
// socket address, of either family.
static const ip_address *as_address(const endpoint *e)
{
	return (const ip_address *)&e->addr;
}

// An IPv6 address in numeric form, "%" and an interface allowed; text is
// the whole argument, for the reason.
static int parse_ipv6(const char *host, int port, endpoint *out, char *why, const char *text)
{
	addrinfo hints = {};
	hints.ai_family = AF_INET6;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_NUMERICHOST;
	addrinfo *res = nullptr;
	if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
		// Written without brackets, what ends it may have been meant as a port.
		const char *last = strrchr(host, ':');
		if (text[0] != '[' && last && parse_port(last + 1) >= 0)
			snprintf(why, ENDPOINT_WHY_SIZE,
				 "'%s' is not an IPv6 address; an IPv6 address with a port is "
				 "written [ADDRESS]:PORT",
				 text);
		else
			snprintf(why, ENDPOINT_WHY_SIZE, "'%s' is not an IPv6 address", text);
		return 1;
	}
	sockaddr_in6 *sin6 = (sockaddr_in6 *)&out->addr;
	memcpy(sin6, res->ai_addr, sizeof(*sin6));
	freeaddrinfo(res);
	sin6->sin6_port = htons(port);
	out->len = sizeof(*sin6);
	// Without its interface a link-local address cannot be sent to.
	if (is_link_local(as_address(out)) && sin6->sin6_scope_id == 0) {
		snprintf(why, ENDPOINT_WHY_SIZE,
			 "the link-local address '%.46s' needs its interface, as in [%.46s%%eth0]",
			 host, host);
		return 1;
	}
	return 0;
}

// A dotted quad, or a name: its first IPv4 address, else its first IPv6.
static int parse_host(const char *host, int port, endpoint *out, char *why)
{
	sockaddr_in *sin = (sockaddr_in *)&out->addr;
	if (inet_pton(AF_INET, host, &sin->sin_addr) == 1) {
		sin->sin_family = AF_INET;
		sin->sin_port = htons(port);
		out->len = sizeof(*sin);
		return 0;
	}
	addrinfo hints = {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *res = nullptr;
	int rc = getaddrinfo(host, nullptr, &hints, &res);
	if (rc != 0 || res == nullptr) {
		snprintf(why, ENDPOINT_WHY_SIZE, "cannot resolve '%s': %s", host, gai_strerror(rc));
		return 1;
	}
	const addrinfo *pick = nullptr;
	for (const addrinfo *a = res; a && !pick; a = a->ai_next)
		if (a->ai_family == AF_INET)
			pick = a;
	for (const addrinfo *a = res; a && !pick; a = a->ai_next)
		if (a->ai_family == AF_INET6)
			pick = a;
	if (pick) {
		memcpy(&out->addr, pick->ai_addr, pick->ai_addrlen);
		out->len = pick->ai_addrlen;
	}
	freeaddrinfo(res);
	if (!pick) {
		snprintf(why, ENDPOINT_WHY_SIZE, "'%s' has no IPv4 or IPv6 address", host);
		return 1;
	}
	if (out->addr.ss_family == AF_INET)
		sin->sin_port = htons(port);
	else
		((sockaddr_in6 *)&out->addr)->sin6_port = htons(port);
	return 0;
}

int parse_endpoint(const char *text, int default_port, endpoint *out, char *why)
{
	char host[256];
	const char *port_text = nullptr;
	bool bracketed = text[0] == '[';
	const char *host_start = bracketed ? text + 1 : text;
	const char *host_end;
	memset(out, 0, sizeof(*out));
	why[0] = 0;

	if (bracketed) {
		host_end = strchr(text, ']');
		if (!host_end) {
			snprintf(why, ENDPOINT_WHY_SIZE, "no ']' after the address in '%s'", text);
			return 1;
		}
		if (host_end[1] == ':')
			port_text = host_end + 2;
		else if (host_end[1] != 0) {
			snprintf(why, ENDPOINT_WHY_SIZE, "bad port in '%s'", text);
			return 1;
		}
	} else {
		const char *colon = strchr(text, ':');
		host_end = text + strlen(text);
		// Two colons or more: an IPv6 address, with no port.
		if (colon && strchr(colon + 1, ':') == nullptr) {
			host_end = colon;
			port_text = colon + 1;
		}
	}
	size_t hostlen = (size_t)(host_end - host_start);
	if (hostlen == 0 || hostlen >= sizeof(host)) {
		snprintf(why, ENDPOINT_WHY_SIZE, "bad address '%s'", text);
		return 1;
	}
	memcpy(host, host_start, hostlen);
	host[hostlen] = 0;
	int port = default_port;
	if (port_text) {
		port = parse_port(port_text);
		if (port < 0) {
			snprintf(why, ENDPOINT_WHY_SIZE, "bad port in '%s'", text);
			return 1;
		}
	}

	if (bracketed || strchr(host, ':'))
		return parse_ipv6(host, port, out, why, text);
	return parse_host(host, port, out, why);
}

endpoint any_endpoint(int family, int port)
{
	endpoint e;
	memset(&e, 0, sizeof(e));
	if (family == AF_INET6) {
		sockaddr_in6 *sin6 = (sockaddr_in6 *)&e.addr;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = in6addr_any;
		sin6->sin6_port = htons(port);
		e.len = sizeof(*sin6);
	} else {
		sockaddr_in *sin = (sockaddr_in *)&e.addr;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_ANY);
		sin->sin_port = htons(port);
		e.len = sizeof(*sin);
	}
	return e;
}

int endpoint_family(const endpoint *e)
{
	return e->addr.ss_family;
}

int endpoint_port(const endpoint *e)
{
	return address_port(as_address(e));
}

bool same_address(const endpoint *a, const endpoint *b)
{
	if (a->addr.ss_family != b->addr.ss_family)
		return false;
	if (a->addr.ss_family == AF_INET6) {
		const sockaddr_in6 *x = (const sockaddr_in6 *)&a->addr;
		const sockaddr_in6 *y = (const sockaddr_in6 *)&b->addr;
		return memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0 &&
		       (!is_link_local(as_address(a)) || x->sin6_scope_id == y->sin6_scope_id);
	}
	return ((const sockaddr_in *)&a->addr)->sin_addr.s_addr ==
	       ((const sockaddr_in *)&b->addr)->sin_addr.s_addr;
}

// The address is not written by address_text: that one puts "%0" after a
// link-local address without an interface (a name can resolve to one),
// and leaves the interface off when address and interface pass 45
// characters, as a long fe80::/10 address with a long interface name or
// a large interface number does. Here the interface is shown whenever
// there is one.
const char *endpoint_text(const endpoint *e, char *buf)
{
	char ip[INET6_ADDRSTRLEN] = "?";
	if (e->addr.ss_family == AF_INET6) {
		const sockaddr_in6 *sin6 = (const sockaddr_in6 *)&e->addr;
		inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
		char scope[IF_NAMESIZE + 1] = "";
		if (is_link_local(as_address(e)) && sin6->sin6_scope_id != 0) {
			char name[IF_NAMESIZE];
			if (if_indextoname(sin6->sin6_scope_id, name))
				snprintf(scope, sizeof(scope), "%%%s", name);
			else
				snprintf(scope, sizeof(scope), "%%%u",
					 (unsigned)sin6->sin6_scope_id);
		}
		snprintf(buf, ENDPOINT_TEXT_SIZE, "[%s%s]:%d", ip, scope, endpoint_port(e));
	} else {
		inet_ntop(AF_INET, &((const sockaddr_in *)&e->addr)->sin_addr, ip, sizeof(ip));
		snprintf(buf, ENDPOINT_TEXT_SIZE, "%s:%d", ip, endpoint_port(e));
	}
	return buf;
}

int bound_udp_socket(const endpoint *local, bool reuse)
{
	int fd = socket(local->addr.ss_family, SOCK_DGRAM, 0);
	if (fd < 0)
		return -1;
	int one = 1;
	if (local->addr.ss_family == AF_INET6)
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
	if (reuse)
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(fd, (const sockaddr *)&local->addr, local->len) < 0) {
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

bool field_fits(const char *tool, const char *option, const char *value, int width)
{
	if (strlen(value) <= (size_t)width)
		return true;
	fprintf(stderr, "%s: %s takes at most %d characters: %s; see %s --help\n", tool, option,
		width, value, tool);
	return false;
}

int parse_stream_id(const char *text, unsigned char sid[2])
{
	char *end;
	errno = 0;
	long v = strtol(text, &end, 0);
	if (errno != 0 || *end != 0 || end == text || v < 0 || v > 65535)
		return 1;
	sid[0] = (unsigned char)(v >> 8);
	sid[1] = (unsigned char)(v & 0xFF);
	return 0;
}

int parse_seconds(const char *text, double max_seconds, double *out)
{
	char *end;
	double v = strtod(text, &end);
	if (*end != 0 || end == text || !(v > 0) || v > max_seconds)
		return 1;
	*out = v;
	return 0;
}

double now_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_until(double when)
{
	timespec ts;
	ts.tv_sec = (time_t)when;
	ts.tv_nsec = (long)((when - (double)ts.tv_sec) * 1e9);
	if (ts.tv_nsec >= 1000000000L)
		ts.tv_nsec = 999999999L;
	// Absolute time on the monotonic clock, so interruptions restart the
	// same wait rather than a longer one.
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
	}
}
