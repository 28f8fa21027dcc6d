// SPDX-License-Identifier: GPL-3.0-or-later
// The control sockets: the server's state, its events and the
// operator's commands, for programs on this host (orvela_control(7)).
//
// When the environment names a runtime directory (RUNTIME_DIRECTORY,
// which systemd sets for the unit's RuntimeDirectory=), control_open
// makes two Unix stream sockets in it:
//
//   control  mode 0600: every command
//   status   mode 0660, group orvela_srv where it exists, else the
//            server's own: status, watch and help only
//
// A request is one line of printable ASCII, at most CONTROL_LINE_MAX
// bytes before its newline; each reply is one JSON object on one line
// (shell/control_commands.h). Without a runtime directory, or when a
// socket cannot be made, there is no socket (one log line says why)
// and the server runs on as without them.
//
// Bounds: at most CONTROL_CONNECTIONS connections at once on the control
// socket and STATUS_CONNECTIONS on the status socket, each socket its
// own, so that the read-only group cannot take root's places (the next
// is told so and closed); a connection that has not sent a whole line
// for CONTROL_IDLE_SECONDS is closed, unless it watches; a watcher that
// does not read is queued at most WATCH_QUEUE_MAX bytes of events, then
// an "overflow" event, and is closed. Every socket is non-blocking and
// polled in the loop's one wait: a client never holds the loop up.
//
// The relay comes first: the loop serves the clients after its frames
// and datagrams, and each client gets bounded work in an iteration: one
// request taken, and only once its earlier replies are written; at most
// CONTROL_WRITE_PIECE bytes written. The status reply is built once an
// iteration and shared by every client that asks in it. What is queued
// for a client goes as it is written: the memory held is what is still
// to be sent.
#pragma once

#include <cstddef>
#include <poll.h>

// The names, the line and the bounds, as the tools know them too.
#include "base/control_protocol.h"

constexpr size_t CONTROL_WRITE_PIECE = size_t(64) * 1024;

// The most descriptors control_poll_fds adds to the loop's wait: the two
// listening sockets and every connection.
constexpr int CONTROL_POLL_FDS = 2 + CONTROL_CONNECTIONS + STATUS_CONNECTIONS;

// At start, once the server's own sockets are open: the two sockets,
// each replacing a socket file a crashed run left behind.
void control_open();

// On the way out: a "stopping" event to the watchers, every connection
// closed, both socket files removed.
void control_close();

// The control socket's path, for the error that sends a client there;
// empty when there is none.
const char *control_path();

// Fills fds with what the loop's wait should watch for the control
// sockets; returns how many (0 without them).
int control_poll_fds(pollfd *fds);

// After the wait, with the same fds and count: takes new connections,
// reads requests and answers one for each client, writes a piece of
// what is queued for each.
void control_serve(const pollfd *fds, int n);

// Closes the connections that have not sent a whole line for
// CONTROL_IDLE_SECONDS (watchers aside), and those whose last words
// could not be delivered in that time. The loop calls it in every
// iteration; with nobody connected it costs a test.
void control_close_idle();

// The bytes held for the clients' replies and events; for tests.
size_t control_queued();
