// SPDX-License-Identifier: GPL-3.0-or-later
// Notifications to systemd: ready, reloading, watchdog, stopping and a
// status line for `systemctl status`.
//
// systemd hands a service its notification socket in NOTIFY_SOCKET. It
// is read once, by notify_init; without it (a shell, the demonstration)
// every function here returns at once and nothing is ever sent. Built
// without libsystemd, the functions are empty and the module is absent.
#pragma once

#ifdef ORVELA_NOTIFY

// True once notify_init has found a notification socket.
extern bool notify_on;

// Reads NOTIFY_SOCKET; called once, before anything else here.
void notify_init();

// READY=1: the start line is written and the loop is about to run.
void notify_ready();

// STOPPING=1: the server ends on a signal.
void notify_stopping();

// A start that failed: the line that says why becomes the status line,
// and the call waits (at most a second) until systemd has read it, since
// systemd takes a status only from a process that is still there.
void notify_failed(const char *why);

// RELOADING=1 with MONOTONIC_USEC=, the time on the monotonic clock: a
// reload has begun.
void notify_reloading();

// READY=1 and the status line, sent whether it changed or not: the
// reload is done. why_not is null when it applied the file; otherwise
// the status line begins "reload refused at HH:MM:SS: " from now until a
// reload applies one, so that `systemctl status` shows the refusal.
void notify_reloaded(const char *why_not);

// Called in every iteration of the loop. Once a second it sends
// WATCHDOG=1, and with it the status line when that has changed.
void notify_pass();
inline void notify_tick()
{
	if (notify_on)
		notify_pass();
}

#else

inline void notify_init() {}
inline void notify_ready() {}
inline void notify_stopping() {}
inline void notify_failed(const char *) {}
inline void notify_reloading() {}
inline void notify_reloaded(const char *) {}
inline void notify_tick() {}

#endif
