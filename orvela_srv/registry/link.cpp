// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/link.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "config/config.h"
#include "base/wallclock.h"
#include "log/events.h"
#include "log/json.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "net/sockets.h"
#include "registry/link_file.h"
#include "wire/packets.h"

char to_ip[IP_TEXT_SIZE];
char to_call[7];
char to_mod;
char from_mod;
time_t link_since = 0;

// "link_up" or "link_down" for the watchers, with the link state; the
// count of stations when the reflector has left the table.
static void link_event(const char *name, bool table_changed)
{
	if (!watched())
		return;
	std::string e;
	event_begin(e, name);
	json_field(e, "reflector", to_call, 6);
	json_field(e, "module", &to_mod, 1);
	json_field(e, "local_module", &from_mod, 1);
	json_text(e, "ip", to_ip);
	if (table_changed)
		json_number(e, "stations", num_users);
	event_send(e);
}

// Offsets in the captured header frame of the parts of a command in ur
// and of the local module letter in rpt1.
enum {
	CMD_NAME = GW_UR,		// "KVZ" and three characters
	CMD_MODULE = GW_UR + 6,		// module on the reflector
	CMD_VERB = GW_UR + 7,		// 'L' link, 'U' unlink
	LOCAL_MODULE = GW_RPT1 + 7,
};

static const int LINK_REQUESTS = 5;

bool link_listed(const char *name, const char *ip)
{
	const a_link *entry = find_link_by_ip(&running_config, ip);
	return entry && strcmp(entry->call, name) == 0;
}

void clear_link_state()
{
	memset(to_ip, 0, sizeof to_ip);
	memset(to_call, 0, sizeof to_call);
	to_mod = 0;
	from_mod = 0;
	link_since = 0;
}

void find_link_by_call(const void *nodep, VISIT which, int)
{
	if (which != postorder && which != leaf)
		return;
	// The walk covers the whole table, so with two entries of one name
	// the one with the greater address text wins.
	const a_link *link = *(a_link *const *)nodep;
	if (strcmp(link->call, a_link_test.call) == 0) {
		memcpy(a_link_test.ip, link->ip, sizeof a_link_test.ip);
	}
}

void make_link(const char *name, char module, const char *ip, char local_module)
{
	traceit("sending link command to %s%c %s\n", name, module, ip);

	// The link request is our keepalive packet; the reflector admits
	// us by it if it is linked to us as well.
	ip_address dst;
	address_parse(ip, &dst);
	address_set_port(&dst, LISTEN_PORT);
	for (int i = 0; i < LINK_REQUESTS; i++)
		srv_send(OWNER, int(strlen(OWNER)) + 1, &dst);

	snprintf(to_ip, sizeof to_ip, "%s", ip);
	snprintf(to_call, sizeof to_call, "%s", name);
	to_mod = module;
	from_mod = local_module;
	traceit("trying to link from %s%c\n", OWNER, from_mod);
	link_since = wall_now();
	remember_link();
	link_event("link_up", false);
}

bool find_link_ip(const char *name, char ip[IP_TEXT_SIZE])
{
	snprintf(a_link_test.call, sizeof a_link_test.call, "%s", name);
	a_link_test.ip[0] = '\0';
	twalk(links, find_link_by_call);
	memcpy(ip, a_link_test.ip, IP_TEXT_SIZE);
	return ip[0] != '\0';
}

static void link_to(const unsigned char *frame)
{
	if (log_allowed(TRYING_TO_LINK_LINE))
		traceit("trying to link to %.7s\n", (const char *)frame + CMD_NAME);

	char name[7];
	memcpy(name, frame + CMD_NAME, 6);
	name[6] = '\0';
	char ip[IP_TEXT_SIZE];
	if (!find_link_ip(name, ip)) {
		if (log_allowed(NO_LINK_IP_LINE))
			traceit("Could not find IP to link with %s\n", name);
		return;
	}
	make_link(name, frame[CMD_MODULE], ip, frame[LOCAL_MODULE]);
}

void drop_link()
{
	// The removal line names the reflector being dropped.
	memcpy(a_user_test.ip, to_ip, sizeof a_user_test.ip);
	memcpy(a_user_test.call, to_call, sizeof a_user_test.call);
	if (delete_it(&a_user_test)) {
		num_users--;
		traceit("station %s%c %s unlinked\n", to_call, to_mod, to_ip);
		station_event("station_left", &a_user_test, "unlink");
	} else {
		traceit("Could not find the connected station %s %s to unlink\n", to_call, to_ip);
	}
	link_event("link_down", true);
	a_user_test.ip[0] = '\0';
	clear_link_state();
	forget_link();
}

void process_link_command(const unsigned char *frame)
{
	if (frame[CMD_VERB] == 'L' && memcmp(frame + CMD_NAME, "KVZ", 3) == 0 &&
	    is_module(frame[CMD_MODULE]) && is_module(frame[LOCAL_MODULE]) &&
	    to_ip[0] == '\0') {
		link_to(frame);
		return;
	}
	// An unlink only leaves the linked state: while unlinked, a ur of
	// zero bytes would otherwise match the empty to_call and to_mod.
	if (frame[CMD_VERB] == 'U' && to_ip[0] != '\0' &&
	    strncmp((const char *)frame + CMD_NAME, to_call, 6) == 0 &&
	    frame[CMD_MODULE] == (unsigned char)to_mod)
		drop_link();
}

// The linked reflector is told by its IP string, which names its whole
// address (the scope of a link-local one included), as the reflector
// rule of the admission does.
static bool is_linked_reflector(const char *ip)
{
	return to_ip[0] != '\0' && strcmp(ip, to_ip) == 0;
}

void rewrite_outbound_header(unsigned char *pkt, const a_user *user)
{
	if (!is_linked_reflector(user->ip) ||
	    pkt[DSVT_RPT1 + 7] != (unsigned char)from_mod)
		return;
	memcpy(pkt + DSVT_RPT1, to_call, 6);
	pkt[DSVT_RPT1 + 6] = ' ';
	pkt[DSVT_RPT1 + 7] = to_mod;
	memcpy(pkt + DSVT_RPT2, to_call, 6);
	pkt[DSVT_RPT2 + 6] = ' ';
	pkt[DSVT_RPT2 + 7] = 'G';
	calcPFCS(pkt);
}

void rewrite_inbound_header(unsigned char *pkt, const char *sender_ip)
{
	if (!is_linked_reflector(sender_ip) ||
	    pkt[DSVT_RPT1 + 7] != (unsigned char)to_mod)
		return;
	memcpy(pkt + DSVT_RPT1, OWNER, 6);
	pkt[DSVT_RPT1 + 7] = from_mod;
	memcpy(pkt + DSVT_RPT2, OWNER, 6);
	calcPFCS(pkt);
}
