// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/open_hints.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>

#include "log/trace.h"

// One line of the log, as traceit keeps it.
static char hint[BFSZ];

const char *open_hint()
{
	return hint;
}

void hint_no_interface(const char *ifname)
{
	int len = snprintf(hint, sizeof hint, "no interface %s: set LISTEN_IF to one of:", ifname);
	struct if_nameindex *names = if_nameindex();
	int listed = 0, left = 0;
	for (struct if_nameindex *n = names; n && n->if_index != 0; n++) {
		// Room is kept for the count of those that do not fit.
		if (len + 2 + (int)strlen(n->if_name) < (int)sizeof hint - 24) {
			len += snprintf(hint + len, sizeof hint - len, "%s %s", listed ? "," : "",
					n->if_name);
			listed++;
		} else {
			left++;
		}
	}
	if (names)
		if_freenameindex(names);
	if (left > 0)
		snprintf(hint + len, sizeof hint - len, " and %d more", left);
}

void hint_capture_refused(int err)
{
	if (err == EPERM || err == EACCES)
		snprintf(hint, sizeof hint,
			 "the capture socket needs CAP_NET_RAW: run orvela_srv as root or as its "
			 "service, which grants it");
}

void hint_bind(int err, const char *ip, int port)
{
	if (err == EADDRINUSE)
		snprintf(hint, sizeof hint,
			 "port %d is taken by another program: stop it (ss -ulpn sport = :%d names "
			 "it), or set LISTEN_PORT or LISTEN_IP so that this server has a port of "
			 "its own",
			 port, port);
	else if (err == EADDRNOTAVAIL)
		snprintf(hint, sizeof hint,
			 "%s is not an address of this host: set LISTEN_IP to one of its addresses "
			 "(ip -4 address lists them), or to 0.0.0.0 for all of them",
			 ip);
	else if (err == EACCES)
		snprintf(
			hint, sizeof hint,
			"port %d is a privileged port (below 1024, or the kernel's "
			"net.ipv4.ip_unprivileged_port_start), which only a program with "
			"CAP_NET_BIND_SERVICE may bind: set LISTEN_PORT to one above it, such as 30001",
			port);
}
