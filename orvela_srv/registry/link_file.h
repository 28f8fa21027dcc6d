// SPDX-License-Identifier: GPL-3.0-or-later
// The link kept across a restart.
//
// When the environment names a state directory (STATE_DIRECTORY, which
// systemd sets for the unit's StateDirectory=), the link is kept there in
// the file LINK_FILE_NAME: written when a link is made, removed when it
// is dropped, left in place when the server stops. At the next start
// restore_link makes a remembered link again, but only to a reflector
// that the link table still lists at the same address. Without a state
// directory nothing is kept and nothing here touches a file.
//
// The file is one line of four fields, each separated by one space:
//
//   KVZ002 B 198.18.0.2 C
//
// the reflector's name, its module, its address text and the local
// module the link was made from. It is written whole or not at all (a
// temporary file, fsync, rename), and at start it is trusted in nothing:
// a field out of its form makes the whole file "not a link record", and
// the address is used only when the link table holds it under the name.
#pragma once

#include <cstddef>
#include <string>

constexpr const char *LINK_FILE_NAME = "link";

// The first of the directories an environment variable lists (systemd
// separates several with ':'); empty when it is not set.
std::string first_directory(const char *variable);

// The state directory: the first of the directories STATE_DIRECTORY
// lists (systemd separates several with ':'); empty when there is none.
std::string state_directory();

// Writes the file under this name in the state directory whole or not
// at all (a temporary file, fsync, rename); nothing without a state
// directory. False, after "State file ... not written", on failure.
// The blocks file is written the same way (registry/blocks.h).
bool write_state_file(const char *name, const char *text, size_t len);

// Reads the whole file at path, at most room bytes of it, into buf: the
// length, or -1 when it cannot be read (*missing tells a file that is
// not there from one that cannot be read). Only a regular file is read,
// never through a symbolic link.
int read_state_file(const std::string &path, char *buf, int room, bool *missing);

// Writes the link state to the file; called once a link is made.
void remember_link();

// Removes the file; called once the link is dropped.
void forget_link();

// At start, before the loop: makes the remembered link again as a link
// command makes it, after "Restoring link to ..."; a link the table no
// longer holds is forgotten with "Forgetting link to ..."; a file that
// cannot be read or is not a link record is ignored with "State file
// ... ignored: ..." and left as it is. The start goes on in every case.
void restore_link();
