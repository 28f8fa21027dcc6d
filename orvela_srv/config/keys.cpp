// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/keys.h"

#include <cstdlib>
#include <cstring>
#include <search.h>

// Where a setting is, and for a text the characters it holds before its
// terminating zero.
#define TEXT_FIELD(name) offsetof(configuration, name), sizeof(configuration::name) - 1
#define FIELD(name) offsetof(configuration, name), 0

// Each row ties a key's name to the byte offset of its setting, so a caller reaches a setting
// without naming the member. The kind must fit the member's real type: the accessors below cast
// the offset unchecked, and reset_config picks the cast by kind alone.
const config_key CONFIG_KEYS[CONFIG_KEY_COUNT] = {
	{"OWNER", CALLSIGN, "", TEXT_FIELD(OWNER)},
	{"LOCAL_USER", CALLSIGN, "", TEXT_FIELD(LOCAL_USER)},
	{"LISTEN_IF", TEXT, "", TEXT_FIELD(LISTEN_IF)},
	{"LISTEN_IP", TEXT, "", TEXT_FIELD(LISTEN_IP)},
	{"LISTEN_PORT", NUMBER, "30001", FIELD(LISTEN_PORT)},
	{"GW_IP", HOST, "", TEXT_FIELD(GW_IP)},
	{"GW_PORT", NUMBER, "40000", FIELD(GW_PORT)},
	{"ALLOW", FLAG, "Y", FIELD(ALLOW)},
	{"MAX_USERS", NUMBER, "20", FIELD(MAX_USERS)},
	{"LINK", LINK_LIST, "", FIELD(links)},
	{"USERS", CALL_LIST, "", FIELD(allowed_blocked)},
	{"LINK_SOURCE", SOURCE, "", TEXT_FIELD(LINK_SOURCE)},
	{"TALK_LIMIT", SECONDS, "0", FIELD(TALK_LIMIT)},
};

#undef TEXT_FIELD
#undef FIELD

const config_key *find_config_key(const char *name)
{
	for (const config_key &k : CONFIG_KEYS)
		if (strcmp(name, k.name) == 0)
			return &k;
	return nullptr;
}

char *text_field(configuration *c, const config_key &k)
{
	return (char *)c + k.field;
}

int *number_field(configuration *c, const config_key &k)
{
	return (int *)((char *)c + k.field);
}

bool *flag_field(configuration *c, const config_key &k)
{
	return (bool *)((char *)c + k.field);
}

void **table_field(configuration *c, const config_key &k)
{
	return (void **)((char *)c + k.field);
}

void reset_config(configuration *c)
{
	for (const config_key &k : CONFIG_KEYS) {
		switch (k.kind) {
		case CALLSIGN:
		case TEXT:
		case HOST:
		case SOURCE:
			// size characters and a terminating zero.
			memset(text_field(c, k), 0, k.size + 1);
			strncpy(text_field(c, k), k.builtin, k.size);
			break;
		case NUMBER:
		case SECONDS:
			*number_field(c, k) = atoi(k.builtin);
			break;
		case FLAG:
			*flag_field(c, k) = (k.builtin[0] == 'Y');
			break;
		case LINK_LIST:
		case CALL_LIST:
			// Entries are released with free, so both tables may hold only malloc or calloc
			// blocks.
			tdestroy(*table_field(c, k), free);
			*table_field(c, k) = nullptr;
			break;
		}
	}
	// The reader adds to this count and accepts a file only at exactly 11, so a count left from an
	// earlier read would refuse a good file.
	c->params = 0;
	// Left true, these two flags would keep the first USERS and LINK lines from counting, and a
	// full file would stop at 9.
	c->users_found = false;
	c->links_found = false;
	c->unresolved_count = 0;
}
