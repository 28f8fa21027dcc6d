// SPDX-License-Identifier: GPL-3.0-or-later
// Files of the state directory that follow some state of the server
// across a restart: the link (link_file.h), the blocks (blocks.h) and
// the streams and callsigns heard (relay/heard.h).
//
// When the environment names a state directory (STATE_DIRECTORY, which
// systemd sets for the unit's StateDirectory=), each such file is kept
// there under its name; without one nothing is kept and nothing here
// touches a file.
//
// A file is written whole or not at all (a temporary file NAME.new,
// fsync, rename), but never on the packet path: a change only marks its
// file due, and state_files_tick, called in every iteration of the loop,
// writes the newest state at most once a second per file, in two steps
// in two iterations (the text with its fsync, then the rename), so no
// iteration waits for more than one fsync. A card whose fsync takes tens
// of milliseconds then costs the loop that once a second however often
// the state changes, where a write per change held every stream behind
// it. The cost: a process that dies within the second after a change
// leaves the state before it in the file.
#pragma once

#include <cstddef>
#include <string>

#include "base/rtptime.h"

// The state directory: the first of the directories STATE_DIRECTORY
// lists; empty when there is none.
std::string state_directory();

// One file that follows a state. Its owner fills name and text and
// keeps the rest at its start values.
struct state_file {
	const char *name;
	// The text the file is to hold now, into out; false when the file
	// is to go instead.
	bool (*text)(std::string &out);
	bool due = false;	  // the state changed since the last write
	bool rename_due = false;  // the text is on disk under NAME.new
	bool written_once = false;
	RTPTime last_write;
};

// Marks the file due to follow its state; nothing is written here.
// Nothing without a state directory.
void state_file_due(state_file *f);

// Called by the loop in every iteration: the next step of at most one
// due file whose last write is a second old. A text that cannot be
// written is "State file ... not written, errno=N"; a file that cannot
// be removed is emptied, with "State file ... not removed".
void state_files_tick();

// Writes whatever is due at once; before the loop and before the
// process stops.
void state_files_flush();

// Nothing due, nothing written yet; for tests.
void reset_state_files();

// Whether the file could be written now, without writing it: 0, or the
// errno that a write would meet (EISDIR for a directory in its place,
// ELOOP for something else than a file at NAME.new, EACCES or EROFS for
// a directory that takes no file). It costs a few stat calls and no
// fsync, so a command can tell its user at once. 0 without a state
// directory.
int state_file_probe(const state_file *f);

// Reads the whole file at path, at most room bytes of it, into buf: the
// length, or -1 when it cannot be read (*missing tells a file that is
// not there from one that cannot be read). Only a regular file is read,
// never through a symbolic link.
int read_state_file(const std::string &path, char *buf, int room, bool *missing);
