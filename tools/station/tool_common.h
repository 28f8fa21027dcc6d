// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers that the operator tools share: fixed-width callsign
// fields, address arguments of either family, sockets and a clock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// Copies text into a field of width characters, cut or filled up with
// spaces, and writes no terminator: the way callsign fields stand in
// frames and packets.
void put_field(char *field, const char *text, int width);

// An address and port of either family, as the socket calls take them.
struct endpoint {
	sockaddr_storage addr;
	socklen_t len;	// sizeof(sockaddr_in) or sizeof(sockaddr_in6)
};

// Room for the text of an endpoint: "[", an IPv6 address with "%" and an
// interface name, "]:" and a port.
constexpr int ENDPOINT_TEXT_SIZE = 80;
// Room for the reason parse_endpoint gives.
constexpr int ENDPOINT_WHY_SIZE = 400;

// Parses an address argument, in one of the forms
//   198.51.100.7  198.51.100.7:30001  host.example  host.example:30001
//   [2001:db8::1]  [2001:db8::1]:30001  2001:db8::1  [fe80::1%eth0]:30001
// A missing port gives default_port; an IPv6 address with a port stands
// in brackets, as in URLs. A name resolves to its first IPv4 address, or
// to its first IPv6 address when it has none. A link-local address
// (fe80::/10) needs its interface after a "%".
// Returns 0 on success, 1 with the reason in why otherwise.
int parse_endpoint(const char *text, int default_port, endpoint *out, char *why);

// The address of every interface of a family (0.0.0.0 or ::) with port.
endpoint any_endpoint(int family, int port);

int endpoint_family(const endpoint *e);
int endpoint_port(const endpoint *e);

// Whether two endpoints have the same address (and, for a link-local
// one, the same interface); the ports are not compared.
bool same_address(const endpoint *a, const endpoint *b);

// "198.51.100.7:30001" or "[2001:db8::1]:30001" (with "%eth0" after a
// link-local address), into buf of ENDPOINT_TEXT_SIZE bytes.
const char *endpoint_text(const endpoint *e, char *buf);

// A UDP socket of the endpoint's family bound to it; an IPv6 socket
// takes IPv6 only. reuse sets SO_REUSEADDR first. Returns the socket,
// or -1 with errno set.
int bound_udp_socket(const endpoint *local, bool reuse);

// Whether the value of a header field option fits its field of width
// characters. When it does not, says so as the tool's usage error (one
// line that names the tool and points to --help): the tools refuse a
// longer value rather than cut it.
bool field_fits(const char *tool, const char *option, const char *value, int width);

// Parses a stream ID given as a number 0-65535 (decimal or 0x hex) into
// the two bytes that stand in frames and packets, high byte first.
// Returns 0 on success, 1 otherwise.
int parse_stream_id(const char *text, unsigned char sid[2]);

// Parses a positive number of seconds no larger than max_seconds.
// Returns 0 on success, 1 otherwise.
int parse_seconds(const char *text, double max_seconds, double *out);

// Seconds on the monotonic clock.
double now_seconds();

// Sleeps until the monotonic clock reads at least the given time.
void sleep_until(double when);

// The 9 voice bytes of a silent AMBE frame: what the tools send as
// voice data, so that a radio at the far end stays quiet.
extern const unsigned char SILENCE_AMBE[9];
