// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "base/rtptime.h"
#include "config/config.h"
#include "base/wallclock.h"
#include "log/events.h"
#include "log/json.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "net/server_socket.h"
#include "registry/link_file.h"
#include "wire/packets.h"

reflector_link the_link = {};

// "link_up" or "link_down" for the watchers, with the link state; the
// count of stations when the reflector has left the table.
static void link_event(const char *name, bool table_changed)
{
	if (!watched())
		return;
	std::string e;
	event_begin(e, name);
	json_field(e, "reflector", the_link.to_call, 6);
	json_field(e, "module", &the_link.to_mod, 1);
	json_field(e, "local_module", &the_link.from_mod, 1);
	json_text(e, "ip", the_link.to_ip);
	if (table_changed)
		json_number(e, "stations", station_count());
	event_send(e);
}

// Offsets in the captured header frame of the parts of a command in ur
// and of the local module letter in rpt1.
enum {
	CMD_NAME = GW_UR,	 // "KVZ" and three characters
	CMD_MODULE = GW_UR + 6,	 // module on the reflector
	CMD_VERB = GW_UR + 7,	 // 'L' link, 'U' unlink
	LOCAL_MODULE = GW_RPT1 + 7,
};

static const int LINK_REQUESTS = 5;

// While linked and the reflector is not registered (it never answered,
// or it timed out), the link request goes again every 30 s: after an
// outage neither side would otherwise send the other anything, since
// heartbeats go only to registered stations.
static const uint32_t LINK_RETRY_SECONDS = 30;

bool link_listed(const char *name, const char *ip)
{
	const a_link *entry = find_link_by_ip(&running_config, ip);
	return entry && strcmp(entry->call, name) == 0;
}

void clear_link_state()
{
	memset(the_link.to_ip, 0, sizeof the_link.to_ip);
	memset(the_link.to_call, 0, sizeof the_link.to_call);
	the_link.to_mod = 0;
	the_link.from_mod = 0;
	the_link.link_since = 0;
	the_link.reflector_seen = false;
	the_link.silence_said = false;
}

bool reflector_waiting()
{
	return linked() && !find_user(the_link.to_ip);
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

// The link request is our keepalive packet; the reflector admits us by
// it if it is linked to us as well, and only from the address its link
// table holds for us: LINK_SOURCE, where it is set. Returns how many of
// the five the kernel took; *err is the error of the last it refused.
static int send_link_request(const char *ip, int *err)
{
	ip_address dst;
	address_parse(ip, &dst);
	address_set_port(&dst, LISTEN_PORT);
	// From the address the reflector lists for us, where the host has
	// several and the setting names it; one of the other family is no
	// source for this request.
	ip_address source = {};
	if (LINK_SOURCE[0] != '\0' && address_parse(LINK_SOURCE, &source) &&
	    source.sa.sa_family != dst.sa.sa_family)
		source = {};
	int sent = 0;
	for (int i = 0; i < LINK_REQUESTS; i++) {
		if (srv_send(OWNER, int(strlen(OWNER)) + 1, &dst, &source))
			sent++;
		else
			*err = errno;
	}
	the_link.last_request = RTPTime::CurrentTime();
	return sent;
}

void make_link(const char *name, char module, const char *ip, char local_module)
{
	// Logged as sent only once the kernel took it. A link whose request
	// could not leave (no route yet at start) is made all the same, and
	// the request goes again every 30 s.
	int err = 0;
	if (send_link_request(ip, &err) > 0) {
		if (log_allowed(SENDING_LINK_LINE))
			traceit("sending link command to %s%c %s\n", name, module, ip);
	} else if (log_allowed(LINK_NOT_SENT_LINE)) {
		traceit("Link request to %s%c %s not sent, errno=%d\n", name, module, ip, err);
	}

	clear_link_state();
	snprintf(the_link.to_ip, sizeof the_link.to_ip, "%s", ip);
	snprintf(the_link.to_call, sizeof the_link.to_call, "%s", name);
	the_link.to_mod = module;
	the_link.from_mod = local_module;
	if (log_allowed(LINKED_FROM_LINE))
		traceit("trying to link from %s%c\n", OWNER, the_link.from_mod);
	the_link.link_since = wall_now();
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

static void say_unlinked(const a_user *, const removal &)
{
	traceit("station %s%c %s unlinked, users=%d\n", the_link.to_call, the_link.to_mod,
		the_link.to_ip, station_count());
}

void drop_link()
{
	// The removal line names the reflector being dropped.
	a_user key = {};
	memcpy(key.ip, the_link.to_ip, sizeof key.ip);
	memcpy(key.call, the_link.to_call, sizeof key.call);
	// The turn ends below, registered or not.
	static const removal unlink = {"unlinked", UNLINKED_LINE, "unlink", false, say_unlinked};
	if (!remove_station(&key, unlink) && log_allowed(UNLINK_NOT_FOUND_LINE))
		traceit("Could not find the connected station %s %s to unlink\n", the_link.to_call,
			the_link.to_ip);
	// Also a reflector that timed out still holds the turn it had.
	ip_address host;
	if (end_turn_of && address_parse(the_link.to_ip, &host))
		end_turn_of(&host);
	link_event("link_down", true);
	clear_link_state();
	forget_link();
}

void move_link(const char *ip)
{
	char old_ip[IP_TEXT_SIZE];
	memcpy(old_ip, the_link.to_ip, sizeof old_ip);
	traceit("Link to %s%c moved from %s to %s, where the link table lists it now\n",
		the_link.to_call, the_link.to_mod, old_ip, ip);
	snprintf(the_link.to_ip, sizeof the_link.to_ip, "%s", ip);
	the_link.reflector_seen = false;
	the_link.silence_said = false;
	int err = 0;
	send_link_request(the_link.to_ip, &err);
	remember_link();
	link_event("link_up", false);
	a_user *old = find_user(old_ip);
	if (old)
		remove_if_refused(old, "unlink");
}

void link_tick()
{
	if (!linked())
		return;
	RTPTime now = RTPTime::CurrentTime();
	RTPTime since = now;
	since -= the_link.last_look;
	if (since.GetSeconds() < 1)
		return;
	the_link.last_look = now;
	if (find_user(the_link.to_ip)) {
		if (the_link.silence_said)
			traceit("Reflector %s%c %s back\n", the_link.to_call, the_link.to_mod,
				the_link.to_ip);
		the_link.silence_said = false;
		the_link.reflector_seen = true;
		return;
	}
	since = now;
	since -= the_link.last_request;
	bool due = since.GetSeconds() >= LINK_RETRY_SECONDS;
	// Said once, when a registered reflector has gone or one that never
	// answered is asked again.
	if (!the_link.silence_said && (the_link.reflector_seen || due)) {
		traceit("Reflector %s%c %s silent, waiting for the reflector\n", the_link.to_call,
			the_link.to_mod, the_link.to_ip);
		the_link.silence_said = true;
	}
	the_link.reflector_seen = false;
	if (due) {
		int err = 0;
		send_link_request(the_link.to_ip, &err);
	}
}

void process_link_command(const unsigned char *frame)
{
	if (frame[CMD_VERB] == 'L' && memcmp(frame + CMD_NAME, "KVZ", 3) == 0 &&
	    is_module(frame[CMD_MODULE]) && is_module(frame[LOCAL_MODULE]) && !linked()) {
		link_to(frame);
		return;
	}
	// An unlink only leaves the linked state: while unlinked, a ur of
	// zero bytes would otherwise match the empty to_call and to_mod.
	if (frame[CMD_VERB] == 'U' && linked() &&
	    strncmp((const char *)frame + CMD_NAME, the_link.to_call, 6) == 0 &&
	    frame[CMD_MODULE] == (unsigned char)the_link.to_mod)
		drop_link();
}

// The linked reflector is told by its IP string, which names its whole
// address (the scope of a link-local one included), as the reflector
// rule of the admission does.
static bool is_linked_reflector(const char *ip)
{
	return linked() && strcmp(ip, the_link.to_ip) == 0;
}

void rewrite_outbound_header(unsigned char *pkt, const a_user *user)
{
	if (!is_linked_reflector(user->ip) ||
	    pkt[DSVT_RPT1 + 7] != (unsigned char)the_link.from_mod)
		return;
	memcpy(pkt + DSVT_RPT1, the_link.to_call, 6);
	pkt[DSVT_RPT1 + 6] = ' ';
	pkt[DSVT_RPT1 + 7] = the_link.to_mod;
	memcpy(pkt + DSVT_RPT2, the_link.to_call, 6);
	pkt[DSVT_RPT2 + 6] = ' ';
	pkt[DSVT_RPT2 + 7] = 'G';
	calcPFCS(pkt);
}

void rewrite_inbound_header(unsigned char *pkt, const char *sender_ip)
{
	if (!is_linked_reflector(sender_ip) || pkt[DSVT_RPT1 + 7] != (unsigned char)the_link.to_mod)
		return;
	memcpy(pkt + DSVT_RPT1, OWNER, 6);
	pkt[DSVT_RPT1 + 7] = the_link.from_mod;
	memcpy(pkt + DSVT_RPT2, OWNER, 6);
	calcPFCS(pkt);
}
