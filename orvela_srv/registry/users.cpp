// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/users.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/rtptime.h"
#include "config/config.h"
#include "base/wallclock.h"
#include "log/events.h"
#include "log/json.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "net/send_queue.h"
#include "registry/blocks.h"
#include "registry/link.h"

void (*end_turn_of)(const ip_address *host) = nullptr;

// The registry's state: the table; the scratch record that is the
// search key of every lookup by address text (find_user overwrites it,
// so nothing is kept in it across a call); the stations found due in
// the walk of the current heartbeat pass, in table order (the walk
// cannot take records out of the tree it walks, so it notes them there
// and the pass removes them after the walk; the array grows to the
// largest number ever due in one pass and is kept for the next); and
// when the line about a reflector at another address was last said.
struct registry_state {
	station_table table;
	a_user a_user_test;
	a_user *due;
	int due_count;
	int due_room;
	RTPTime last_said;
	bool said;
};
static registry_state reg = {};

int station_count()
{
	return reg.table.num_users;
}

struct station_visit {
	void (*visit)(const a_user *user, void *arg);
	void *arg;
};

static void visit_node(const void *nodep, VISIT which, void *closure)
{
	if (which != postorder && which != leaf)
		return;
	const station_visit *v = (const station_visit *)closure;
	v->visit(*(a_user *const *)nodep, v->arg);
}

void for_each_station(void (*visit)(const a_user *user, void *arg), void *arg)
{
	station_visit v = {visit, arg};
	twalk_r(reg.table.a_user_list, visit_node, &v);
}

int compare_ip(const void *pa, const void *pb)
{
	return strcmp(((const a_user *)pa)->ip, ((const a_user *)pb)->ip);
}

a_user *find_user(const char *ip)
{
	// Copied, not printed: every datagram from a station looks itself
	// up here, and a formatted print is the dearer copy.
	a_user &key = reg.a_user_test;
	strncpy(key.ip, ip, sizeof key.ip - 1);
	key.ip[sizeof key.ip - 1] = '\0';
	void *node = tfind(&key, &reg.table.a_user_list, compare_ip);
	return node ? *(a_user **)node : nullptr;
}

// Bytes 0-5 of a keepalive packet up to the first zero byte; the rest
// of the field zero.
static void copy_callsign(char call[7], const unsigned char *pkt)
{
	strncpy(call, (const char *)pkt, 6);
	call[6] = '\0';
}

// Everything goes to a station's IP at LISTEN_PORT, whatever port it
// sent from; only LOCAL_USER is answered at its source port.
static void apply_port_rule(a_user *user, const unsigned char *pkt)
{
	if (memcmp(pkt, LOCAL_USER, 6) != 0)
		address_set_port(&user->sin, LISTEN_PORT);
}

const char *refusal(const char *ip, const char call[7], refusal_reason *reason)
{
	refusal_reason unused;
	if (!reason)
		reason = &unused;
	// A callsign beginning with KVZ is another reflector: only the one
	// this server is linked to may register.
	if (strncmp(call, "KVZ", 3) == 0 && strcmp(ip, the_link.to_ip) != 0) {
		*reason = REFUSED_REFLECTOR;
		return "reflector not linked";
	}
	bool listed = tfind(call, &allowed_blocked, compare_call) != nullptr;
	if (ALLOW && listed) {
		*reason = REFUSED_LISTED;
		return "listed in USERS";
	}
	if (!ALLOW && !listed) {
		*reason = REFUSED_NOT_LISTED;
		return "not listed in USERS";
	}
	return nullptr;
}

// The admission tests for a new station at address text ip with the
// callsign field call.
static bool admitted(const char *ip, const char call[7])
{
	if (reg.table.num_users + 1 > MAX_USERS) {
		counters.refused[REFUSED_FULL]++;
		return false;
	}
	refusal_reason reason;
	if (!refusal(ip, call, &reason))
		return true;
	counters.refused[reason]++;
	return false;
}

// A "station_joined" or "station_left" event for the watchers (reason
// null for a join): the station, and the count after the change.
static void station_event(const char *name, const a_user *user, const char *reason)
{
	if (!watched())
		return;
	std::string e;
	event_begin(e, name);
	json_field(e, "call", user->call, 6);
	json_text(e, "ip", user->ip);
	if (reason)
		json_text(e, "reason", reason);
	json_number(e, "stations", reg.table.num_users);
	event_send(e);
}

// The linked reflector's name from another address than its LINK entry
// (a host with several): refused like any reflector not linked, which
// would leave the link dead without a word, so it is said, at most once
// a minute. The cost of the own limit: such lines are not counted with
// the shared limit's.
static void note_other_address(const char *ip, const char call[7])
{
	if (!linked() || strncmp(call, the_link.to_call, 6) != 0 || strcmp(ip, the_link.to_ip) == 0)
		return;
	RTPTime now = RTPTime::CurrentTime();
	RTPTime since = now;
	since -= reg.last_said;
	if (reg.said && since.GetSeconds() < 60)
		return;
	reg.said = true;
	reg.last_said = now;
	traceit("Keepalive from %s at %s refused: the link is to %s, its LINK address\n", call, ip,
		the_link.to_ip);
}

void process_keepalive(const unsigned char *pkt, const ip_address *from, const ip_address *to)
{
	// A source without an IP string that fits (only a link-local
	// address with a long interface name can lack one) cannot be keyed.
	char ip[IP_TEXT_SIZE];
	if (!address_text(from, ip))
		return;

	a_user *user = find_user(ip);
	if (user) {
		// A station that turns into a blocked callsign is not
		// refreshed, and times out.
		if (strncmp(user->call, (const char *)pkt, 6) != 0 && !blocks.empty()) {
			char call[7] = {};
			copy_callsign(call, pkt);
			if (is_blocked(from, call))
				return;
		}
		user->countdown = KEEPALIVE_PASSES;
		user->last_keepalive = wall_now();
		user->sin = *from;
		user->local = *to;
		copy_callsign(user->call, pkt);
		apply_port_rule(user, pkt);
		return;
	}

	memset(call_test, 0, sizeof call_test);
	copy_callsign(call_test, pkt);
	if (is_blocked(from, call_test)) {
		counters.refused[REFUSED_BLOCKED]++;
		return;
	}
	if (!admitted(ip, call_test)) {
		note_other_address(ip, call_test);
		return;
	}

	user = (a_user *)malloc(sizeof *user);
	if (!user) {
		traceit("malloc() failed for new ip=%s\n", ip);
		return;
	}
	memset(user, 0, sizeof *user);
	user->countdown = KEEPALIVE_PASSES;
	user->since = user->last_keepalive = wall_now();
	user->sin = *from;
	user->local = *to;
	memcpy(user->ip, ip, sizeof user->ip);
	copy_callsign(user->call, pkt);
	apply_port_rule(user, pkt);

	if (!tsearch(user, &reg.table.a_user_list, compare_ip)) {
		traceit("tsearch() failed to add CALL=%s,ip=%s\n", user->call, user->ip);
		free(user);
		return;
	}
	reg.table.num_users++;
	if (log_allowed(NEW_CALL_LINE))
		traceit("new CALL=%s,ip=%s, users=%d\n", user->call, user->ip, reg.table.num_users);
	station_event("station_joined", user, nullptr);
}

static void note_due(const a_user *user)
{
	if (reg.due_count == reg.due_room) {
		int room = reg.due_room ? 2 * reg.due_room : 16;
		a_user *grown = (a_user *)realloc(reg.due, room * sizeof *reg.due);
		// Without memory the station stays at -1 and is removed in a
		// later pass.
		if (!grown)
			return;
		reg.due = grown;
		reg.due_room = room;
	}
	reg.due[reg.due_count++] = *user;
}

static void send_heartbeat(const a_user *station, void *)
{
	// The registry's own record: the walk hands it out read-only.
	a_user *user = const_cast<a_user *>(station);
	if (user->countdown >= 0)
		user->countdown--;
	if (user->countdown < 0) {
		note_due(user);
		if (log_allowed(COUNTDOWN_LINE))
			traceit("countdown for %s(%s) negative\n", user->call, user->ip);
	}
	queue_datagram(OWNER, int(strlen(OWNER)) + 1, &user->sin, &user->local);
}

void run_heartbeat_pass()
{
	reg.due_count = 0;
	for_each_station(send_heartbeat, nullptr);
	// The stations removed below have been sent their keepalive first.
	flush_datagrams();
	// Every station due in this pass goes, in table order: when many
	// fall silent at once, none of them stays in the table longer than
	// the 25 to 30 s a single one would.
	static const removal timeout = {"timeout", TIMEOUT_REMOVED_LINE, "timeout", false, nullptr};
	for (int i = 0; i < reg.due_count; i++) {
		const a_user *key = &reg.due[i];
		if (!remove_station(key, timeout))
			traceit("Failed to remove call=%s, ip=%s\n", key->call, key->ip);
	}
	reg.due_count = 0;
}

// Takes the record whose ip matches key->ip out of the table and frees
// it, its address into *sin; false when there is none.
static bool take_out(const a_user *key, ip_address *sin)
{
	void *node = tfind(key, &reg.table.a_user_list, compare_ip);
	if (!node)
		return false;
	a_user *user = *(a_user **)node;
	*sin = user->sin;
	tdelete(key, &reg.table.a_user_list, compare_ip);
	free(user);
	reg.table.num_users--;
	return true;
}

bool remove_station(const a_user *key, const removal &r)
{
	if (log_allowed(TRYING_TO_REMOVE_LINE))
		traceit("Trying to remove %s(%s)\n", key->call, key->ip);
	// A copy: the record goes, and key may be it.
	a_user gone = *key;
	ip_address sin;
	if (!take_out(&gone, &sin))
		return false;
	if (log_allowed(r.kind)) {
		if (r.say)
			r.say(&gone, r);
		else
			traceit("call=%s %s, removed %s, users=%d\n", gone.call, r.how, gone.ip,
				reg.table.num_users);
	}
	station_event("station_left", &gone, r.reason);
	// Its turn ends with it; what it still sends is dropped.
	if (r.ends_turn && end_turn_of)
		end_turn_of(&sin);
	return true;
}

bool remove_if_refused(const a_user *user, const char *reason)
{
	const char *why = refusal(user->ip, user->call);
	if (!why)
		return false;
	std::string how = std::string("not admitted any more (") + why + ")";
	return remove_station(user, {how.c_str(), NOT_ADMITTED_LINE, reason, true, nullptr});
}

bool forget_station(const char *ip)
{
	a_user key = {};
	snprintf(key.ip, sizeof key.ip, "%s", ip);
	ip_address sin;
	return take_out(&key, &sin);
}

void reset_users()
{
	tdestroy(reg.table.a_user_list, free);
	free(reg.due);
	reg = {};
}

station_table station_table_now()
{
	return reg.table;
}

void use_station_table(const station_table &table)
{
	reg.table = table;
}
