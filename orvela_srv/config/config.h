// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration file, the settings it fills and the two tables.
//
// One read of the file yields one record, a configuration: the nine
// settings and the two tables. The server runs on running_config; a
// reload reads the file into a record of its own first and takes it over
// only when it is valid (shell/reload.h). One key table, CONFIG_KEYS, says
// for every key its name, how its value is read and the value it has
// before a file sets it: the reader, reset_config and the configuration
// checker all take them from there. Callsign fields are 6 characters
// padded with spaces and a zero.
#pragma once

#include <cstddef>
#include <search.h>

#include "base/address.h"

// The link table's entries: reflectors by address text.
struct a_link {
	char ip[IP_TEXT_SIZE];	// IP string: IPv4, or IPv6 for a host without IPv4
	char call[7];		// "KVZ" and three characters, zero-terminated
};

// A LINK line whose host did not resolve; a longer host is not kept.
struct unresolved_link {
	char name[7];		// the reflector's name
	char host[256];		// its host name, as the line gives it
};

// The settings, named after their keys, and the tables of one read.
struct configuration {
	char OWNER[7];		// the server's callsign, sent in every keepalive
	char LOCAL_USER[7];	// the one station answered at its source port
	char LISTEN_IF[17];	// capture interface
	char LISTEN_IP[16];	// address of the server socket: IPv4, or "::" for both
	int LISTEN_PORT;	// 30001; also the port every station is sent to
	char GW_IP[16];		// the gateway's address, resolved at read time
	int GW_PORT;		// 40000
	bool ALLOW;		// true: callsign list blocks; false: it allows
	int MAX_USERS;		// 20
	// The address of this host that the other reflectors list in their
	// LINK entries, which link requests leave from; empty: the kernel
	// chooses. Optional: it never counts towards a valid file.
	char LINK_SOURCE[IP_TEXT_SIZE];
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
	bool users_found;	// the first USERS line has been counted
	bool links_found;	// the first LINK line has been counted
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
extern void *&allowed_blocked;
extern void *&links;

extern char call_test[7];	// scratch search key of the callsign list
extern a_link a_link_test;	// scratch search key of the link table

// How the value of a key is read.
enum key_kind {
	CALLSIGN,	// cut at a space, 1 to 6 characters, padded with spaces
	TEXT,		// cut at a space, not empty, at most size characters kept
	NUMBER,		// a decimal number as atoi reads it; never refused
	HOST,		// a host name or address, resolved to a dotted quad
	FLAG,		// true when the value begins with an upper-case Y
	LINK_LIST,	// a host and a reflector name: one link table entry
	CALL_LIST,	// callsigns: entries of the callsign list
	SOURCE,		// an optional numeric address of this host; never counted
};

struct config_key {
	const char *name;	// the key, compared exactly
	key_kind kind;
	const char *builtin;	// the value before a file sets it: "" is empty
	size_t field;		// where the setting is in a configuration
	size_t size;		// a text setting: characters it holds before its zero
};

// The eleven keys a valid file gives, and the optional LINK_SOURCE, in
// the order the reader compares them.
constexpr int CONFIG_KEY_COUNT = 12;
extern const config_key CONFIG_KEYS[CONFIG_KEY_COUNT];

// The key of this exact name, or null.
const config_key *find_config_key(const char *name);

// A valid file yields exactly this many counted settings: one for each
// of the nine single-value keys and one each for the first LINK and the
// first USERS line.
constexpr int CONFIG_VALID_PARAMS = 11;

// Reads the file into *into, which must hold what reset_config left.
// Returns 0 when it was read and yields exactly eleven counted settings,
// 1 otherwise; logs every setting and refusal as it goes. The link table
// is judged against serving_ip, the LISTEN_IP of the socket that will
// carry the links: the file's own at start (null), the running one at a
// reload, whose socket stays as it was.
//
// Host names are resolved by config/resolver.h. Before the loop
// (resolver_may_wait) the reader asks for every name of the file itself
// and waits, at most RESOLVE_TIMEOUT_MS for all of them together. While
// the loop runs it waits for none: whoever reads then asks first
// (ask_config_names) and reads once the resolver is no longer busy.
int read_config(const char *cfgFile, configuration *into = &running_config,
		const char *serving_ip = nullptr);

// Asks the resolver for every host name of the file (GW_IP and LINK);
// true when any of them is still out, false when all are answered (a
// hosts file answers at once) or there are none.
bool ask_config_names(const char *cfgFile);

// The address of a LINK host: its first IPv4 address, or for a host that
// has none its first IPv6 address; false when it does not resolve.
bool resolve_link(const char *host, ip_address *addr);

// read_config reads the file in pieces with a buffer of CONFIG_PIECE
// characters, so a line longer than CONFIG_PIECE - 1 is several pieces,
// and hands each to read_config_line, which logs what it sets or
// refuses and counts it. The configuration checker calls it line by line.
constexpr int CONFIG_PIECE = 1020;
void read_config_line(char *line, configuration *into = &running_config);

int compare_call(const void *pa, const void *pb);
// The IP strings compared byte by byte over their whole length.
int compare_link_ip(const void *pa, const void *pb);
void print_users(const void *nodep, VISIT which, int depth);
void print_links(const void *nodep, VISIT which, int depth);

// Puts the built-in value into every setting of *c, releases both of its
// tables and clears the reader's count. A record that never held
// anything must be zeroed first (configuration c = {}).
void reset_config(configuration *c = &running_config);

// An IPv6 link cannot be reached from an IPv4 LISTEN_IP: at the end of
// a valid read, with any listen_ip but "::", each IPv6 entry is taken
// out of the table with "LINK %s ip=%s discarded: an IPv6 address needs
// LISTEN_IP=::". The reader calls it; so may whoever reads line by line.
void drop_unreachable_links(configuration *c, const char *listen_ip);

// The link table entry for this address text, or null.
const a_link *find_link_by_ip(const configuration *c, const char *ip);

// True when a LINK line of c names reflector name but its host did not
// resolve.
bool link_unresolved(const configuration *c, const char *name);

// Adds the entry name at address text ip to c's link table, as a LINK
// line would; false when it cannot (out of memory, the address taken).
bool keep_link_entry(configuration *c, const char *name, const char *ip);
