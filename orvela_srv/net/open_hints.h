// SPDX-License-Identifier: GPL-3.0-or-later
// What a socket that could not be opened at start means for the
// operator, and what to do about it. The line that reports the failure
// keeps its fixed wording; the hint is the line after it, in the log,
// on standard error and as systemd's status line.
#pragma once

// The hint of the last failure that has one; empty when there is none
// (a failure without advice, or none at all).
const char *open_hint();

// The capture interface ifname does not exist: the interfaces that do.
void hint_no_interface(const char *ifname);

// The packet socket was refused with err: the privilege it needs.
void hint_capture_refused(int err);

// The bind of the server socket to ip and port failed with err.
void hint_bind(int err, const char *ip, int port);
