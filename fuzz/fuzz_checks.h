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

[[noreturn]] void fuzz_violated(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The user table, the active talker and the link state:
//   num_users is the number of records, and at most MAX_USERS;
//   every record's countdown lies in -1..KEEPALIVE_PASSES, and its key
//   is the text of the address it is sent to;
//   SAVED_ADDR is 0 or a source the server read in this input;
//   to_ip is empty, or an address of the link table whose name is
//   to_call, with both module letters A, B or C.
void fuzz_check_state();

// One datagram the server sends, at the moment it sends it:
//   to the gateway only a 56- or 27-byte stream packet, and only while
//   someone talks;
//   a 7-byte packet is OWNER, to a registered station or to a reflector
//   of the link table at LISTEN_PORT;
//   a 56- or 27-byte DSVT packet to a registered station's own address
//   that is not the active talker;
//   nothing of any other length.
void fuzz_check_send(const unsigned char *data, size_t len, const sockaddr_in *to);

// The settings and tables a configuration read leaves, valid or not:
//   OWNER and LOCAL_USER empty or six characters and a zero;
//   GW_IP empty or a dotted quad as the reader writes it;
//   every callsign list entry six characters, the first not a space;
//   every link a dotted quad and a six-character name starting "KVZ".
void fuzz_check_config();
