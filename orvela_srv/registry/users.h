// SPDX-License-Identifier: GPL-3.0-or-later
// The user table: registered stations, keepalive admission, heartbeat
// and timeout.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <search.h>

#include "base/address.h"
#include "log/counters.h"
#include "log/ratelimit.h"
#include "wire/packets.h"

// One registered station.
struct a_user {
	char ip[IP_TEXT_SIZE];	// IP string of its source address: the table's key
	char call[7];		// callsign of its last keepalive, zero-filled
	ip_address sin;		// where the server sends to it
	ip_address local;	// the address of this host it sends to: ours, as it knows it
	int16_t countdown;	// heartbeat passes left; never below -1
	time_t since;		// wall clock: when it was admitted
	time_t last_keepalive;	// and when its last keepalive came
};

constexpr int16_t KEEPALIVE_PASSES = 5;

// The table of registered stations: the records, ordered by compare_ip,
// and their number. The registry holds the one the server uses, in
// users.cpp, and only it adds or removes stations, so the count is
// always the number of records.
struct station_table {
	void *a_user_list = nullptr;
	int num_users = 0;
};

// The number of registered stations.
int station_count();

// The station with this address text, or null.
a_user *find_user(const char *ip);

// Calls visit with every station, once each, in table order, and arg.
// visit must not add or remove stations: whoever removes in a walk
// notes the stations and removes them after it.
void for_each_station(void (*visit)(const a_user *user, void *arg), void *arg);

// The IP strings compared byte by byte over their whole length (strcmp).
int compare_ip(const void *pa, const void *pb);

// Why the admission rule refuses a station with this address text and
// callsign field, leaving out the room test: "reflector not linked",
// "listed in USERS" or "not listed in USERS"; null when it admits it.
// A reload asks it again for every registered station; *reason, when
// given, says which it is.
const char *refusal(const char *ip, const char call[7], refusal_reason *reason = nullptr);

// A 7-byte datagram from a station, sent to our address to (none when
// the kernel did not say): refresh or admission. Everything to the
// station leaves from that address from then on.
void process_keepalive(const unsigned char *pkt, const ip_address *from, const ip_address *to);

// Sends OWNER to every station, counts them down, and then removes every
// station whose countdown went negative in this pass, in table order.
void run_heartbeat_pass();

// How a station leaves the table, and what is said of it.
struct removal {
	const char *how;     // in its line: "timeout", "kicked", ...
	log_kind kind;	     // of that line, for the log's limit
	const char *reason;  // of its "station_left" event
	bool ends_turn;	     // a talker removed so loses its turn
	// Writes the line in place of "call=CALL HOW, removed IP, users=N";
	// null for that line.
	void (*say)(const a_user *gone, const removal &r);
};

// Removes the station whose ip matches key->ip, the one way any station
// leaves the table (a timeout, a reload, a kick, a block, an unlink):
// logs the attempt, "Trying to remove CALL(IP)", then takes the record
// out, counts it, writes the line of r (its N the count after, coming
// after the counts of the lines held back that it includes: see
// log/ratelimit.h), sends the "station_left" event and, where r says
// so, ends the turn of the talker at its address. key->call names the
// station in the line and the event. False, with only the attempt
// logged, when no station has that ip.
bool remove_station(const a_user *key, const removal &r);

// Ends the turn of the talker at this host, if it is the talker: what it
// still sends is dropped. The relay owns the turn and sets it
// (relay/gateway.cpp); the registry, below the relay, reaches it only
// through this pointer.
extern void (*end_turn_of)(const ip_address *host);

// Removes the station when the admission rule refuses it now (a reload
// changed the rule, the link moved away from its address), with its
// "not admitted any more" line and a "station_left" event of reason; a
// talker removed so loses its turn. True when it went.
bool remove_if_refused(const a_user *user, const char *reason);

// Empties the table; for tests.
void reset_users();

// Takes the station out without a line, an event or the end of a turn,
// as if it had gone behind the server's back; for tests. True when it
// was there.
bool forget_station(const char *ip);

// The table the server uses, and another put in its place: for the
// fuzz target that keeps one table for each state of the link.
station_table station_table_now();
void use_station_table(const station_table &table);
