// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/capture_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"

// The claim on the capture interface: a Unix socket bound to an abstract
// name made of the interface's. Such names belong to the network
// namespace, as the interface does, and the kernel frees one when its
// process ends however it ends, so a crash leaves no claim behind. It is
// never read; it is held open for the life of the process.
static int claim_sock = -1;

int capture_claim()
{
	claim_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (claim_sock < 0) {
		traceit("Failed to create claim socket, errno=%d\n", errno);
		return 1;
	}
	// The name starts with a zero byte, and its length ends it.
	static const char prefix[] = "orvela_srv capture ";
	sockaddr_un at = {};
	at.sun_family = AF_UNIX;
	size_t len = sizeof prefix - 1;
	memcpy(at.sun_path + 1, prefix, len);
	size_t iflen = strnlen(LISTEN_IF, sizeof LISTEN_IF);
	memcpy(at.sun_path + 1 + len, LISTEN_IF, iflen);
	socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len + iflen);
	if (bind(claim_sock, (sockaddr *)&at, size) == 0)
		return 0;
	if (errno == EADDRINUSE)
		traceit("Another orvela_srv captures on %s: each server needs its own LISTEN_IF, "
			"the interface its gateway and repeater talk on\n",
			LISTEN_IF);
	else
		traceit("Failed to bind claim socket on %s, errno=%d\n", LISTEN_IF, errno);
	close(claim_sock);
	claim_sock = -1;
	return 1;
}
