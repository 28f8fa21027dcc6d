// SPDX-License-Identifier: GPL-3.0-or-later
#include "tool_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>

const unsigned char SILENCE_AMBE[9] = {0x9E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

void put_field(char *field, const char *text, int width)
{
	int n = (int)strnlen(text, width);
	memcpy(field, text, n);
	memset(field + n, ' ', width - n);
}

int parse_endpoint(const char *text, int default_port, sockaddr_in *out)
{
	char host[256];
	int port = default_port;
	const char *colon = strrchr(text, ':');
	size_t hostlen = colon ? (size_t)(colon - text) : strlen(text);
	if (hostlen == 0 || hostlen >= sizeof(host)) {
		fprintf(stderr, "bad address '%s'\n", text);
		return 1;
	}
	memcpy(host, text, hostlen);
	host[hostlen] = 0;
	if (colon) {
		char *end;
		long p = strtol(colon + 1, &end, 10);
		if (*end != 0 || end == colon + 1 || p < 0 || p > 65535) {
			fprintf(stderr, "bad port in '%s'\n", text);
			return 1;
		}
		port = (int)p;
	}

	memset(out, 0, sizeof(*out));
	out->sin_family = AF_INET;
	out->sin_port = htons(port);
	if (inet_pton(AF_INET, host, &out->sin_addr) == 1)
		return 0;

	// Not a dotted quad: look the name up, IPv4 only.
	addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *res = nullptr;
	int rc = getaddrinfo(host, nullptr, &hints, &res);
	if (rc != 0 || res == nullptr) {
		fprintf(stderr, "cannot resolve '%s': %s\n", host, gai_strerror(rc));
		return 1;
	}
	out->sin_addr = ((sockaddr_in *)res->ai_addr)->sin_addr;
	freeaddrinfo(res);
	return 0;
}

const char *endpoint_text(const sockaddr_in *addr, char *buf)
{
	char ip[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof(ip));
	snprintf(buf, 22, "%s:%d", ip, ntohs(addr->sin_port));
	return buf;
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
