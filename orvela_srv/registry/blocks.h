// SPDX-License-Identifier: GPL-3.0-or-later
// Blocks: callsigns and addresses kept out for a while, or until they
// are lifted, whatever ALLOW and USERS say.
//
// A block names a callsign (1 to 6 letters and digits, any case) or an
// address, IPv4 or IPv6, with an optional prefix length for a whole
// network ("198.51.100.0/24", "2001:db8:1::/48"). It lasts a number of
// minutes, at most MAX_BLOCK_MINUTES, or until unblock. A station it
// matches is refused at admission and removed by whoever makes the
// block (shell/control_commands.cpp, which also ends its turn).
//
// With a state directory (STATE_DIRECTORY, see link_file.h) the blocks
// are kept in its file BLOCKS_FILE_NAME, rewritten whole at every change
// the way the link file is, and read again at start: they survive a
// restart and a reload until they expire. One line a block, its text as
// written and the wall clock second it ends (0: until unblock):
//
//   DL1ABC 1798871400
//   198.51.100.0/24 0
#pragma once

#include <ctime>
#include <vector>

#include "base/address.h"
#include "registry/users.h"

struct a_block {
	char who[64];		// as written
	bool is_call;		// a callsign; else an address with a prefix
	char call[7];		// the callsign, upper case, zero-terminated
	ip_address net;		// the address, its bits past the prefix cleared
	int prefix;		// bits that must match
	time_t until;		// wall clock; 0: until unblock
};

constexpr int MAX_BLOCKS = 1000;
constexpr int MAX_BLOCK_MINUTES = 7 * 24 * 60;
constexpr const char *BLOCKS_FILE_NAME = "blocks";

// The blocks in the order they were made.
extern std::vector<a_block> blocks;

// Reads a WHO text into *b (until left 0); false when it is neither a
// callsign nor an address with a fitting prefix length.
bool parse_block_who(const char *who, a_block *b);

// True when the two name the same callsign or the same network.
bool same_block(const a_block *a, const a_block *b);

// True when b matches the station with this address and callsign field.
bool block_matches(const a_block *b, const ip_address *addr, const char call[7]);

// True when a block in force matches the station.
bool is_blocked(const ip_address *addr, const char call[7]);

// Adds b, or replaces a block on the same callsign or network; rewrites
// the file. False when MAX_BLOCKS are in force already.
bool add_block(const a_block *b);

// Lifts the block on the same callsign or network as b; rewrites the
// file. False when there is none.
bool remove_block(const a_block *b);

// Lifts every block whose time has come, each with "Block on %s
// expired" and an "unblock" event. The loop calls it with the heartbeat
// pass; a block is no longer in force from its second on even before.
void expire_blocks();

// At start: the blocks of the file, those expired meanwhile left out
// (and said so). A line out of its form is left out with its line;
// the start goes on in every case.
void restore_blocks();

// A "block" or "unblock" event for the watchers.
void block_event(const char *name, const a_block *b);

// No blocks, nothing written; for tests.
void reset_blocks();
