// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/settings.h"

#include <arpa/inet.h>

#include "config/keys.h"

// Owns the record the server runs on and binds plain names to its settings and tables, so a write
// through either shows in both.
configuration running_config;

char (&OWNER)[7] = running_config.OWNER;
char (&LOCAL_USER)[7] = running_config.LOCAL_USER;
char (&LISTEN_IF)[17] = running_config.LISTEN_IF;
char (&LISTEN_IP)[16] = running_config.LISTEN_IP;
int &LISTEN_PORT = running_config.LISTEN_PORT;
char (&GW_IP)[16] = running_config.GW_IP;
int &GW_PORT = running_config.GW_PORT;
bool &ALLOW = running_config.ALLOW;
int &MAX_USERS = running_config.MAX_USERS;
char (&LINK_SOURCE)[IP_TEXT_SIZE] = running_config.LINK_SOURCE;
int &TALK_LIMIT = running_config.TALK_LIMIT;
void *&allowed_blocked = running_config.allowed_blocked;
void *&links = running_config.links;

// The built-in values are in force before main runs.
static struct builtin_values {
	// The order against static objects of other files is not fixed, so their constructors cannot
	// count on these values.
	builtin_values() { reset_config(&running_config); }
} builtin_values_at_start;

bool is_dual_listen_ip(const char *value)
{
	in6_addr v6;
	return inet_pton(AF_INET6, value, &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}
