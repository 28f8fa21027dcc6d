// SPDX-License-Identifier: GPL-3.0-or-later
// The signals the server acts on. Their handlers only note that they
// came; the loop acts on them at the top of its next iteration, so
// within one wait of at most 20 ms.
//
//   SIGHUP           reload: the log reopened if it was moved aside, the
//                    configuration file read again (shell/reload.h); at
//                    most one reload a second, with the control socket's,
//                    the requests that come within a second of a reload
//                    make one more at its end
//   SIGTERM, SIGINT  the loop ends; main logs "orvela_srv exiting" and
//                    ends the process as the signal would have
//   SIGPIPE          ignored
#pragma once

// Installs the handlers; main calls it once the log exists.
void signals_install();

// Does what the signals that came since the last call ask for: a
// reload at once, a stop noted for stop_asked.
void act_on_signals();

// The stop signal that act_on_signals has taken, 0 while none has come:
// the loop ends at it.
int stop_asked();

// Ends the process the way the signal would have without a handler, so
// that whoever stopped it (systemd, a shell) sees the signal as the
// cause in the wait status.
[[noreturn]] void end_by_signal(int sig);
