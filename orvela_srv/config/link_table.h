// SPDX-License-Identifier: GPL-3.0-or-later
// The link table: the reflectors a link command may name, by address
// text, and the LINK lines whose host did not resolve.
#pragma once

#include <search.h>

#include "base/address.h"

struct configuration;

// The link table's entries: reflectors by address text.
struct a_link {
	char ip[IP_TEXT_SIZE];	// IP string: IPv4, or IPv6 for a host without IPv4
	char call[7];		// "KVZ" and three characters, zero-terminated
};

// A LINK line whose host did not resolve; a longer host is not kept.
struct unresolved_link {
	char name[7];	 // the reflector's name
	char host[256];	 // its host name, as the line gives it
};

extern a_link a_link_test;  // scratch search key of the link table

// The IP strings compared byte by byte over their whole length.
int compare_link_ip(const void *pa, const void *pb);
void print_links(const void *nodep, VISIT which, int depth);

// The link table entry for this address text, or null.
const a_link *find_link_by_ip(const configuration *c, const char *ip);

// Adds the entry name at address text ip to c's link table, as a LINK
// line would; false when it cannot (out of memory, the address taken).
bool keep_link_entry(configuration *c, const char *name, const char *ip);

// Remembers a LINK line whose host did not resolve, by its name, if it
// has one of six characters, and its host, to be asked again; the first
// few only.
void note_unresolved(configuration *c, const char *host, const char *name);

// True when a LINK line of c names reflector name but its host did not
// resolve.
bool link_unresolved(const configuration *c, const char *name);

// An IPv6 link cannot be reached from an IPv4 LISTEN_IP: at the end of
// a valid read, with any listen_ip but "::", each IPv6 entry is taken
// out of the table with "LINK %s ip=%s discarded: an IPv6 address needs
// LISTEN_IP=::". The reader calls it; so may whoever reads line by line.
void drop_unreachable_links(configuration *c, const char *listen_ip);
