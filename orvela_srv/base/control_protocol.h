// SPDX-License-Identifier: GPL-3.0-or-later
// The control sockets' protocol as the server and its tools both know
// it (orvela_control(7)): the socket names, the commands and which of
// them the read-only socket answers, the length of a request line and
// the bounds a client meets. The server serves it (shell/control.h,
// shell/control_commands.h) and orvela_ctl speaks it; neither writes
// these facts anywhere else, and the texts that name a bound are made
// from it here.
#pragma once

#include <cstddef>
#include <string>

// The two sockets, in the server's runtime directory: the control
// socket takes every command, the status socket (mode 0660, group
// STATUS_GROUP where it exists) only the read-only ones.
constexpr const char *CONTROL_SOCKET_NAME = "control";
constexpr const char *STATUS_SOCKET_NAME = "status";
constexpr const char *STATUS_GROUP = "orvela_srv";

// A request is one line of printable ASCII of at most this many bytes
// before its newline.
constexpr int CONTROL_LINE_MAX = 255;

// Connections at once on each socket, its own; the next is told so and
// closed.
constexpr int CONTROL_CONNECTIONS = 8;
constexpr int STATUS_CONNECTIONS = 8;

// A connection that has not sent a whole line for this long is closed,
// unless it watches.
constexpr int CONTROL_IDLE_SECONDS = 10;

// The most bytes of events queued for a watcher that does not read;
// then an "overflow" event and the close.
constexpr size_t WATCH_QUEUE_MAX = size_t(256) * 1024;

// The blocks in force at once, and the longest a block with MINUTES
// lasts (a week).
constexpr int MAX_BLOCKS = 1000;
constexpr int MAX_BLOCK_MINUTES = 7 * 24 * 60;

// A block's reason: the rest of its line, printable ASCII as every
// request is, at most this many characters.
constexpr int MAX_BLOCK_REASON = 100;

// The most words a request line holds: a command whose last argument
// is the rest of the line takes up to this many.
constexpr int REST_OF_LINE = (CONTROL_LINE_MAX + 1) / 2;

// A command as the server takes it: its arguments (the name not
// counted; REST_OF_LINE for one that ends in free text), whether the
// status socket answers it too, and its usage. These counts are what a
// client checks of a command line; what each word must be, the server
// judges.
struct control_command {
	const char *name;
	int min_args, max_args;
	bool read_only;
	const char *usage;
};

constexpr control_command CONTROL_COMMANDS[] = {
	{"status", 0, 0, true, "status"},
	{"watch", 0, 0, true, "watch"},
	{"help", 0, 0, true, "help"},
	{"block", 1, REST_OF_LINE, false, "block WHO [MINUTES] [REASON...]"},
	{"unblock", 1, 1, false, "unblock WHO"},
	{"kick", 1, 1, false, "kick CALL"},
	{"link", 2, 3, false, "link NAME MODULE [LOCAL_MODULE]"},
	{"unlink", 0, 0, false, "unlink"},
	{"reload", 0, 0, false, "reload"},
};

// The command of that name; null when there is none.
constexpr const control_command *control_command_named(const char *name)
{
	for (const control_command &c : CONTROL_COMMANDS) {
		const char *a = c.name, *b = name;
		while (*a && *a == *b)
			a++, b++;
		if (*a == *b)
			return &c;
	}
	return nullptr;
}

// The errors that name a bound, as the server sends them.
inline std::string line_too_long_text()
{
	const std::string max = std::to_string(CONTROL_LINE_MAX);
	return "request longer than " + max + " bytes: send one command of at most " + max +
	       " bytes a line";
}

inline std::string too_many_connections_text(int limit)
{
	return "too many connections at once on this socket (" + std::to_string(limit) +
	       " at most): try again when another client has closed";
}

inline std::string idle_text()
{
	return "no whole request in " + std::to_string(CONTROL_IDLE_SECONDS) +
	       " s: closing; send one command a line";
}

inline std::string minutes_text()
{
	return "MINUTES must be a whole number from 1 to " + std::to_string(MAX_BLOCK_MINUTES) +
	       " (a week); leave it out to block until unblock";
}

inline std::string reason_text()
{
	return "REASON must be at most " + std::to_string(MAX_BLOCK_REASON) + " characters";
}

inline std::string blocks_full_text()
{
	return std::to_string(MAX_BLOCKS) + " blocks are in force already: unblock one first";
}
