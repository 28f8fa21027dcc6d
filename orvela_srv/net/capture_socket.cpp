// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/capture_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/ethernet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "log/events.h"
#include "log/json.h"
#include "log/trace.h"
#include "net/capture_filter.h"
#include "net/open_hints.h"
#include "net/socket_options.h"

capture_socket the_capture_socket;

int raw_open(bool quiet)
{
	capture_socket &c = the_capture_socket;
	c.raw_sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
	if (c.raw_sock < 0) {
		if (!quiet) {
			int err = errno;
			traceit("Failed to create raw socket, errno=%d\n", err);
			hint_capture_refused(err);
		}
		return 1;
	}
	int on = 1;
	if (setsockopt(c.raw_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
		return setsockopt_failed(&c.raw_sock, "REUSE", "raw socket", quiet);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	memcpy(ifr.ifr_name, LISTEN_IF, IFNAMSIZ);  // at most 16 characters
	if (ioctl(c.raw_sock, SIOCGIFINDEX, &ifr) != 0) {
		if (!quiet) {
			int err = errno;
			traceit("SIOCGIFINDEX failed on %s, errno=%d\n", LISTEN_IF, err);
			if (err == ENODEV)
				hint_no_interface(LISTEN_IF);
		}
		return raw_close();
	}
	int ifindex = ifr.ifr_ifindex;
	bool loopback = ioctl(c.raw_sock, SIOCGIFFLAGS, &ifr) == 0 &&
			(ifr.ifr_flags & IFF_LOOPBACK);

	// The in-kernel filter goes on before the bind, so that no frame of
	// the interface is queued unfiltered.
	sock_filter prog[CAPTURE_FILTER_MAX];
	sock_fprog fprog = {(unsigned short)capture_filter(loopback, prog), prog};
	if (setsockopt(c.raw_sock, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
		return setsockopt_failed(&c.raw_sock, "FILTER", "raw socket", quiet);

	// Binding with every protocol makes the socket see each frame that
	// passes this interface, both those the host receives and those it
	// sends; the capture path tells them apart by packet type.
	sockaddr_ll at = {};
	at.sll_family = AF_PACKET;
	at.sll_protocol = htons(ETH_P_ALL);
	at.sll_ifindex = ifindex;
	if (bind(c.raw_sock, (sockaddr *)&at, sizeof at) != 0) {
		if (!quiet)
			traceit("Failed to bind raw socket on %s, errno=%d\n", LISTEN_IF, errno);
		return raw_close();
	}

	// Created with a protocol, the socket took IPv4 frames of every
	// interface, unfiltered, until the filter was attached, and
	// filtered frames of every interface until the bind. Those are
	// thrown away; the queue is bounded by the default receive buffer,
	// which is enlarged only after this.
	for (int i = 0; i < 100000; i++)
		if (recv(c.raw_sock, c.readBuffer, sizeof c.readBuffer, MSG_DONTWAIT) < 0)
			break;

	fcntl(c.raw_sock, F_SETFL, O_NONBLOCK);
	size_receive_buffer(c.raw_sock);
	return 0;
}

int raw_read()
{
	capture_socket &c = the_capture_socket;
	socklen_t fromlen = sizeof c.sll;
	return int(recvfrom(c.raw_sock, c.readBuffer, sizeof c.readBuffer, 0, (sockaddr *)&c.sll,
			    &fromlen));
}

int raw_close()
{
	capture_socket &c = the_capture_socket;
	if (c.raw_sock >= 0)
		close(c.raw_sock);
	c.raw_sock = -1;
	return 1;
}

static void capture_event(const char *name)
{
	if (!watched())
		return;
	std::string e;
	event_begin(e, name);
	json_text(e, "interface", LISTEN_IF);
	event_send(e);
}

void raw_check(int err)
{
	capture_socket &c = the_capture_socket;
	if (err)
		c.raw_error = err;
	if (c.raw_lost) {
		if (raw_open(true) == 0) {
			c.raw_lost = false;
			traceit("Capture on %s resumed\n", LISTEN_IF);
			capture_event("capture_resumed");
		}
		return;
	}
	// The kernel unbinds a packet socket whose interface is removed: its
	// index turns to -1. The socket reports an error when the interface
	// goes down, which it does first on its way out, but the index may
	// still stand when that error is read; so the index is looked at
	// again at every heartbeat pass. An interface that only went down
	// keeps its index, and the socket takes frames again once it is up.
	// One plugged in again under the same name is another interface, to
	// which only a new socket can be bound.
	sockaddr_ll bound = {};
	socklen_t len = sizeof bound;
	if (c.raw_sock < 0 || getsockname(c.raw_sock, (sockaddr *)&bound, &len) != 0 ||
	    bound.sll_family != AF_PACKET || bound.sll_ifindex != -1)
		return;
	traceit("Capture on %s lost, errno=%d\n", LISTEN_IF, c.raw_error ? c.raw_error : ENODEV);
	capture_event("capture_lost");
	raw_close();
	c.raw_lost = true;
	c.raw_error = 0;
}
