// SPDX-License-Identifier: GPL-3.0-or-later
// orvela_srv: relays the local D-STAR repeater's streams to registered
// remote stations and one station at a time back to the gateway.
//
// Start-up: arguments, log file, configuration, the two sockets, then
// the loop, which returns at a stop signal; the process then ends by
// that signal. The first failure of the start ends it with status 1.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "base/wallclock.h"
#include "shell/control.h"
#include "shell/status_reply.h"
#include "shell/loop.h"
#include "shell/signals.h"
#include "shell/notify.h"
#include "shell/reload.h"
#include "net/open_hints.h"
#include "net/server_socket.h"
#include "net/capture_socket.h"

static const char *VERSION = "v1.6";

// Creates the log file; it must not exist yet, and it serves as the
// guard against a second start.
static FILE *create_log(const char *name)
{
	FILE *fp = log_create(name);
	if (!fp && errno == EEXIST)
		printf("Log file %s exists, is orvela_srv already running\n", name);
	else if (!fp)
		printf("Cant create log file %s, error=%d\n", name, errno);
	return fp;
}

// Keeps the line that says why a start failed, the last one logged, and
// logs the hint that goes with it as the next line.
static void keep_reason(char *why, int len)
{
	snprintf(why, len, "%s", last_message());
	if (*open_hint())
		traceit("%s\n", open_hint());
}

static void print_usage()
{
	printf("Usage:  orvela_srv <configFile> <logFile>\n");
	printf("Example: orvela_srv  ./orvela_srv.cfg  ./orvela_srv.log\n");
}

int main(int argc, char **argv)
{
	// Asked for, the usage and the version are answers, not errors. A
	// single argument is never a start, so the two-argument start is
	// untouched.
	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		print_usage();
		return 0;
	}
	if (argc == 2 && strcmp(argv[1], "--version") == 0) {
		printf("orvela_srv %s\n", VERSION);
		return 0;
	}
	if (argc != 3) {
		print_usage();
		return 1;
	}
	notify_init();
	logfp = create_log(argv[2]);
	if (!logfp)
		return 1;
	signals_install();
	config_file = argv[1];

	// The line that says why a start failed: the last one logged before
	// the line that names the step.
	char why[BFSZ] = "";
	config_findings found;
	if (read_config(argv[1], &running_config, nullptr, &found) != 0) {
		keep_reason(why, sizeof why);
		log_config_reasons(found);
		traceit("Failed to process config file %s\n", argv[1]);
	} else if (srv_open() != 0) {
		keep_reason(why, sizeof why);
		traceit("srv_open() failed\n");
	} else if (raw_open() != 0) {
		keep_reason(why, sizeof why);
		traceit("raw_open() failed\n");
		close(the_server_socket.srv_sock);
	} else if (capture_claim() != 0) {
		keep_reason(why, sizeof why);
		raw_close();
		close(the_server_socket.srv_sock);
	} else {
		server_version = VERSION;
		server_started = wall_now();
		control_open();
		traceit("orvela_srv %s initialized...entering processing loop\n", VERSION);
		notify_ready();
		shut_down(runit());
	}
	traceit("orvela_srv exiting\n");
	fclose(logfp);

	// systemd sends the operator to the journal and to the status line,
	// not to the log file: the reason goes there too, on standard error
	// (which the journal keeps), with its hint; the status line is the
	// hint when there is one, since it says what to do.
	fprintf(stderr, "%s\n", why);
	if (*open_hint())
		fprintf(stderr, "%s\n", open_hint());
	notify_failed(*open_hint() ? open_hint() : why);
	return 1;
}
