// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/link_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "log/trace.h"

// Keeps a configuration's links in a tsearch tree ordered by address text, so an address has at
// most one entry, and beside it a bounded list of names whose host did not resolve. The tree holds
// pointers to heap blocks: whoever takes an entry out must free it. Lookups here use a local key
// and leave a_link_test alone.
a_link a_link_test;

int compare_link_ip(const void *pa, const void *pb)
{
	return strcmp(((const a_link *)pa)->ip, ((const a_link *)pb)->ip);
}

void print_links(const void *nodep, VISIT which, int)
{
	// twalk visits an inner node three times and a leaf once; postorder is the visit between the
	// two subtrees, so each link is logged once, in address text order.
	if (which == postorder || which == leaf) {
		const a_link *link = *(a_link *const *)nodep;
		traceit("--->[%s,%s]\n", link->call, link->ip);
	}
}

const a_link *find_link_by_ip(const configuration *c, const char *ip)
{
	a_link key = {};
	strncpy(key.ip, ip, sizeof key.ip - 1);	 // key is zeroed: the copy ends in a zero
	void *node = tfind(&key, &c->links, compare_link_ip);
	return node ? *(a_link **)node : nullptr;
}

bool keep_link_entry(configuration *c, const char *name, const char *ip)
{
	if (find_link_by_ip(c, ip))
		return false;
	a_link *link = (a_link *)calloc(1, sizeof *link);
	if (!link)
		return false;
	snprintf(link->ip, sizeof link->ip, "%s", ip);
	snprintf(link->call, sizeof link->call, "%s", name);
	if (!tsearch(link, &c->links, compare_link_ip)) {
		free(link);
		return false;
	}
	return true;
}

void note_unresolved(configuration *c, const char *host, const char *name)
{
	// A host of 255 characters still fits with its zero, one of 256 is dropped; six characters in
	// the name make the 7-byte copy below end in its zero.
	if (!name || strlen(name) != 6 || strlen(host) >= sizeof c->unresolved[0].host ||
	    c->unresolved_count == configuration::UNRESOLVED_MAX)
		return;
	unresolved_link &u = c->unresolved[c->unresolved_count++];
	memcpy(u.name, name, 7);
	memcpy(u.host, host, strlen(host) + 1);
}

bool link_unresolved(const configuration *c, const char *name)
{
	for (int i = 0; i < c->unresolved_count; i++)
		if (strcmp(c->unresolved[i].name, name) == 0)
			return true;
	return false;
}

static const a_link *ipv6_link;

static void find_ipv6_link(const void *nodep, VISIT which, int)
{
	const a_link *link = *(a_link *const *)nodep;
	if ((which == postorder || which == leaf) && !ipv6_link && strchr(link->ip, ':'))
		ipv6_link = link;
}

void drop_unreachable_links(configuration *c, const char *listen_ip)
{
	if (strcmp(listen_ip, LISTEN_IP_DUAL) == 0)
		return;
	// A walk cannot take entries out of the tree it walks: one entry
	// per walk, and the table holds a handful.
	for (;;) {
		// Without this reset the walk would keep the entry freed in the last round, as
		// find_ipv6_link takes one only while this is null.
		ipv6_link = nullptr;
		twalk(c->links, find_ipv6_link);
		if (!ipv6_link)
			return;
		a_link *link = (a_link *)ipv6_link;
		traceit("LINK %s ip=%s discarded: an IPv6 address needs LISTEN_IP=::\n", link->call,
			link->ip);
		// tdelete compares through link, so the entry is freed only afterwards.
		tdelete(link, &c->links, compare_link_ip);
		free(link);
	}
}
