// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/reload.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/rtptime.h"
#include "base/wallclock.h"
#include "config/resolver.h"
#include "log/events.h"
#include "log/json.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "shell/notify.h"
#include "net/server_socket.h"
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
	json_number(e, "stations", station_count());
	event_send(e);
}

static void log_station(const a_user *user, void *)
{
	traceit("State: CALL=%s,ip=%s\n", user->call, user->ip);
}

void log_state()
{
	// The counts of left-out lines come before users=N.
	log_flush_summaries();
	traceit("State: users=%d, MAX_USERS=%d\n", station_count(), MAX_USERS);
	for_each_station(log_station, nullptr);
	if (linked())
		traceit("State: linked to %s%c %s from %s%c%s\n", the_link.to_call, the_link.to_mod,
			the_link.to_ip, OWNER, the_link.from_mod,
			reflector_waiting() ? ", waiting for the reflector" : "");
	else
		traceit("State: not linked\n");
	if (talker_active()) {
		char ip[IP_TEXT_SIZE];
		address_text(&the_talker.SAVED_ADDR, ip);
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

// The link stays while the table lists its reflector by name: at its
// address, or at the new one it moves to.
static void check_link()
{
	if (!linked())
		return;
	if (link_listed(the_link.to_call, the_link.to_ip))
		return;
	// A name server that is down for a moment (the weekly rotation's
	// reload) is no reason to drop the link: the entry stays as it was.
	if (link_unresolved(&running_config, the_link.to_call) &&
	    keep_link_entry(&running_config, the_link.to_call, the_link.to_ip)) {
		traceit("LINK %s kept at %s: its host did not resolve\n", the_link.to_call,
			the_link.to_ip);
		return;
	}
	// A name whose address changed (a host on dynamic DNS, an edited
	// LINK line): the link follows the name.
	char ip[IP_TEXT_SIZE];
	if (find_link_ip(the_link.to_call, ip)) {
		move_link(ip);
		return;
	}
	traceit("Link to %s %s not in the link table any more, dropping it\n", the_link.to_call,
		the_link.to_ip);
	drop_link();
}

// The stations the new rule refuses, noted in the walk; the walk
// cannot take records out of the tree it walks.
static void note_refused(const a_user *user, void *list)
{
	if (refusal(user->ip, user->call))
		((std::vector<a_user> *)list)->push_back(*user);
}

static void check_stations()
{
	std::vector<a_user> refused;
	for_each_station(note_refused, &refused);
	for (const a_user &user : refused)
		remove_if_refused(&user, "reload");
}

// The file's names asked, the file to be read when they are answered.
static bool reload_waiting;

static unsigned ended = 0;
static reload_result last;

unsigned reloads_ended()
{
	return ended;
}

const reload_result &last_reload_result()
{
	return last;
}

static reload_result still_waiting()
{
	reload_result r;
	r.outcome = reload_outcome::waiting;
	return r;
}

static reload_result not_applied(const char *why)
{
	reload_result r;
	r.outcome = reload_outcome::refused;
	r.why = why;
	return r;
}

// Why the last file read was refused, one sentence a finding.
static std::vector<std::string> refused_for;

static bool read_and_apply()
{
	configuration fresh = {};
	reset_config(&fresh);
	// The socket that is open decides which links can be reached, not
	// the LISTEN_IP that waits for the next start.
	config_findings found;
	if (read_config(config_file, &fresh, LISTEN_IP, &found) != 0) {
		log_config_reasons(found);
		refused_for = config_reasons(found);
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
// told, and the result kept for those who wait for it.
static reload_result end_reload(reload_result r)
{
	r.at = wall_now();
	log_state();
	notify_reloaded(r.why);
	reload_event(r.why);
	last = r;
	ended++;
	return r;
}

// The file read with the answers in, taken or refused.
static reload_result finish_reload()
{
	bool applied = read_and_apply();
	resolver_forget();
	if (applied)
		return end_reload(reload_result());
	// The reasons go with the reply where the reader gave any; a file
	// that could not be read at all is told in the log.
	reload_result r = not_applied(refused_for.empty()
					      ? "the configuration file is not valid, the running "
						"configuration is kept: the log says why"
					      : "the configuration file is not valid, the running "
						"configuration is kept");
	r.reasons = std::move(refused_for);
	refused_for.clear();
	return end_reload(r);
}

reload_result reload()
{
	// A reload asked while one waits for its names is that reload: it
	// reads the file as it is when the answers are in. Only the log is
	// reopened now.
	if (reload_waiting) {
		log_flush_summaries();
		if (log_reopen())
			log_state();
		return still_waiting();
	}
	notify_reloading();
	// The counts of left-out lines come before the lines below that
	// carry users=N.
	log_flush_summaries();
	if (log_reopen())
		log_state();
	if (!config_file)
		return end_reload(not_applied("no configuration file to read"));
	traceit("Reloading configuration file %s\n", config_file);
	// Names that a hosts file answers are in at once; the others are
	// awaited by reload_tick, with the loop running.
	resolver_forget();
	if (ask_config_names(config_file)) {
		reload_waiting = true;
		return still_waiting();
	}
	return finish_reload();
}

// Reloads are spaced a second apart at least, whoever asks: a SIGHUP or
// a control client's reload that comes within a second of the last
// reload is kept until that second is over, and all that come meanwhile
// make that one reload. A script that reloads in a loop so costs one
// reload and one set of state lines a second, not one per request; a
// single reload still runs at once.
static const RTPTime reload_spacing(1.0);
static bool reload_due = false;
static bool reloaded = false;
static RTPTime last_reload;

// True when a second has passed since the last reload began, or none
// has run yet.
static bool reload_may_run(RTPTime now)
{
	if (!reloaded || last_reload > now)
		return true;
	RTPTime since = now;
	since -= last_reload;
	return !(reload_spacing > since);
}

// The reload that was asked for, when its time has come; what reload()
// returns, or waiting while it waits for its second.
static reload_result reload_if_due()
{
	RTPTime now = RTPTime::CurrentTime();
	if (!reload_may_run(now))
		return still_waiting();
	reload_due = false;
	reloaded = true;
	last_reload = now;
	return reload();
}

reload_result reload_spaced()
{
	reload_due = true;
	return reload_if_due();
}

void reset_reload_spacing()
{
	reload_due = false;
	reloaded = false;
}

void reload_tick()
{
	if (reload_due)
		reload_if_due();
	if (reload_waiting && !resolver_busy()) {
		reload_waiting = false;
		finish_reload();
	}
}

bool reload_pending()
{
	return reload_waiting || reload_due;
}

void reset_reload()
{
	reload_waiting = false;
	resolver_forget();
}
