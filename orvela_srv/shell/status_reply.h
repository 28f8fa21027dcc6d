// SPDX-License-Identifier: GPL-3.0-or-later
// The server's state as the control sockets give it: the object under
// "status" in the replies to status and watch (orvela_control(7)).
#pragma once

#include <ctime>
#include <string>

// Set by main: the version the start line names, and when it started
// (wall clock).
extern const char *server_version;
extern time_t server_started;

// Appends "status":{...}: the server, the stations, the talker, the
// link, the blocks, the streams heard, the counters and the running
// configuration.
void status_object(std::string &out);

// Appends the link state under "link" as an object (the reply to link).
void link_object(std::string &out);

// Appends a block as an object under key.
struct a_block;
void block_object(std::string &out, const char *key, const a_block *b);
