// SPDX-License-Identifier: GPL-3.0-or-later
// The settings and tables of one read of the configuration file, and the
// record the server runs on.
//
// One read of the file yields one record, a configuration: the nine
// settings and the two tables. The server runs on running_config; a
// reload reads the file into a record of its own first and takes it over
// only when it is valid (shell/reload.h). Callsign fields are 6
// characters padded with spaces and a zero.
#pragma once

#include "base/address.h"
#include "config/link_table.h"

// The settings, named after their keys, and the tables of one read.
struct configuration {
	char OWNER[7];	     // the server's callsign, sent in every keepalive
	char LOCAL_USER[7];  // the one station answered at its source port
	char LISTEN_IF[17];  // capture interface
	char LISTEN_IP[16];  // address of the server socket: IPv4, or "::" for both
	int LISTEN_PORT;     // 30001; also the port every station is sent to
	char GW_IP[16];	     // the gateway's address, resolved at read time
	int GW_PORT;	     // 40000
	bool ALLOW;	     // true: callsign list blocks; false: it allows
	int MAX_USERS;	     // 20
	// The address of this host that the other reflectors list in their
	// LINK entries, which link requests leave from; empty: the kernel
	// chooses. Optional: it never counts towards a valid file.
	char LINK_SOURCE[IP_TEXT_SIZE];
	// How many seconds a station's turn may last before the server ends
	// it (relay/gateway.h); 0: as long as it sends. Optional: it never
	// counts towards a valid file.
	int TALK_LIMIT;
	void *allowed_blocked;	// callsign list: 7-byte fields by compare_call
	void *links;		// link table: a_link records by compare_link_ip

	// The LINK lines whose host did not resolve (the first few), by name
	// and host: a reload keeps the running link to such a name, and a
	// start the remembered one, at the address they had, and the host is
	// asked again (registry/link_names.h).
	static constexpr int UNRESOLVED_MAX = 8;
	unresolved_link unresolved[UNRESOLVED_MAX];
	int unresolved_count;

	// The reader's count of what it accepted; the file is valid when
	// params reaches exactly CONFIG_VALID_PARAMS.
	int params;
	bool users_found;  // the first USERS line has been counted
	bool links_found;  // the first LINK line has been counted
};

// The configuration the server runs on.
extern configuration running_config;

// The LISTEN_IP text that asks for the IPv6 server socket serving IPv6
// and IPv4 stations alike.
constexpr const char *LISTEN_IP_DUAL = "::";
// True for every text of that address: "::", "::0", "0:0:0:0:0:0:0:0".
bool is_dual_listen_ip(const char *value);

// The running settings under their own names, as the rest of the server
// reads and tests set them: each is the field of running_config, not a
// copy, so a reload that changes the record changes what they show.
extern char (&OWNER)[7];
extern char (&LOCAL_USER)[7];
extern char (&LISTEN_IF)[17];
extern char (&LISTEN_IP)[16];
extern int &LISTEN_PORT;
extern char (&GW_IP)[16];
extern int &GW_PORT;
extern bool &ALLOW;
extern int &MAX_USERS;
extern char (&LINK_SOURCE)[IP_TEXT_SIZE];
extern int &TALK_LIMIT;
extern void *&allowed_blocked;
extern void *&links;
