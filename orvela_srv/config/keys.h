// SPDX-License-Identifier: GPL-3.0-or-later
// The key table. CONFIG_KEYS says for every key of the configuration
// file its name, how its value is read and the value it has before a
// file sets it: the reader, reset_config, the analysis of a file and the
// configuration checker all take them from there.
#pragma once

#include <cstddef>

#include "config/settings.h"

// How the value of a key is read.
enum key_kind {
	CALLSIGN,   // cut at a space, 1 to 6 characters, padded with spaces
	TEXT,	    // cut at a space, not empty, at most size characters kept
	NUMBER,	    // a decimal number as atoi reads it; never refused
	HOST,	    // a host name or address, resolved to a dotted quad
	FLAG,	    // true when the value begins with an upper-case Y
	LINK_LIST,  // a host and a reflector name: one link table entry
	CALL_LIST,  // callsigns: entries of the callsign list
	SOURCE,	    // an optional numeric address of this host; never counted
	SECONDS,    // an optional whole number of seconds, 0 to a day; never counted
};

struct config_key {
	const char *name;  // the key, compared exactly
	key_kind kind;
	const char *builtin;  // the value before a file sets it: "" is empty
	size_t field;	      // where the setting is in a configuration
	size_t size;	      // a text setting: characters it holds before its zero
};

// The eleven keys a valid file gives, and the optional LINK_SOURCE and
// TALK_LIMIT, in the order the reader compares them.
constexpr int CONFIG_KEY_COUNT = 13;
extern const config_key CONFIG_KEYS[CONFIG_KEY_COUNT];

// The key of this exact name, or null.
const config_key *find_config_key(const char *name);

// The longest TALK_LIMIT a file may give: a day.
constexpr int TALK_LIMIT_MAX = 86400;

// Whether a key's accepted lines count towards a valid file: the
// optional keys never do, and a value of theirs that is refused leaves
// the file as valid as before.
inline bool key_counted(const config_key &k)
{
	return k.kind != SOURCE && k.kind != SECONDS;
}

// A valid file yields exactly this many counted settings: one for each
// of the nine single-value keys and one each for the first LINK and the
// first USERS line.
constexpr int CONFIG_VALID_PARAMS = 11;

// The setting of key k in configuration c. A text field holds k.size
// characters and a zero.
char *text_field(configuration *c, const config_key &k);
int *number_field(configuration *c, const config_key &k);
bool *flag_field(configuration *c, const config_key &k);
void **table_field(configuration *c, const config_key &k);

// Puts the built-in value into every setting of *c, releases both of its
// tables and clears the reader's count. A record that never held
// anything must be zeroed first (configuration c = {}).
void reset_config(configuration *c = &running_config);
