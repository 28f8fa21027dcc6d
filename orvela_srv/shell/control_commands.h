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
#include <vector>

// A reply as the connections queue it: one text that several clients
// may hold at once, as they do the status reply of one iteration.
typedef std::shared_ptr<const std::string> shared_reply;

// What the connection does once the reply to a request is queued.
enum class after_reply {
	next_request,  // takes the next request
	watch,	       // gets the events from now on
	await_reload,  // waits for the end of the reload it asked for
};

// The reply to one request line of len bytes, its newline (and a
// carriage return before it) taken off; user is the peer's user name,
// for the log lines of the commands that change something. *then says
// what the connection does next; with await_reload the reply is null,
// and reload_reply gives it when the reload ends (reload.h,
// reloads_ended).
shared_reply control_answer(const char *line, int len, bool read_only, const char *user,
			    after_reply *then);
// The same as a text of its own, empty for a reload that waits; *watch
// is set when the client is to get the events from now on.
std::string control_request(const char *line, int len, bool read_only, const char *user,
			    bool *watch);

// The status reply is built once and given to every client that asks
// until this is called: the loop calls it once an iteration, and every
// command that changes the state calls it too, so that a reply never
// shows the state from before a change it follows.
void status_reply_forget();

// The reply to a reload that has ended: applied, or why not.
struct reload_result;
std::string reload_reply(const reload_result &r);

// {"ok":false,"error":"why"} and its newline, with "reasons":[...]
// where a list of them is given.
std::string error_reply(const char *why, const std::vector<std::string> *reasons = nullptr);
