// SPDX-License-Identifier: GPL-3.0-or-later
// Blocks: callsigns and addresses kept out for a while, or until they
// are lifted, whatever ALLOW and USERS say.
//
// A block names a callsign (1 to 6 letters and digits, taken in any
// case and kept in upper case) or an address, IPv4 or IPv6, with an
// optional prefix length for a whole network ("198.51.100.0/24",
// "2001:db8:1::/48"). It lasts a number of minutes, at most
// MAX_BLOCK_MINUTES, or until unblock. A station it matches is refused
// at admission and removed by whoever makes the block
// (shell/control_commands.cpp, which also ends its turn). It carries
// who made it, when, and an optional reason, for the operator.
//
// A station's keepalive is looked up in an index of the blocks, by its
// callsign and by its address under each prefix length in use, so a
// refused keepalive costs the same with 1000 blocks as with one.
//
// A timed block runs on the monotonic clock while the server runs: a
// step of the wall clock neither ends nor stretches it. Its wall clock
// end is what the status shows and the file keeps; the heartbeat pass
// moves it to the wall clock when that has stepped.
//
// With a state directory (state_file.h) the blocks are kept in its file
// BLOCKS_FILE_NAME, rewritten whole after a change, off the packet path
// the way the link file is (at most once a second), and read again at
// start: they survive a restart and a reload until they expire. One
// line a block: its WHO, the wall clock second it ends (0: until
// unblock), then the wall clock second it was made, by whom, and its
// reason, the rest of the line:
//
//   DL1ABC 1798871400 at=1798867800 by=root reason=keys up on the hour
//   198.51.100.0/24 0 at=1798867800 by=uid 1001
//
// Each of at=, by= and reason= may be missing, in that order (a file of
// an older server has none). The user name holds no " reason=": it has
// no space but in the "uid N" of a user without a name.
//
// The file is read with the rules of the command: one block per
// callsign (any case) or network, the last line of one winning as a
// later block command replaces an earlier one; an end at most a week
// from the time it is read; a reason of at most MAX_BLOCK_REASON.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/control_protocol.h"  // MAX_BLOCKS, MAX_BLOCK_MINUTES
#include "base/rtptime.h"
#include "registry/users.h"

struct a_block {
	char who[64];			    // as written; a callsign in upper case
	bool is_call;			    // a callsign; else an address with a prefix
	char call[7];			    // the callsign, upper case, zero-terminated
	ip_address net;			    // the address, its bits past the prefix cleared
	int prefix;			    // bits that must match
	time_t until;			    // wall clock; 0: until unblock
	RTPTime ends;			    // monotonic clock, when until is not 0
	time_t at;			    // wall clock it was made; 0: not known
	char by[40];			    // the user who made it; empty: not known
	char reason[MAX_BLOCK_REASON + 1];  // empty: none given
};

constexpr const char *BLOCKS_FILE_NAME = "blocks";

// The blocks in the order they were made.
extern std::vector<a_block> blocks;

// Reads a WHO text into *b (until left 0, a callsign's who upper-cased);
// false when it is neither a callsign nor an address with a fitting
// prefix length.
bool parse_block_who(const char *who, a_block *b);

// True when the two name the same callsign or the same network.
bool same_block(const a_block *a, const a_block *b);

// True when b matches the station with this address and callsign field.
bool block_matches(const a_block *b, const ip_address *addr, const char call[7]);

// True when a block in force matches the station.
bool is_blocked(const ip_address *addr, const char call[7]);

// Makes b end after this many minutes from now, on both clocks.
void block_for_minutes(a_block *b, int minutes);

// Gives b its maker and reason (cut to MAX_BLOCK_REASON) and the wall
// clock now as its time.
void block_made_by(a_block *b, const char *user, const char *reason);

// Adds b, or replaces a block on the same callsign or network; marks
// the file due. False when MAX_BLOCKS are in force already.
bool add_block(const a_block *b);

// Lifts the block on the same callsign or network as b; marks the file
// due. False when there is none.
bool remove_block(const a_block *b);

// Lifts every block whose time has come, each with "Block on %s
// expired" and an "unblock" event, and follows a step of the wall
// clock with the ends shown and kept. The loop calls it with the
// heartbeat pass; a block is no longer in force from its end on even
// before.
void expire_blocks();

// At start: the blocks of the file, those expired meanwhile left out
// (and said so). A line out of its form is left out with its line;
// the start goes on in every case. A file read otherwise than it stands
// (a block expired, capped or named twice) is written anew at once,
// before the loop, unless a line was left out.
void restore_blocks();

// Why the blocks file could not take the blocks as they are now: 0, or
// the errno that writing it would meet (state_file_probe). Asked at the
// command, so its reply can say that the change holds only until the
// server stops; the write itself comes later, off the packet path.
int blocks_file_trouble();

// The path of the blocks file; empty without a state directory.
std::string blocks_file_path();

// A "block" or "unblock" event for the watchers.
void block_event(const char *name, const a_block *b);

// No blocks, nothing due to be written; for tests.
void reset_blocks();
