// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration file, the settings it fills and the two static tables.
//
// read_config runs once at start-up; afterwards everything here is only
// read. Callsign fields are 6 characters padded with spaces and a zero.
#pragma once

#include <search.h>

// Settings, named after their keys; the initial values stand where the
// file does not set a key.
extern char OWNER[7];		// the server's callsign, sent in every keepalive
extern char LOCAL_USER[7];	// the one station answered at its source port
extern char LISTEN_IF[17];	// capture interface
extern char LISTEN_IP[16];	// address of the server socket
extern int LISTEN_PORT;		// 30001; also the port every station is sent to
extern char GW_IP[16];		// the gateway's address, resolved at read time
extern int GW_PORT;		// 40000
extern bool ALLOW;		// true: callsign list blocks; false: it allows
extern int MAX_USERS;		// 20

// The callsign list: 7-byte callsign fields ordered by compare_call.
extern void *allowed_blocked;
extern char call_test[7];	// scratch search key of the callsign list

// The link table: reflectors by address text, ordered by compare_link_ip.
struct a_link {
	char ip[16];		// dotted quad, zero-terminated
	char call[7];		// "KVZ" and three characters, zero-terminated
};
extern void *links;
extern a_link a_link_test;	// scratch search key of the link table

// Returns 0 when the file was read and yields exactly eleven counted
// settings, 1 otherwise; logs every setting and refusal as it goes.
int read_config(const char *cfgFile);

// read_config reads the file in pieces with a buffer of CONFIG_PIECE
// characters, so a line longer than CONFIG_PIECE - 1 is several pieces,
// and hands each to read_config_line, which logs what it sets or
// refuses and counts it. The configuration checker calls it line by line.
constexpr int CONFIG_PIECE = 1020;
void read_config_line(char *line);

int compare_call(const void *pa, const void *pb);
int compare_link_ip(const void *pa, const void *pb);
void print_users(const void *nodep, VISIT which, int depth);
void print_links(const void *nodep, VISIT which, int depth);

// Puts every setting and both tables back to their state before a read.
// The server never needs it; tests and the configuration checker do.
void reset_config();
