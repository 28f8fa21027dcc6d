// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/signals.h"

#include <csignal>

#include <unistd.h>

#include "shell/reload.h"

static volatile sig_atomic_t hangup = 0;
static volatile sig_atomic_t stop_signal = 0;
// The stop signal as the loop has taken it, 0 before.
static int stop_taken = 0;

static void on_hangup(int)
{
	hangup = 1;
}

static void on_stop(int sig)
{
	stop_signal = sig;
}

static void handle(int sig, void (*handler)(int))
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
}

void signals_install()
{
	handle(SIGHUP, on_hangup);
	handle(SIGTERM, on_stop);
	handle(SIGINT, on_stop);
	// A send never ends the process; its error is passed over like any
	// other.
	handle(SIGPIPE, SIG_IGN);
}

// Ends the process the way the signal would have without a handler, so
// that whoever stopped it (systemd, a shell) sees the signal as the
// cause in the wait status.
void end_by_signal(int sig)
{
	handle(sig, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);
	// Not reached: the default action of both stop signals ends the
	// process.
	_exit(128 + sig);
}

void act_on_signals()
{
	// Spaced with the control socket's reloads: at most one a second.
	if (hangup) {
		hangup = 0;
		reload_spaced();
	}
	if (stop_signal)
		stop_taken = stop_signal;
}

int stop_asked()
{
	return stop_taken;
}
