// SPDX-License-Identifier: GPL-3.0-or-later
// The requests of the control sockets and their replies
// (orvela_control(7)).
//
// A request is one line of printable ASCII, words separated by one or
// more spaces. Each gets one reply, a JSON object on one line ended by
// a newline: {"ok":true,...} with the result, or {"ok":false,"error":
// "..."} with a sentence that says what to do instead. On the status
// socket only status, watch and help are answered; every other command
// is refused there with the path of the control socket.
#pragma once

#include <memory>
#include <string>

// A reply as the connections queue it: one text that several clients
// may hold at once, as they do the status reply of one iteration.
typedef std::shared_ptr<const std::string> shared_reply;

// The reply to one request line of len bytes, its newline (and a
// carriage return before it) taken off; user is the peer's user name,
// for the log lines of the commands that change something. *watch is
// set when the client is to get the events from now on.
// An empty reply: the request was a reload that waits for its host
// names, and its reply, reload_reply, comes when it ends.
shared_reply control_answer(const char *line, int len, bool read_only, const char *user,
			    bool *watch);
// The same as a text of its own.
std::string control_request(const char *line, int len, bool read_only, const char *user,
			    bool *watch);

// The status reply is built once and given to every client that asks
// until this is called: the loop calls it once an iteration, and every
// command that changes the state calls it too, so that a reply never
// shows the state from before a change it follows.
void status_reply_forget();

// The reply to a reload: applied, or why not (why_not as reload()
// gives it).
std::string reload_reply(const char *why_not);

// {"ok":false,"error":"why"} and its newline.
std::string error_reply(const char *why);
