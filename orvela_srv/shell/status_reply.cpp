// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/status_reply.h"

#include <cstring>
#include <search.h>

#include "config/config.h"
#include "log/json.h"
#include "log/ratelimit.h"
#include "net/capture_socket.h"
#include "registry/blocks.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "relay/heard.h"
#include "relay/streams.h"
#include "shell/reload.h"

// Builds the JSON reply that describes the running server, by appending to one string that is
// passed down through the builders. status_object opens the outer object and calls the section
// builders in a fixed order; lists come from walks whose callbacks receive that same string as
// their untyped argument. Nothing is cached: the values are read from the running configuration,
// the registry and the relay state at the moment of the call. Each json_open needs its matching
// json_close on every path, or the rest of the reply nests wrongly.
const char *server_version = "";
time_t server_started = 0;

static void server_object(std::string &out)
{
	json_open(out, "server", '{');
	json_text(out, "version", server_version);
	json_field(out, "owner", OWNER, 6);
	json_time(out, "started", server_started);
	json_time(out, "reloaded", reloaded_at);
	// The last reload, while it was a refusal: when, and why.
	const reload_result &last = last_reload_result();
	// Only a reload that has ended replaces this result, so a refusal stays in the reply while a
	// later reload is still waiting. Before the first reload the outcome is the default, applied,
	// which gives null here.
	if (last.outcome == reload_outcome::refused) {
		json_open(out, "reload_refused", '{');
		json_time(out, "at", last.at);
		json_text(out, "error", last.why);
		json_texts(out, "reasons", last.reasons);
		json_close(out, '}');
	} else {
		json_null(out, "reload_refused");
	}
	// The pointer is null until main sets it, hence the empty text in its place.
	json_text(out, "config", config_file ? config_file : "");
	json_number(out, "max_users", MAX_USERS);
	json_bool(out, "allow", ALLOW);
	json_text(out, "listen_ip", LISTEN_IP);
	json_number(out, "listen_port", LISTEN_PORT);
	json_text(out, "capture_if", LISTEN_IF);
	json_bool(out, "capture_open", the_capture_socket.raw_sock >= 0);
	json_close(out, '}');
}

// Callback of for_each_station; arg must be the std::string being built. The object has no key
// because it is an element of the "stations" array.
static void station_object(const a_user *user, void *arg)
{
	std::string &out = *(std::string *)arg;
	json_open(out, nullptr, '{');
	json_field(out, "call", user->call, 6);
	json_text(out, "ip", user->ip);
	json_number(out, "port", address_port(&user->sin));
	json_time(out, "since", user->since);
	json_time(out, "last_keepalive", user->last_keepalive);
	json_number(out, "countdown", user->countdown);
	json_close(out, '}');
}

// The fields of a stream after its source.
static void stream_fields(std::string &out, const heard_stream *s, bool with_end)
{
	json_header_fields(out, *s);
	json_time(out, "start", s->start);
	// talker_object passes false, as it describes a turn still going on; heard_object passes true.
	if (with_end)
		json_time(out, "end", s->end);
	json_number(out, "frames", s->frames);
}

// A station talking to the gateway comes first; a local stream is reported only when no such
// talker is active, and null when there is neither. Readers tell the two shapes apart by "source":
// only a station has "ip" and "talk_left".
static void talker_object(std::string &out)
{
	if (talker_active()) {
		char ip[IP_TEXT_SIZE];
		address_text(&the_talker.SAVED_ADDR, ip);
		json_open(out, "talker", '{');
		json_text(out, "source", "station");
		// A talker that timed out meanwhile still ends its stream.
		const a_user *user = find_user(ip);
		const heard_stream *s = followed(the_talker.remote_stream);
		// The user table is asked first and the stream's own callsign stands in when the station
		// has left it. Either lookup may find nothing; with both empty the object simply has no
		// "call".
		if (user)
			json_field(out, "call", user->call, 6);
		else if (s)
			json_field(out, "call", s->call, 6);
		json_text(out, "ip", ip);
		if (s)
			stream_fields(out, s, false);
		// Seconds until TALK_LIMIT ends the turn; null: no limit.
		if (int left = talk_left(); left >= 0)
			json_number(out, "talk_left", left);
		else
			json_null(out, "talk_left");
		json_close(out, '}');
	} else if (const heard_stream *s = newest_local_stream()) {
		json_open(out, "talker", '{');
		json_text(out, "source", "local");
		stream_fields(out, s, false);
		json_close(out, '}');
	} else {
		json_null(out, "talker");
	}
}

void link_object(std::string &out)
{
	if (!linked()) {
		json_null(out, "link");
		return;
	}
	json_open(out, "link", '{');
	json_field(out, "reflector", the_link.to_call, 6);
	// The modules are single characters without a terminator, so each is passed by address with a
	// length of 1.
	json_field(out, "module", &the_link.to_mod, 1);
	json_field(out, "local_module", &the_link.from_mod, 1);
	json_text(out, "ip", the_link.to_ip);
	json_time(out, "since", the_link.link_since);
	// Registered: the reflector has linked back and keeps itself in
	// the user table.
	json_bool(out, "registered", find_user(the_link.to_ip) != nullptr);
	json_close(out, '}');
}

void block_object(std::string &out, const char *key, const a_block *b)
{
	json_open(out, key, '{');
	json_text(out, "who", b->who);
	json_time(out, "until", b->until);
	// Who made it, when and why: null for a block of an older file.
	json_time(out, "at", b->at);
	// An empty string means not recorded and is sent as null, so that a client need not treat ""
	// as a name.
	if (b->by[0])
		json_text(out, "by", b->by);
	else
		json_null(out, "by");
	if (b->reason[0])
		json_text(out, "reason", b->reason);
	else
		json_null(out, "reason");
	json_close(out, '}');
}

static void heard_object(std::string &out, const heard_stream *s)
{
	json_open(out, nullptr, '{');
	json_text(out, "source", s->local ? "local" : "station");
	if (!s->local) {
		json_field(out, "call", s->call, 6);
		json_text(out, "ip", s->ip);
	}
	stream_fields(out, s, true);
	json_close(out, '}');
}

// Writes one number per reason, zeros included, so the set of keys stays the same from reply to
// reply. counts and names are parallel arrays, and both must hold at least n entries.
static void reasons(std::string &out, const char *key, const uint64_t *counts,
		    const char *const *names, int n)
{
	json_open(out, key, '{');
	for (int i = 0; i < n; i++)
		json_number(out, names[i], int64_t(counts[i]));
	json_close(out, '}');
}

static void counters_object(std::string &out)
{
	json_open(out, "counters", '{');
	json_number(out, "frames_captured", counters.capture_frames);
	json_number(out, "packets_to_stations", int64_t(counters.packets_to_stations));
	json_number(out, "packets_to_gateway", int64_t(counters.packets_to_gateway));
	json_number(out, "streams_local", int64_t(counters.streams_local));
	json_number(out, "streams_remote", int64_t(counters.streams_remote));
	reasons(out, "dropped", counters.dropped, DROP_NAMES, DROP_REASONS);
	reasons(out, "refused", counters.refused, REFUSAL_NAMES, REFUSAL_REASONS);
	json_number(out, "log_held_back", log_held_back_total());
	json_close(out, '}');
}

static void listed_call(const void *nodep, VISIT which, void *arg)
{
	// twalk_r visits an inner node three times and a leaf once; taking only postorder and leaf
	// writes each entry once, in the tree's order. With root M and children A and Z, that gives A,
	// M, Z.
	if (which == postorder || which == leaf)
		json_field(*(std::string *)arg, nullptr, *(const char *const *)nodep, 6);
}

static void listed_link(const void *nodep, VISIT which, void *arg)
{
	if (which != postorder && which != leaf)
		return;
	std::string &out = *(std::string *)arg;
	// A tree node begins with the pointer to its entry, so nodep is a pointer to that pointer and
	// is dereferenced once to reach the link.
	const a_link *link = *(const a_link *const *)nodep;
	json_open(out, nullptr, '{');
	json_field(out, "name", link->call, 6);
	json_text(out, "ip", link->ip);
	json_close(out, '}');
}

// The configuration the server runs on, as the key table names its
// settings: what a link command may name, and what USERS does, answered
// without reading the file, which may have changed since.
static void config_object(std::string &out)
{
	configuration *c = &running_config;
	json_open(out, "config", '{');
	json_open(out, "settings", '{');
	// The key table drives this loop, so a new setting of a kind handled here appears without a
	// change; a key of another kind is left out.
	for (const config_key &k : CONFIG_KEYS) {
		if (k.kind == CALLSIGN)
			json_field(out, k.name, text_field(c, k), int(k.size));
		else if (k.kind == TEXT || k.kind == HOST || k.kind == SOURCE)
			json_text(out, k.name, text_field(c, k));
		else if (k.kind == NUMBER)
			json_number(out, k.name, *number_field(c, k));
		else if (k.kind == FLAG)
			json_bool(out, k.name, *flag_field(c, k));
	}
	json_close(out, '}');
	// ALLOW=Y lets in everybody but the callsigns of USERS.
	json_open(out, "users", '{');
	// The same tree serves both meanings: with ALLOW set its callsigns are the ones kept out,
	// otherwise the only ones let in. A client must read "list" before "calls".
	json_text(out, "list", c->ALLOW ? "block" : "allow");
	json_open(out, "calls", '[');
	// An empty tree is a null root, for which twalk_r calls nothing, leaving an empty array.
	twalk_r(c->allowed_blocked, listed_call, &out);
	json_close(out, ']');
	json_close(out, '}');
	json_open(out, "links", '[');
	twalk_r(c->links, listed_link, &out);
	json_close(out, ']');
	// LINK lines whose host is asked again until it resolves.
	json_open(out, "looking_up", '[');
	for (int i = 0; i < c->unresolved_count; i++) {
		json_open(out, nullptr, '{');
		json_field(out, "name", c->unresolved[i].name, 6);
		json_text(out, "host", c->unresolved[i].host);
		json_close(out, '}');
	}
	json_close(out, ']');
	json_close(out, '}');
}

// Appends a keyed member, not a whole document: the caller supplies the enclosing braces.
void status_object(std::string &out)
{
	json_open(out, "status", '{');
	server_object(out);
	json_open(out, "stations", '[');
	for_each_station(station_object, &out);
	json_close(out, ']');
	talker_object(out);
	link_object(out);
	json_open(out, "blocks", '[');
	for (const a_block &b : blocks)
		block_object(out, nullptr, &b);
	json_close(out, ']');
	json_open(out, "last_heard", '[');
	for (int i = 0; i < streams_heard(); i++)
		heard_object(out, heard(i));
	json_close(out, ']');
	heard_status(out);
	counters_object(out);
	config_object(out);
	json_close(out, '}');
}
