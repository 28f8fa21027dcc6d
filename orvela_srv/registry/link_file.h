// SPDX-License-Identifier: GPL-3.0-or-later
// The link kept across a restart.
//
// With a state directory (state_file.h) the link is kept there in the
// file LINK_FILE_NAME: written once a link is made, removed once it is
// dropped (off the packet path, at most once a second, the newest
// state), left in place when the server stops. At the next start
// restore_link makes a remembered link again, but only to a reflector
// that the link table still lists at the same address. Without a state
// directory nothing is kept.
//
// The file is one line of four fields, each separated by one space:
//
//   KVZ002 B 198.18.0.2 C
//
// the reflector's name, its module, its address text and the local
// module the link was made from. An empty file, left where the file
// could not be removed, holds no link. At start it is trusted in
// nothing: a field out of its form makes the whole file "not a link
// record", and the address is used only when the link table holds it
// under the name.
#pragma once

#include "registry/state_file.h"

constexpr const char *LINK_FILE_NAME = "link";

// Mark the file due to follow the link state: once a link is made,
// once it is dropped. Nothing is written here.
void remember_link();
void forget_link();

// At start, before the loop: makes the remembered link again as a link
// command makes it, after "Restoring link to ..."; a link the table no
// longer holds is forgotten with "Forgetting link to ..."; a file that
// cannot be read or is not a link record is ignored with "State file
// ... ignored: ..." and left as it is. The start goes on in every case.
void restore_link();
