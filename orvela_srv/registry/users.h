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

extern void *a_user_list;	// a_user records ordered by compare_ip
extern int num_users;
// Scratch record: the search key of every lookup by address text.
// find_user overwrites it, so nothing is kept in it across a call; the
// heartbeat pass keeps its due stations apart, in users.cpp.
extern a_user a_user_test;

// The IP strings compared byte by byte over their whole length (strcmp).
int compare_ip(const void *pa, const void *pb);

// Why the admission rule refuses a station with this address text and
// callsign field, leaving out the room test: "reflector not linked",
// "listed in USERS" or "not listed in USERS"; null when it admits it.
// A reload asks it again for every registered station; *reason, when
// given, says which it is.
const char *refusal(const char *ip, const char call[7], refusal_reason *reason = nullptr);

// A "station_joined" or "station_left" event for the watchers (reason
// null for a join): the station, and the count after the change.
void station_event(const char *name, const a_user *user, const char *reason);

// A 7-byte datagram from a station, sent to our address to (none when
// the kernel did not say): refresh or admission. Everything to the
// station leaves from that address from then on.
void process_keepalive(const unsigned char *pkt, const ip_address *from, const ip_address *to);

// Sends OWNER to every station, counts them down, and then removes every
// station whose countdown went negative in this pass, in table order.
void run_heartbeat_pass();
void send_heartbeat(const void *nodep, VISIT which, int depth);

// The line of a station gone from the table, "call=CALL HOW, removed
// IP, users=N", for every way one goes (a timeout, a reload, a kick, a
// block), written as the log's limit for kind lets it: its N comes after
// the counts of the lines held back that it includes (log/ratelimit.h).
void log_removal(const a_user *user, const char *how, log_kind kind);

// Removes the station when the admission rule refuses it now (a reload
// changed the rule, the link moved away from its address), with its
// "not admitted any more" line and a "station_left" event of reason; a
// talker removed so loses its turn. True when it went.
bool remove_if_refused(const a_user *user, const char *reason);

// Removes the station whose ip matches key->ip; logs the attempt first.
// The caller adjusts num_users.
bool delete_it(const a_user *key);

// The station with this address text, or null.
a_user *find_user(const char *ip);

// Empties the table; for tests.
void reset_users();
