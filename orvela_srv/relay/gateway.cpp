// SPDX-License-Identifier: GPL-3.0-or-later
#include "relay/gateway.h"

#include <cstring>
#include <sys/socket.h>

#include "config/settings.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/streams.h"
#include "wire/packets.h"

talker_state the_talker = {{}, RTPTime::CurrentTime(), RTPTime::CurrentTime(), {}, {}, {}, {}, {}};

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

// The whole seconds of silence after which a turn ends: 2, as the loop's
// idle timer counts them.
static bool silent_long_enough(const RTPTime &last)
{
	RTPTime silent = RTPTime::CurrentTime();
	silent -= last;
	return silent.GetSeconds() > 1;
}

// True, and the packet counted as dropped, when it comes from the
// station whose turn the talk limit ended and which has not been silent
// since for 2 s; each such packet puts its pause off.
static bool held_off(const ip_address *from)
{
	if (!address_is_set(&the_talker.cut_off) || !same_host(from, &the_talker.cut_off))
		return false;
	if (silent_long_enough(the_talker.cut_off_last)) {
		memset(&the_talker.cut_off, 0, sizeof the_talker.cut_off);
		return false;
	}
	the_talker.cut_off_last = RTPTime::CurrentTime();
	counters.dropped[DROPPED_TALK_LIMIT]++;
	return true;
}

// A header opens a turn for a registered station when nobody else
// talks; the talker's own header is accepted again.
static void user_header(unsigned char *pkt, int recvlen, const ip_address *from)
{
	if (held_off(from))
		return;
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
	the_talker.starttimeRX = RTPTime::CurrentTime();
	if (!talker_active())
		the_talker.turn_start = the_talker.starttimeRX;
	the_talker.SAVED_ADDR = *from;
	memcpy(the_talker.last_sent, pkt + DSVT_STREAM_ID, sizeof the_talker.last_sent);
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
		if (!held_off(from))
			counters.dropped[DROPPED_NOT_TALKER]++;
		return;
	}
	the_talker.starttimeRX = RTPTime::CurrentTime();
	memcpy(the_talker.last_sent, pkt + DSVT_STREAM_ID, sizeof the_talker.last_sent);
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
		traceit("END user: streamID=%d,%d, %d bytes from IP=%s\n", pkt[DSVT_STREAM_ID],
			pkt[DSVT_STREAM_ID + 1], recvlen, ip);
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

// Nobody talks from here on; the talker's stream ended as how says.
static void end_turn(const char *how)
{
	memset(&the_talker.SAVED_ADDR, 0, sizeof the_talker.SAVED_ADDR);
	stream_end(followed(the_talker.remote_stream), how);
	the_talker.remote_stream = stream_ref();
}

void idle_release()
{
	if (!talker_active())
		return;
	char ip[IP_TEXT_SIZE];
	address_text(&the_talker.SAVED_ADDR, ip);
	traceit("End transmission from IP %s\n", ip);
	end_turn("idle");
}

// The packet after the last one the talker had sent on: its stream, the
// next frame of the 21 of a cycle, the end flag, and the voice bytes of
// silence with the slow data of that frame, as the capture path ends a
// stream. A talker that has sent only a header ends at frame 0.
static void send_end_packet()
{
	const unsigned char *last = the_talker.last_sent;
	unsigned char frame = (last[2] & 0x80) ? 0 : ((last[2] & FRAME_MASK) + 1) % 21;
	static const unsigned char silence[9] = {};
	unsigned char pkt[DSVT_VOICE_LEN];
	dsvt_voice(pkt, last, (unsigned char)(frame | END_FLAG), silence);
	send_to_gateway(pkt, DSVT_VOICE_LEN);
}

// The turn ends at its limit: the gateway is sent the end of the stream,
// unless the talker has ended it with its own end flag, so that the
// repeater unkeys now, and the station waits for a pause of its own.
static void end_turn_at_limit()
{
	char ip[IP_TEXT_SIZE];
	address_text(&the_talker.SAVED_ADDR, ip);
	bool open = !(the_talker.last_sent[2] & END_FLAG);
	if (open)
		send_end_packet();
	traceit("END user: streamID=%d,%d, talk limit %d s reached, %d bytes from IP=%s\n",
		the_talker.last_sent[0], the_talker.last_sent[1], TALK_LIMIT,
		open ? DSVT_VOICE_LEN : 0, ip);
	the_talker.cut_off = the_talker.SAVED_ADDR;
	the_talker.cut_off_last = RTPTime::CurrentTime();
	end_turn("talk_limit");
}

// How long the turn has lasted, in whole seconds.
static uint32_t turn_seconds()
{
	RTPTime held = RTPTime::CurrentTime();
	held -= the_talker.turn_start;
	return held.GetSeconds();
}

void talk_limit_tick()
{
	if (TALK_LIMIT <= 0 || !talker_active())
		return;
	if (turn_seconds() >= uint32_t(TALK_LIMIT))
		end_turn_at_limit();
}

int talk_left()
{
	if (TALK_LIMIT <= 0 || !talker_active())
		return -1;
	uint32_t held = turn_seconds();
	return held >= uint32_t(TALK_LIMIT) ? 0 : TALK_LIMIT - int(held);
}
