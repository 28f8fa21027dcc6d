// SPDX-License-Identifier: GPL-3.0-or-later
#include "relay/gateway.h"

#include <cstring>
#include <sys/socket.h>

#include "log/ratelimit.h"
#include "log/trace.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/streams.h"
#include "wire/packets.h"

talker_state the_talker = {{}, RTPTime::CurrentTime(), RTPTime::CurrentTime(), {}};

static const header_offsets DSVT_FIELDS = {DSVT_STREAM_ID, DSVT_RPT1, DSVT_RPT2,
					   DSVT_UR,	   DSVT_MY,   DSVT_SFX};

// The gateway is an IPv4 address; srv_send maps it for an IPv6 socket.
static void send_to_gateway(const unsigned char *pkt, int recvlen)
{
	ip_address gw = {};
	gw.v4 = the_server_socket.toDst4;
	srv_send(pkt, recvlen, &gw);
	counters.packets_to_gateway++;
}

// A header opens a turn for a registered station when nobody else
// talks; the talker's own header is accepted again.
static void user_header(unsigned char *pkt, int recvlen, const ip_address *from)
{
	char ip[IP_TEXT_SIZE];
	const a_user *user = address_text(from, ip) ? find_user(ip) : nullptr;
	if (!user) {
		counters.dropped[DROPPED_UNREGISTERED]++;
		return;
	}
	if (talker_active() && !same_host(from, &the_talker.SAVED_ADDR)) {
		counters.dropped[DROPPED_BUSY]++;
		return;
	}
	if (!same_stream(followed(the_talker.remote_stream), pkt, DSVT_FIELDS)) {
		stream_end(followed(the_talker.remote_stream), "idle");
		the_talker.remote_stream = stream_start(pkt, DSVT_FIELDS, user->call, ip);
	}

	rewrite_inbound_header(pkt, ip);
	the_talker.SAVED_ADDR = *from;
	the_talker.starttimeRX = RTPTime::CurrentTime();
	if (log_allowed(START_USER_LINE))
		traceit("START user: streamID=%d,%d, my=%.8s, sfx=%.4s, ur=%.8s, rpt1=%.8s, "
			"rpt2=%.8s, %d bytes fromIP=%s\n",
			pkt[DSVT_STREAM_ID], pkt[DSVT_STREAM_ID + 1], (const char *)pkt + DSVT_MY,
			(const char *)pkt + DSVT_SFX, (const char *)pkt + DSVT_UR,
			(const char *)pkt + DSVT_RPT1, (const char *)pkt + DSVT_RPT2, recvlen, ip);
	send_to_gateway(pkt, recvlen);
}

// Voice passes on the talker's address alone, without a table lookup,
// so a talker that timed out meanwhile still finishes its stream.
static void user_voice(const unsigned char *pkt, int recvlen, const ip_address *from)
{
	if (!talker_active() || !same_host(from, &the_talker.SAVED_ADDR)) {
		counters.dropped[DROPPED_NOT_TALKER]++;
		return;
	}
	the_talker.starttimeRX = RTPTime::CurrentTime();
	send_to_gateway(pkt, recvlen);
	heard_stream *s = followed(the_talker.remote_stream);
	if (s && s->end == 0) {
		s->frames++;
		if (pkt[DSVT_SEQ] & END_FLAG)
			stream_end(s, "end_flag");
	}
	if ((pkt[DSVT_SEQ] & END_FLAG) && log_allowed(END_USER_LINE)) {
		char ip[IP_TEXT_SIZE];
		address_text(from, ip);
		traceit("END user: streamID=%d,%d, %d bytes from IP=%s\n",
			pkt[DSVT_STREAM_ID], pkt[DSVT_STREAM_ID + 1], recvlen, ip);
	}
}

void process_user_packet(unsigned char *pkt, int recvlen, const ip_address *from)
{
	if (recvlen == DSVT_HEADER_LEN)
		user_header(pkt, recvlen, from);
	else if (recvlen == DSVT_VOICE_LEN)
		user_voice(pkt, recvlen, from);
}

// An unlink ends the reflector's turn through registry/link.h.
static void end_turn_at(const ip_address *host)
{
	if (talker_active() && same_host(&the_talker.SAVED_ADDR, host))
		idle_release();
}
[[maybe_unused]] static const bool turn_ended_by_unlink = (end_turn_of = end_turn_at, true);

void idle_release()
{
	if (!talker_active())
		return;
	char ip[IP_TEXT_SIZE];
	address_text(&the_talker.SAVED_ADDR, ip);
	traceit("End transmission from IP %s\n", ip);
	memset(&the_talker.SAVED_ADDR, 0, sizeof the_talker.SAVED_ADDR);
	stream_end(followed(the_talker.remote_stream), "idle");
	the_talker.remote_stream = stream_ref();
}
