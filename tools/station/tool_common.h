// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers that the operator tools share: fixed-width callsign
// fields, address arguments and a clock.
#pragma once

#include <netinet/in.h>

// Copies text into a field of width characters, cut or filled up with
// spaces, and writes no terminator: the way callsign fields stand in
// frames and packets.
void put_field(char *field, const char *text, int width);

// Parses "HOST" or "HOST:PORT" into an IPv4 address; a missing port gives
// default_port. HOST is a dotted quad or a name with an IPv4 address.
// Returns 0 on success, 1 with a message on standard error otherwise.
int parse_endpoint(const char *text, int default_port, sockaddr_in *out);

// "A.B.C.D:PORT" of an address, into buf (at least 22 bytes).
const char *endpoint_text(const sockaddr_in *addr, char *buf);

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
