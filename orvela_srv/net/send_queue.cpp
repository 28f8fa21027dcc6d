// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/send_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "net/server_socket.h"

static mmsghdr queue_msg[SEND_QUEUE_SIZE];
static iovec queue_iov[SEND_QUEUE_SIZE];
static unsigned char queue_buf[SEND_QUEUE_SIZE][SEND_QUEUE_MAX_LEN];
static ip_address queue_to[SEND_QUEUE_SIZE];
// Each datagram's source, as a control message (server_socket.h).
static control_room queue_source[SEND_QUEUE_SIZE];
static int queue_len = 0;

void queue_datagram(const void *data, int len, const ip_address *to, const ip_address *from)
{
	// Only the walks queue, and they send packets of fixed lengths: a
	// longer one is a fault in this program, not in anything received.
	if (len < 0 || len > SEND_QUEUE_MAX_LEN) {
		fprintf(stderr, "queue_datagram: %d bytes, at most %d fit\n", len,
			SEND_QUEUE_MAX_LEN);
		abort();
	}
	if (queue_len == SEND_QUEUE_SIZE)
		flush_datagrams();
	int i = queue_len;
	// Only an IPv6 socket reaches IPv6 stations (none registers through
	// an IPv4 one).
	if (!address_for_socket(to, the_server_socket.srv_family, &queue_to[i]))
		return;
	queue_len++;
	memcpy(queue_buf[i], data, len);
	queue_iov[i].iov_base = queue_buf[i];
	queue_iov[i].iov_len = len;
	memset(&queue_msg[i], 0, sizeof queue_msg[i]);
	queue_msg[i].msg_hdr.msg_name = &queue_to[i];
	queue_msg[i].msg_hdr.msg_namelen = address_len(&queue_to[i]);
	queue_msg[i].msg_hdr.msg_iov = &queue_iov[i];
	queue_msg[i].msg_hdr.msg_iovlen = 1;
	int control = source_control(from, queue_source[i].room);
	if (control) {
		queue_msg[i].msg_hdr.msg_control = queue_source[i].room;
		queue_msg[i].msg_hdr.msg_controllen = control;
	}
}

void flush_datagrams()
{
	// sendmmsg stops at the first datagram it cannot send; skip that
	// one and go on with the rest.
	int sent = 0;
	while (sent < queue_len) {
		int n = sendmmsg(the_server_socket.srv_sock, queue_msg + sent, queue_len - sent, 0);
		sent += n > 0 ? n : 1;
	}
	queue_len = 0;
}
