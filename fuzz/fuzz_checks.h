// SPDX-License-Identifier: GPL-3.0-or-later
// What must hold whatever the input: checked by the targets after each
// input and by the stand-in system calls at each send. These catch the
// faults that crash nothing: a count that drifts from the table, a
// countdown out of range, a talker or a link nobody asked for, a
// datagram to someone who is not there. A violation is printed and
// aborts, so that the fuzzer keeps the input.
#pragma once

#include <cstddef>
#include <netinet/in.h>

#include "base/address.h"

// An IP string exactly as address_text writes one, never v4-mapped.
bool fuzz_is_ip_string(const char *ip);

[[noreturn]] void fuzz_violated(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The user table, the active talker and the link state:
//   station_count() is the number of records, and at most MAX_USERS;
//   every record's countdown lies in -1..KEEPALIVE_PASSES, and its key
//   is the IP string of the address it is sent to, which is never
//   v4-mapped (an IPv4 station is keyed and answered as IPv4);
//   SAVED_ADDR is unset or a source the server read in this input,
//   never v4-mapped;
//   to_ip is empty, or an address of the link table whose name is
//   to_call, with both module letters A, B or C.
void fuzz_check_state();
// The same with the count bounded by limit instead of MAX_USERS: after a
// reload that lowered MAX_USERS below the count, which removes nobody.
void fuzz_check_state_within(int limit);

// One datagram the server sends, at the moment it sends it:
//   to the gateway only a 56- or 27-byte stream packet, and only while
//   someone talks;
//   a 7-byte packet is OWNER, to a registered station or to a reflector
//   of the link table at LISTEN_PORT;
//   a 56- or 27-byte DSVT packet to a registered station's own address
//   that is not the active talker;
//   nothing of any other length.
// (to as the server meant it: an IPv4 destination unmapped again.)
void fuzz_check_send(const unsigned char *data, size_t len, const ip_address *to);

// The settings and tables a configuration read leaves, valid or not:
//   OWNER and LOCAL_USER empty or six characters and a zero;
//   LISTEN_IP empty, an IPv4 address or "::";
//   GW_IP empty or a dotted quad as the reader writes it;
//   every callsign list entry six characters, the first not a space;
//   every link an IP string as the server writes one and a
//   six-character name starting "KVZ".
void fuzz_check_config();
