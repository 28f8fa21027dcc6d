// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/link_names.h"

#include <cstdlib>
#include <cstring>

#include "base/rtptime.h"
#include "config/config.h"
#include "config/resolver.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "registry/link.h"

// The asking of the LINK hosts again.
struct link_names_state {
	bool asking;	  // hosts asked, answers not taken yet
	bool asked_once;  // last_ask holds a time
	RTPTime last_ask;
};
static link_names_state names = {};

void reset_link_names()
{
	names = {};
}

// The entry of reflector name in the running link table now at ip. A
// kept entry at the old address (the running link's) goes; the link to
// it follows the name to the new address.
static void take_address(const char *name, const char *ip)
{
	if (link_listed(name, ip))
		return;
	if (find_link_by_ip(&running_config, ip)) {
		traceit("LINK %s not listed at %s: another LINK has that address\n", name, ip);
		return;
	}
	bool link_named = linked() && strcmp(the_link.to_call, name) == 0;
	if (link_named) {
		a_link *old = (a_link *)find_link_by_ip(&running_config, the_link.to_ip);
		if (old && strcmp(old->call, name) == 0) {
			tdelete(old, &running_config.links, compare_link_ip);
			free(old);
		}
	}
	if (keep_link_entry(&running_config, name, ip) && link_named)
		move_link(ip);
}

// The answers, once all are in: each host that resolved leaves the list.
static void take_answers()
{
	configuration &c = running_config;
	int kept = 0;
	for (int i = 0; i < c.unresolved_count; i++) {
		unresolved_link u = c.unresolved[i];
		// A reload in between forgot the answers and read the file
		// again: its list is the one to ask next time.
		if (!resolver_done(u.host)) {
			c.unresolved[kept++] = u;
			continue;
		}
		ip_address addr;
		char ip[IP_TEXT_SIZE];
		bool found = resolve_link(u.host, &addr) &&
			     !(is_link_local(&addr) && addr.v6.sin6_scope_id == 0) &&
			     address_text(&addr, ip);
		if (!found) {
			if (log_allowed(LOOKUP_RESULT_LINE))
				traceit("LINK %s: %s still does not resolve\n", u.name, u.host);
			c.unresolved[kept++] = u;
			continue;
		}
		if (log_allowed(LOOKUP_RESULT_LINE))
			traceit("LINK %s: %s resolved to %s\n", u.name, u.host, ip);
		take_address(u.name, ip);
	}
	c.unresolved_count = kept;
}

void link_names_tick()
{
	if (names.asking) {
		if (resolver_busy())
			return;
		names.asking = false;
		take_answers();
		resolver_forget();
		return;
	}
	if (running_config.unresolved_count == 0)
		return;
	RTPTime now = RTPTime::CurrentTime();
	RTPTime since = now;
	since -= names.last_ask;
	// The first time counts from the read that did not resolve.
	if (!names.asked_once) {
		names.asked_once = true;
		names.last_ask = now;
		return;
	}
	// The resolver busy is a reload asking: its answers are its own.
	if (since.GetSeconds() < LINK_ASK_AGAIN_S || resolver_busy())
		return;
	names.last_ask = now;
	names.asking = true;
	resolver_forget();
	for (int i = 0; i < running_config.unresolved_count; i++) {
		const unresolved_link &u = running_config.unresolved[i];
		if (log_allowed(LOOKUP_AGAIN_LINE))
			traceit("Looking up %s again for LINK %s\n", u.host, u.name);
		resolver_ask(u.host);
	}
}
