// SPDX-License-Identifier: GPL-3.0-or-later
// Shared set-up of the fuzz targets: a quiet log, a known configuration,
// the server socket in memory (fuzz_io.h) and a clean state for every
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "registry/users.h"

// The sources the targets send from or pretend to be: 127.0.0.2 to
// 127.0.0.7, each from its own port. 127.0.0.5 is KVZ002 and 127.0.0.6
// is KVZ003 in the link table of fuzz_configure. While srv_family is
// AF_INET6 an index of FUZZ_SOURCES or more picks, in turns of six, the
// IPv6 hosts 2001:db8::2 to ::7 and the link-local fe80::2 to ::7 on lo,
// whose 2001:db8::5 is KVZ004 in the link table; through an IPv4 socket
// every index is an IPv4 source. (The stand-ins hand IPv4 sources to an
// IPv6 socket v4-mapped.)
constexpr int FUZZ_SOURCES = 6;
ip_address fuzz_source(int index);

// The log goes nowhere: every line is still formatted, none is kept,
// and no line costs a system call.
void fuzz_quiet_log();

// Reads the fixed configuration (MAX_USERS 4, one blocked callsign, two
// links), makes srv_sock the in-memory server socket, points the
// gateway address at 127.0.0.1:9, and aborts unless the server's loop
// still reads and sends through the stand-ins of fuzz_io.h.
void fuzz_configure();

// The fixed configuration again, and the gateway address from it: for a
// target that lets an input change the running configuration. The tables
// the input left are freed.
void fuzz_restore_config();

// Back to the state of a fresh start, all but the settings and the user
// table (reset_run_state of fresh_state.h), nothing queued and no source
// seen. The clock is that of fresh_state.h: advance_clock moves it.
void fuzz_reset();

// The user table as a target built it, so that the next input can start
// from it without building it again when no input has changed it.
struct fuzz_table {
	int num_users;
	int count;
	a_user users[FUZZ_SOURCES];
};
void fuzz_table_save(fuzz_table *t);
bool fuzz_table_same(const fuzz_table *t);

// An Ethernet, IPv4 and UDP frame from port 20000 to port 20000 around
// a gateway payload, as the capture socket reads it.
std::string fuzz_gateway_frame(const std::string &payload);
// The same into frame, which has room for FUZZ_FRAME_HEADERS + len
// bytes; returns the frame's length.
constexpr size_t FUZZ_FRAME_HEADERS = 14 + 20 + 8;
size_t fuzz_gateway_frame(unsigned char *frame, const void *payload, size_t len);
