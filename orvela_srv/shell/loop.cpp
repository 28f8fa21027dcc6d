// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/loop.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "log/ratelimit.h"
#include "log/trace.h"
#include "shell/signals.h"
#include "shell/notify.h"
#include "shell/control.h"
#include "shell/reload.h"
#include "config/resolver.h"
#include "net/server_socket.h"
#include "net/capture_socket.h"
#include "registry/blocks.h"
#include "registry/link.h"
#include "registry/link_file.h"
#include "registry/state_file.h"
#include "registry/link_names.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "relay/heard.h"
#include "wire/packets.h"

// Set before main runs, in this order, so the heartbeat timer counts
// from the start of the process.
loop_timers the_loop = {RTPTime(0.02), RTPTime::CurrentTime(), RTPTime::CurrentTime()};

static const RTPTime heartbeat_interval(5.0);

int runit()
{
	clear_link_state();
	restore_link();
	restore_blocks();
	restore_heard();
	// From here on no name is waited for: they are polled with the rest.
	the_resolver.may_wait = false;
	while (!stop_asked())
		run_iteration();
	return stop_asked();
}

void shut_down(int sig)
{
	notify_stopping();
	// The state files hold the last link and blocks, even those made in
	// the last second.
	state_files_flush();
	// No count of left-out lines is lost with the process.
	log_flush_summaries();
	control_close();
	traceit("orvela_srv exiting\n");
	end_by_signal(sig);
}

// The frame in the capture socket's buffer, to the capture path.
static void take_frame()
{
	int recvlen = raw_read();
	if (recvlen > 0)
		process_capture(the_capture_socket.readBuffer, recvlen,
				the_capture_socket.sll.sll_pkttype);
	else if (recvlen < 0 && (errno == ENETDOWN || errno == ENXIO))
		raw_check(errno);  // the interface went down or away
}

// One datagram by its length: a keepalive, a stream packet if it is
// one, and nothing for anything else: another length, a datagram
// longer than the buffer (its length is its own), an empty one.
static void dispatch(datagram *d)
{
	// An IPv4 station read through an IPv6 socket is an IPv4 station
	// from here on.
	address_unmap(&d->from);
	if (d->len == KEEPALIVE_LEN)
		process_keepalive(d->data, &d->from, &d->to);
	else if (is_stream_packet(d->data, d->len))
		process_user_packet(d->data, d->len, &d->from);
	else if (d->len == DSVT_HEADER_LEN || d->len == DSVT_VOICE_LEN)
		counters.dropped[DROPPED_NOT_DSVT]++;
	else
		counters.dropped[DROPPED_LENGTH]++;
}

void run_iteration()
{
	// 0. What signals asked for since the last wait, the counts of log
	// lines the rate limit held back, control clients that have said
	// nothing for too long, and a reload whose names are answered (or
	// have timed out): each costs a test when there is nothing to do.
	act_on_signals();
	if (stop_asked())
		return;
	log_suppressed_summaries();
	control_close_idle();
	reload_tick();

	// 1. Heartbeat timer: more than 5 s since the last pass ended.
	the_loop.tNowHB = RTPTime::CurrentTime();
	the_loop.tNowHB -= the_loop.HBinterStart;
	if (the_loop.tNowHB > heartbeat_interval) {
		run_heartbeat_pass();
		raw_check(0);
		expire_blocks();
		the_loop.HBinterStart = RTPTime::CurrentTime();
	}

	// 2. Idle timer: 2 whole seconds since the talker's last packet.
	the_talker.tNowRX = RTPTime::CurrentTime();
	the_talker.tNowRX -= the_talker.starttimeRX;
	if (the_talker.tNowRX.GetSeconds() > 1)
		idle_release();
	talk_limit_tick();
	end_silent_streams();

	// The link's watch over its reflector, and the state files (the
	// link, the blocks) brought to their state, each at most once a
	// second.
	link_tick();
	state_files_tick();
	// A LINK host that did not resolve, asked again every 60 s.
	link_names_tick();

	// Tell systemd, once a second, that the loop still turns.
	notify_tick();

	// 3. Wait at most 20 ms for either socket, and for the control
	// sockets and their clients and the resolver's sockets, where there
	// are any, which come after the two. The wait reports every socket
	// that has something queued, so a socket it leaves out is not read:
	// on an idle server that saves two system calls in each of the fifty
	// wake-ups a second. What one of them queues after the wait is read
	// in the next iteration, whose wait returns at once.
	struct pollfd fds[2 + CONTROL_POLL_FDS + RESOLVER_POLL_FDS] = {
		{the_server_socket.srv_sock, POLLIN, 0},
		{the_capture_socket.raw_sock, POLLIN, 0},
	};
	int control_fds = control_poll_fds(fds + 2);
	int resolver_fds = resolver_poll_fds(fds + 2 + control_fds);
	int timeout_ms = int(the_loop.delay.GetSeconds() * 1000 +
			     the_loop.delay.GetMicroSeconds() / 1000);
	int ready = poll(fds, nfds_t(2) + nfds_t(control_fds) + nfds_t(resolver_fds), timeout_ms);
	// Answers, and names due again or timed out, after every wait.
	resolver_serve(fds + 2 + control_fds, resolver_fds);
	if (ready <= 0)
		return;

	// 4. At most one frame from the capture socket, always first.
	if (fds[1].revents)
		take_frame();

	// 5. One batch from the server socket, each datagram in the order
	// it came. A flood that keeps the socket full is read a batch per
	// iteration, so a capture frame waits for one batch at most and the
	// timers are tested between batches. An empty datagram is taken off
	// and dropped like any other odd length, so it cannot hold up the
	// queue behind it.
	if (fds[0].revents) {
		int n = srv_read();
		for (int i = 0; i < n; i++)
			dispatch(&the_server_socket.datagrams[i]);
	}

	// 6. The control sockets' clients, after the relay's work: what
	// they asked, and the events of this iteration for the watchers.
	control_serve(fds + 2, control_fds);
}
