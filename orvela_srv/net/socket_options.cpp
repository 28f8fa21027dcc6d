// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/socket_options.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "log/trace.h"

static const int RECEIVE_BUFFER = 8 << 20;

void size_receive_buffer(int sock)
{
	int size = RECEIVE_BUFFER;
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
		setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int setsockopt_failed(int *sock, const char *option, const char *socket, bool quiet)
{
	if (!quiet)
		traceit("setsockopt %s %s failed,errno=%d\n", option, socket, errno);
	if (*sock >= 0)
		close(*sock);
	*sock = -1;
	return 1;
}
