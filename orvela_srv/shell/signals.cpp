// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/signals.h"

#include <csignal>

#include "base/rtptime.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "registry/link_file.h"
#include "shell/control.h"
#include "shell/notify.h"
#include "shell/reload.h"

static volatile sig_atomic_t hangup = 0;
static volatile sig_atomic_t stop_signal = 0;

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
[[noreturn]] static void end_by(int sig)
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

// Reloads are spaced a second apart at least: a SIGHUP that comes within
// a second of the last reload is kept until that second is over, and all
// that come meanwhile make that one reload. A script that reloads in a
// loop so costs one reload and one set of state lines a second, not one
// per signal; a single reload still runs at once.
static const RTPTime reload_spacing(1.0);
static bool reload_waiting = false;
static bool reloaded = false;
static RTPTime last_reload;

// True when a second has passed since the last reload began, or none
// has run yet.
static bool reload_may_run(RTPTime now)
{
	if (!reloaded || last_reload > now)
		return true;
	RTPTime since = now;
	since -= last_reload;
	return !(reload_spacing > since);
}

void reset_reload_spacing()
{
	reload_waiting = false;
	reloaded = false;
}

void act_on_signals()
{
	if (hangup) {
		hangup = 0;
		reload_waiting = true;
	}
	if (reload_waiting) {
		RTPTime now = RTPTime::CurrentTime();
		if (reload_may_run(now)) {
			reload_waiting = false;
			reloaded = true;
			last_reload = now;
			reload();
		}
	}
	if (stop_signal) {
		int sig = stop_signal;
		notify_stopping();
		// The state files hold the last link and blocks, even those
		// made in the last second.
		state_files_flush();
		// No count of left-out lines is lost with the process.
		log_flush_summaries();
		control_close();
		traceit("orvela_srv exiting\n");
		end_by(sig);
	}
}
