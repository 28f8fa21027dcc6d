// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/loop.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "log/ratelimit.h"
#include "net/signals.h"
#include "net/notify.h"
#include "net/sockets.h"
#include "registry/link.h"
#include "registry/link_file.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "relay/packets.h"

unsigned char readBuffer[READ_BUFFER_SIZE];
ip_address fromUser;
sockaddr_ll sll;

// Set before main runs, in this order, so the heartbeat timer counts
// from the start of the process.
RTPTime delay(0.02);
RTPTime starttimeRX = RTPTime::CurrentTime();
RTPTime tNowRX = RTPTime::CurrentTime();
RTPTime HBinterStart = RTPTime::CurrentTime();
RTPTime tNowHB = RTPTime::CurrentTime();

static const RTPTime heartbeat_interval(5.0);

void runit()
{
	clear_link_state();
	restore_link();
	for (;;)
		run_iteration();
}

void run_iteration()
{
	// 0. What signals asked for since the last wait, and the count of
	// log lines the rate limit held back.
	act_on_signals();
	log_suppressed_summaries();

	// 1. Heartbeat timer: more than 5 s since the last pass ended.
	tNowHB = RTPTime::CurrentTime();
	tNowHB -= HBinterStart;
	if (tNowHB > heartbeat_interval) {
		run_heartbeat_pass();
		raw_check(0);
		HBinterStart = RTPTime::CurrentTime();
	}

	// 2. Idle timer: 2 whole seconds since the talker's last packet.
	tNowRX = RTPTime::CurrentTime();
	tNowRX -= starttimeRX;
	if (tNowRX.GetSeconds() > 1)
		idle_release();

	// Tell systemd, once a second, that the loop still turns.
	notify_tick();

	// 3. Wait at most 20 ms for either socket. The wait reports every
	// socket that has something queued, so a socket it leaves out is
	// not read: on an idle server that saves two system calls in each
	// of the fifty wake-ups a second. What one of them queues after
	// the wait is read in the next iteration, whose wait returns at once.
	struct pollfd fds[2] = {
		{srv_sock, POLLIN, 0},
		{raw_sock, POLLIN, 0},
	};
	int timeout_ms = int(delay.GetSeconds() * 1000 + delay.GetMicroSeconds() / 1000);
	if (poll(fds, 2, timeout_ms) <= 0)
		return;

	// 4. At most one frame from the capture socket, always first.
	if (fds[1].revents) {
		socklen_t fromlen = sizeof sll;
		int recvlen = recvfrom(raw_sock, readBuffer, sizeof readBuffer, 0,
				       (sockaddr *)&sll, &fromlen);
		if (recvlen > 0)
			process_capture(readBuffer, recvlen, sll.sll_pkttype);
		else if (recvlen < 0 && (errno == ENETDOWN || errno == ENXIO))
			raw_check(errno);	// the interface went down or away
	}

	// 5. At most one datagram from the server socket, by its length. An
	// empty datagram is read and dropped like any other odd length,
	// so it cannot hold up the queue behind it.
	if (fds[0].revents) {
		socklen_t fromlen = sizeof fromUser;
		int recvlen = recvfrom(srv_sock, readBuffer, sizeof readBuffer, 0,
				       &fromUser.sa, &fromlen);
		// An IPv4 station read through an IPv6 socket is an IPv4
		// station from here on.
		address_unmap(&fromUser);
		if (recvlen == KEEPALIVE_LEN)
			process_keepalive(readBuffer, &fromUser);
		else if (recvlen == DSVT_HEADER_LEN || recvlen == DSVT_VOICE_LEN)
			process_user_packet(readBuffer, recvlen, &fromUser);
	}
}
