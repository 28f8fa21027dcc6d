// SPDX-License-Identifier: GPL-3.0-or-later
// What a SIGHUP asks for: a reload, without a cut.
//
// In this order: systemd is told that a reload begins; the log is
// reopened if it was moved aside (log_reopen), and then the state lines
// start the new file; the configuration file is read again, with the
// same reader and the same lines as at start, into a record of its own.
// An invalid file changes nothing ("Running configuration kept"). A
// valid one is taken over at once but for LISTEN_IF, LISTEN_IP and
// LISTEN_PORT, whose sockets stay as they are ("... changed, takes
// effect at the next start"): the link is dropped, as an unlink drops
// it, only when the link table no longer lists its reflector at its
// address; every registered station is asked the admission rule again
// and removed, with its line, only when it no longer passes (a talker
// removed so loses its turn); a MAX_USERS below the count removes
// nobody, and admits nobody until there is room. Then the state lines
// again, and systemd is told the reload is done.
//
// The host names of the file (GW_IP, LINK) are looked up first, with the
// loop running (config/resolver.h): when the resolver must be asked,
// reload() returns after "Reloading configuration file", and the file
// is read, and taken or refused, with the same lines, by reload_tick
// once every name is answered or has timed out (at most 5 s). A reload
// asked meanwhile only reopens the log: the waiting one reads the file
// as it is then.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// The configuration file named on the command line; main sets it.
extern const char *config_file;

// Wall clock time of the last reload that applied the file; 0 before.
extern time_t reloaded_at;

// What a reload did. Waiting: it waits for its second or for the
// answers to its host names, and ends later, in reload_tick (or in the
// reload that a SIGHUP or a control client asks for meanwhile); those
// who wait for it look at reloads_ended.
enum class reload_outcome {
	applied,
	waiting,
	refused
};
struct reload_result {
	reload_outcome outcome = reload_outcome::applied;
	// Refused: why, as a sentence for the operator.
	const char *why = nullptr;
	// Refused for the file: what the reader found wrong with it, one
	// sentence each; empty while the reader says it in the log alone.
	std::vector<std::string> reasons;
	// Wall clock time it ended; 0 while it waits.
	time_t at = 0;
};
reload_result reload();

// A reload as SIGHUP and the control socket's reload ask for it, at
// most one a second: at once when a second has passed since the last
// one began, else at the end of that second, one reload for all that
// were asked meanwhile. Returns what reload() returns, or waiting while
// it waits for its second.
reload_result reload_spaced();

// How many reloads have ended since the start, and the result of the
// last of them: a client that waits for a reload has its answer once
// the count has moved on from what it was when it began to wait.
unsigned reloads_ended();
const reload_result &last_reload_result();

// Called by the loop in every iteration: runs a reload whose second has
// come, and ends a reload whose names are in.
void reload_tick();

// True while a reload waits for its second or for the answers to its
// names.
bool reload_pending();

// No reload waiting for its second and none run yet; for tests.
void reset_reload_spacing();

// No reload waiting and no name out: for tests.
void reset_reload();

// The server's state into the log, lines beginning "State:": the count
// and MAX_USERS, each registered station in table order, the link, the
// talker, and "State: end". Not rate-limited: bounded by MAX_USERS.
void log_state();
