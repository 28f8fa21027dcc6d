// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/reload.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "base/wallclock.h"
#include "config/resolver.h"
#include "log/events.h"
#include "log/json.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "shell/control.h"
#include "shell/notify.h"
#include "net/sockets.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"

const char *config_file = nullptr;
time_t reloaded_at = 0;

// "reload" for the watchers: applied, or the reason it was not.
static void reload_event(const char *why_not)
{
	if (!watched())
		return;
	std::string e;
	event_begin(e, "reload");
	json_bool(e, "applied", why_not == nullptr);
	if (why_not)
		json_text(e, "reason", why_not);
	json_number(e, "stations", num_users);
	event_send(e);
}

static void log_station(const void *nodep, VISIT which, int)
{
	if (which != postorder && which != leaf)
		return;
	const a_user *user = *(a_user *const *)nodep;
	traceit("State: CALL=%s,ip=%s\n", user->call, user->ip);
}

void log_state()
{
	// The counts of left-out lines come before users=N.
	log_flush_summaries();
	traceit("State: users=%d, MAX_USERS=%d\n", num_users, MAX_USERS);
	twalk(a_user_list, log_station);
	if (to_ip[0] != '\0')
		traceit("State: linked to %s%c %s from %s%c%s\n", to_call, to_mod, to_ip, OWNER,
			from_mod, reflector_waiting() ? ", waiting for the reflector" : "");
	else
		traceit("State: not linked\n");
	if (address_is_set(&SAVED_ADDR)) {
		char ip[IP_TEXT_SIZE];
		address_text(&SAVED_ADDR, ip);
		traceit("State: talker ip=%s\n", ip);
	} else {
		traceit("State: no talker\n");
	}
	traceit("State: end\n");
}

// The sockets stay bound as they were at start: a changed LISTEN_ value
// is said and the running one kept.
static void keep_listening(configuration *fresh)
{
	if (strcmp(fresh->LISTEN_IF, LISTEN_IF) != 0)
		traceit("%s changed, takes effect at the next start\n", "LISTEN_IF");
	if (strcmp(fresh->LISTEN_IP, LISTEN_IP) != 0)
		traceit("%s changed, takes effect at the next start\n", "LISTEN_IP");
	if (fresh->LISTEN_PORT != LISTEN_PORT)
		traceit("%s changed, takes effect at the next start\n", "LISTEN_PORT");
	memcpy(fresh->LISTEN_IF, LISTEN_IF, sizeof fresh->LISTEN_IF);
	memcpy(fresh->LISTEN_IP, LISTEN_IP, sizeof fresh->LISTEN_IP);
	fresh->LISTEN_PORT = LISTEN_PORT;
}

// The link stays while the table lists its reflector, by name, at its
// address.
static void check_link()
{
	if (to_ip[0] == '\0')
		return;
	if (link_listed(to_call, to_ip))
		return;
	// A name server that is down for a moment (the weekly rotation's
	// reload) is no reason to drop the link: the entry stays as it was.
	if (link_unresolved(&running_config, to_call) &&
	    keep_link_entry(&running_config, to_call, to_ip)) {
		traceit("LINK %s kept at %s: its host did not resolve\n", to_call, to_ip);
		return;
	}
	traceit("Link to %s %s not in the link table any more, dropping it\n", to_call, to_ip);
	drop_link();
}

// A station the new rule refuses, noted in the walk; the walk cannot
// take records out of the tree it walks.
struct refused_station {
	a_user user;
	const char *why;
};

static void note_refused(const void *nodep, VISIT which, void *list)
{
	if (which != postorder && which != leaf)
		return;
	const a_user *user = *(a_user *const *)nodep;
	const char *why = refusal(user->ip, user->call);
	if (why)
		((std::vector<refused_station> *)list)->push_back({*user, why});
}

static void check_stations()
{
	std::vector<refused_station> refused;
	twalk_r(a_user_list, note_refused, &refused);
	for (const refused_station &r : refused) {
		if (!delete_it(&r.user))
			continue;
		num_users--;
		if (log_allowed(NOT_ADMITTED_LINE))
			traceit("call=%s not admitted any more (%s), removed %s, users=%d\n",
				r.user.call, r.why, r.user.ip, num_users);
		station_event("station_left", &r.user, "reload");
		// Its turn ends with it; what it still sends is dropped.
		if (same_host(&SAVED_ADDR, &r.user.sin))
			idle_release();
	}
}

// The file's names asked, the file to be read when they are answered.
static bool reload_waiting;

const char RELOAD_PENDING[] = "the reload waits for its host names";

static bool read_and_apply()
{
	configuration fresh = {};
	reset_config(&fresh);
	// The socket that is open decides which links can be reached, not
	// the LISTEN_IP that waits for the next start.
	config_findings found;
	if (read_config(config_file, &fresh, LISTEN_IP, &found) != 0) {
		log_config_reasons(found);
		reset_config(&fresh);
		traceit("Running configuration kept\n");
		return false;
	}
	keep_listening(&fresh);
	// The old tables go; the record, new tables and all, takes their
	// place. No pointer into the old tables is kept anywhere.
	reset_config(&running_config);
	running_config = fresh;
	set_gateway_address();
	check_link();
	check_stations();
	traceit("Configuration reloaded from %s\n", config_file);
	reloaded_at = wall_now();
	return true;
}

// The end of every reload: the state lines, systemd and the watchers
// told, and a control client that waits for it answered.
static const char *end_reload(const char *why_not)
{
	log_state();
	notify_reloaded();
	reload_event(why_not);
	control_reload_done(why_not);
	return why_not;
}

// The file read with the answers in, taken or refused.
static const char *finish_reload()
{
	bool applied = read_and_apply();
	resolver_forget();
	return end_reload(applied ? nullptr
				  : "the configuration file is not valid, the running "
				    "configuration is kept: the log says why");
}

const char *reload()
{
	// A reload asked while one waits for its names is that reload: it
	// reads the file as it is when the answers are in. Only the log is
	// reopened now.
	if (reload_waiting) {
		log_flush_summaries();
		if (log_reopen())
			log_state();
		return RELOAD_PENDING;
	}
	notify_reloading();
	// The counts of left-out lines come before the lines below that
	// carry users=N.
	log_flush_summaries();
	if (log_reopen())
		log_state();
	if (!config_file)
		return end_reload("no configuration file to read");
	traceit("Reloading configuration file %s\n", config_file);
	// Names that a hosts file answers are in at once; the others are
	// awaited by reload_tick, with the loop running.
	resolver_forget();
	if (ask_config_names(config_file)) {
		reload_waiting = true;
		return RELOAD_PENDING;
	}
	return finish_reload();
}

void reload_tick()
{
	if (reload_waiting && !resolver_busy()) {
		reload_waiting = false;
		finish_reload();
	}
}

bool reload_pending()
{
	return reload_waiting;
}

void reset_reload()
{
	reload_waiting = false;
	resolver_forget();
}
