// SPDX-License-Identifier: GPL-3.0-or-later
// The link to one other reflector: link and unlink commands from the
// local repeater, and the header rewrites across the link.
#pragma once

#include <cstdint>
#include <ctime>
#include <search.h>

#include "base/rtptime.h"
#include "registry/users.h"

// The link to the reflector; an empty to_ip means not linked.
struct reflector_link {
	char to_ip[IP_TEXT_SIZE];  // the reflector's IP string
	char to_call[7];	   // its name, e.g. "KVZ002"
	char to_mod;		   // module on the reflector, 'A' to 'C'
	char from_mod;		   // local module the link was made from
	time_t link_since;	   // wall clock: when the link was made
	RTPTime last_request;	   // when the link request was last sent
	RTPTime last_look;	   // when link_tick last looked for the reflector
	bool reflector_seen;	   // registered at that look
	bool silence_said;	   // "silent" logged, "back" still to come
};
extern reflector_link the_link;

inline bool linked()
{
	return the_link.to_ip[0] != '\0';
}

// Not linked any more; the times of the last request and look stay.
void clear_link_state();

// Linked, and the reflector not registered: it never answered the link
// request, or it timed out. The status line and the state lines say
// "waiting for the reflector" then.
bool reflector_waiting();

// Called by the loop in every iteration; looks once a second. While
// linked and the reflector is not registered, sends the link request
// again every 30 s (not logged). Logs "Reflector ... silent, waiting for
// the reflector" once when a registered reflector is gone, or one that
// never answered is asked again, and "Reflector ... back" when it
// registers after that. Only an unlink ends the link.
void link_tick();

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
// found the name in the link table: sends the five link requests, logs
// them as sent or, when the kernel took none, as not sent, stores the
// link state and remembers the link (link_file.h).
void make_link(const char *name, char module, const char *ip, char local_module);

// Drops the link as an unlink command does: the reflector out of the
// user table, its turn ended if it talks (registered or not), the link
// state cleared, the remembered link forgotten. Only while linked.
void drop_link();

// The link to the same reflector and modules at address text ip, which
// the link table gives its name now: "Link to ... moved from OLD to
// NEW", the link request to the new address, the remembered link
// rewritten. The record at the old address goes when the reflector rule
// refuses it there now. Only while linked.
void move_link(const char *ip);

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
