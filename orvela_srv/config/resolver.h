// SPDX-License-Identifier: GPL-3.0-or-later
// Host names looked up without holding the loop, by the c-ares library.
//
// The configuration reader resolves the LINK and GW_IP names. Before the
// loop runs (a start, the checker) it may wait for an answer, at most
// RESOLVE_TIMEOUT_MS. While the loop runs nothing may wait: whoever needs
// names asks for them here first (resolver_ask), the loop polls the
// resolver's sockets with its own (resolver_poll_fds, resolver_serve),
// and once resolver_busy() is false every name has its answer or has
// timed out; the reader then takes the answers kept here.
//
// One table of answers serves every asker; resolver_forget empties it.
// This module owns the resolver's channel and that table.
#pragma once

#include <poll.h>

#include "base/address.h"

// A name is given this long to resolve, counted from the last name asked
// while others were still out: a batch of names asked together ends
// together, at most this long after its last one.
constexpr int RESOLVE_TIMEOUT_MS = 5000;

// The most sockets the resolver has open at once.
constexpr int RESOLVER_POLL_FDS = 16;

// How the resolver may answer.
struct resolver_modes {
	// True while a name without an answer may be looked up and waited
	// for (before the loop); the loop sets it false, and a name not
	// asked for beforehand then counts as one that did not resolve.
	bool may_wait = true;
	// True: no name is ever looked up, each one fails at once, and only
	// numeric addresses resolve. The fuzz targets set it, so that no
	// random name leaves the host.
	bool offline = false;
};
extern resolver_modes the_resolver;

// Starts looking up host (both families) unless it has an answer or is
// out already. Names in the hosts file are answered at once.
void resolver_ask(const char *host);

// True while a name asked for has neither its answer nor its timeout.
bool resolver_busy();

// True when host was asked for since the last resolver_forget and is
// answered (with or without an address) or timed out.
bool resolver_done(const char *host);

// The first address of host in family (AF_INET, AF_INET6) from the
// answers; with the_resolver.may_wait a name not asked yet is looked up
// and waited for. False: no such address, no answer, or timed out.
bool resolver_get(const char *host, int family, ip_address *addr);

// Waits until resolver_busy() is false; only before the loop.
void resolver_wait();

// Cancels the names still out and forgets every answer.
void resolver_forget();

// The resolver's sockets for the loop's poll, into fds (room for
// RESOLVER_POLL_FDS); returns how many. None while nothing is out.
int resolver_poll_fds(struct pollfd *fds);

// After the poll: reads what the sockets got, sends what is due again,
// and ends the names whose time is up. Call it in every iteration,
// whether the poll timed out or not.
void resolver_serve(const struct pollfd *fds, int n);

// The name servers to ask instead of those of /etc/resolv.conf, as
// "127.0.0.1:5353,...": for tests. False when c-ares refuses the list.
bool resolver_use_servers(const char *servers);
