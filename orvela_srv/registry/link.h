// SPDX-License-Identifier: GPL-3.0-or-later
// The link to one other reflector: link and unlink commands from the
// local repeater, and the header rewrites across the link.
#pragma once

#include <cstdint>
#include <ctime>
#include <search.h>

#include "registry/users.h"

// Link state; an empty to_ip means not linked.
extern char to_ip[IP_TEXT_SIZE];	// the reflector's IP string
extern char to_call[7];		// its name, e.g. "KVZ002"
extern char to_mod;		// module on the reflector, 'A' to 'C'
extern char from_mod;		// local module the link was made from
extern time_t link_since;	// wall clock: when the link was made

void clear_link_state();

// A module letter as link commands and the remembered link give it.
inline bool is_module(unsigned char c)
{
	return c == 'A' || c == 'B' || c == 'C';
}

// True when the running link table lists reflector `name` at address
// text ip: what a link must still fit to be kept by a reload or made
// again after a restart.
bool link_listed(const char *name, const char *ip);

// The address text the link table gives for reflector `name` into ip;
// false when it lists no such name. With two entries of one name the
// one with the greater address text wins.
bool find_link_ip(const char *name, char ip[IP_TEXT_SIZE]);

// Links to module `module` of reflector `name` at address text ip from
// the local module local_module, as a link command does once it has
// found the name in the link table: logs it, sends the five link
// requests, stores the link state and remembers the link (link_file.h).
void make_link(const char *name, char module, const char *ip, char local_module);

// Drops the link as an unlink command does: the reflector out of the
// user table, the link state cleared, the remembered link forgotten.
// Only while linked.
void drop_link();

// Looks for a link or unlink command in a captured 58-byte header frame.
void process_link_command(const unsigned char *frame);

void find_link_by_call(const void *nodep, VISIT which, int depth);

// On a recipient's own copy of a 56-byte header: the linked reflector's
// copy from the linked module gets the reflector's name in rpt1/rpt2.
void rewrite_outbound_header(unsigned char *pkt, const a_user *user);

// On a 56-byte header from a station, whose IP string is sender_ip: one
// from the linked reflector's linked module gets OWNER and the local
// module letter.
void rewrite_inbound_header(unsigned char *pkt, const char *sender_ip);
