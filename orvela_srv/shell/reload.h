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
#pragma once

#include <ctime>

// The configuration file named on the command line; main sets it.
extern const char *config_file;

// Wall clock time of the last reload that applied the file; 0 before.
extern time_t reloaded_at;

// Null when the file was read and applied; otherwise why not, as a
// sentence for the operator.
const char *reload();

// The server's state into the log, lines beginning "State:": the count
// and MAX_USERS, each registered station in table order, the link, the
// talker, and "State: end". Not rate-limited: bounded by MAX_USERS.
void log_state();
