// SPDX-License-Identifier: GPL-3.0-or-later
#include "relay/capture.h"

#include <cstring>
#include <linux/if_packet.h>

#include "base/rtptime.h"
#include "log/counters.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "net/frame_layout.h"
#include "net/send_queue.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "relay/streams.h"
#include "wire/packets.h"

static const header_offsets GW_FIELDS = {GW_STREAM_ID, GW_RPT1, GW_RPT2, GW_UR, GW_MY, GW_SFX};

// Local streams on the air, by stream ID, and when each last had a
// frame. A stream whose end frame was lost (a weak signal at the
// repeater) is ended one second after its last frame with a line of its
// own, so that the log closes every local transmission it opened; the
// status line counts such a stream the same way. Four slots: a repeater
// carries at most one stream per module. A fifth stream takes the slot
// that waited longest, and that stream's end, if lost too, goes unsaid.
struct local_stream {
	bool open;
	unsigned char id[2];
	RTPTime last_frame;
	stream_ref heard;  // its entry among the streams heard
};
struct capture_state {
	local_stream local_streams[4];
	int streams_open;  // of them, the ones open
};
static capture_state cap = {};
static const RTPTime stream_silence(1.0);

static local_stream *find_stream(const unsigned char *id)
{
	for (local_stream &s : cap.local_streams)
		if (s.open && memcmp(s.id, id, 2) == 0)
			return &s;
	return nullptr;
}

// The stream of this frame, noted as heard now; a header opens it, an
// end frame closes it. Its entry among the streams heard follows it.
static void note_stream_frame(const unsigned char *f, bool header, bool end)
{
	local_stream *s = find_stream(f + GW_STREAM_ID);
	if (!s && header && !end) {
		s = &cap.local_streams[0];
		for (local_stream &o : cap.local_streams) {
			if (!o.open) {
				s = &o;
				break;
			}
			if (s->last_frame > o.last_frame)
				s = &o;
		}
		if (!s->open)
			cap.streams_open++;
		// The stream that waited longest, if it is the one made way
		// for, ends here.
		stream_end(followed(s->heard), "idle");
		s->open = true;
		memcpy(s->id, f + GW_STREAM_ID, 2);
		s->heard = stream_start(f, GW_FIELDS, nullptr, nullptr);
	}
	if (!s)
		return;
	s->last_frame = RTPTime::CurrentTime();
	heard_stream *h = followed(s->heard);
	if (h && !header)
		h->frames++;
	if (end) {
		s->open = false;
		cap.streams_open--;
		stream_end(h, "end_flag");
	}
}

const heard_stream *newest_local_stream()
{
	const heard_stream *newest = nullptr;
	for (const local_stream &s : cap.local_streams) {
		const heard_stream *h = s.open ? followed(s.heard) : nullptr;
		if (h && (!newest || h->serial > newest->serial))
			newest = h;
	}
	return newest;
}

void end_silent_streams()
{
	if (cap.streams_open == 0)
		return;
	RTPTime now = RTPTime::CurrentTime();
	for (local_stream &s : cap.local_streams) {
		if (!s.open || s.last_frame > now)
			continue;
		RTPTime silent = now;
		silent -= s.last_frame;
		if (!(silent > stream_silence))
			continue;
		s.open = false;
		cap.streams_open--;
		stream_end(followed(s.heard), "idle");
		if (log_allowed(END_CAPTURE_LINE))
			traceit("END capture: streamID=%d,%d, no end frame, 1 s without frames\n",
				s.id[0], s.id[1]);
	}
}

void reset_local_streams()
{
	cap = {};
}

// Big-endian 16-bit field at offset off, if the frame holds it.
static bool read16(const unsigned char *frame, int recvlen, int off, int *value)
{
	if (off + 2 > recvlen)
		return false;
	*value = (frame[off] << 8) | frame[off + 1];
	return true;
}

// Finds the gateway frame in a captured Ethernet frame; false for any
// other traffic. No byte at or beyond recvlen is read.
static bool gateway_frame(const unsigned char *frame, int recvlen, int pkttype, int *payload_off,
			  int *payload_len)
{
	// Frames the host receives or sends; not broadcast, multicast or
	// frames meant for other hosts.
	if (pkttype != PACKET_HOST && pkttype != PACKET_OUTGOING)
		return false;
	int value;
	if (!read16(frame, recvlen, ETHER_TYPE, &value) || value != ETHERTYPE_IPV4)
		return false;
	if (recvlen <= IP_PROTOCOL || frame[IP_PROTOCOL] != PROTOCOL_UDP)
		return false;
	if (!read16(frame, recvlen, IP_FRAGMENT, &value) || (value & MORE_FRAGMENTS))
		return false;
	// The bytes read from here to the payload length all lie before
	// IP_PROTOCOL, which the frame holds.
	int ihl = frame[IP_VERSION_IHL] & 0x0F;
	int udp = ETHER_HEADER_LEN + 4 * ihl;
	if (!read16(frame, recvlen, udp + UDP_SOURCE, &value) || value != GATEWAY_PORT)
		return false;
	if (!read16(frame, recvlen, udp + UDP_DEST, &value) || value != GATEWAY_PORT)
		return false;
	int total;
	read16(frame, recvlen, IP_TOTAL_LENGTH, &total);
	int len = total - 4 * ihl - UDP_HEADER_LEN;
	if (len != GW_HEADER_LEN && len != GW_VOICE_LEN && len != GW_VOICE_LONG_LEN)
		return false;
	if (recvlen < udp + UDP_HEADER_LEN + len)
		return false;
	*payload_off = udp + UDP_HEADER_LEN;
	*payload_len = len;
	return true;
}

void process_capture(unsigned char *frame, int recvlen, int pkttype)
{
	int off, len;
	if (!gateway_frame(frame, recvlen, pkttype, &off, &len))
		return;
	counters.capture_frames++;
	conversion.udp_payload = frame + off;
	conversion.udp_payload_len = len;
	unsigned char *f = conversion.udp_payload;

	if (len == GW_HEADER_LEN) {
		// A header from the gateway side names the gateway in rpt1;
		// stations expect the repeater there and the gateway in rpt2.
		if (f[GW_RPT1 + 7] == 'G') {
			unsigned char temp[8];
			memcpy(temp, f + GW_RPT1, 8);
			memcpy(f + GW_RPT1, f + GW_RPT2, 8);
			memcpy(f + GW_RPT2, temp, 8);
		}
		if (log_allowed(START_CAPTURE_LINE))
			traceit("START capture: streamID=%d,%d, my=%.8s, sfx=%.4s, ur=%.8s, "
				"rpt1=%.8s, rpt2=%.8s, %d bytes\n",
				f[GW_STREAM_ID], f[GW_STREAM_ID + 1], (const char *)f + GW_MY,
				(const char *)f + GW_SFX, (const char *)f + GW_UR,
				(const char *)f + GW_RPT1, (const char *)f + GW_RPT2, len);
		process_link_command(f);
	}
	bool end = f[GW_SEQ] & END_FLAG;
	note_stream_frame(f, len == GW_HEADER_LEN, end);
	if (end && log_allowed(END_CAPTURE_LINE))
		traceit("END capture: streamID=%d,%d, %d bytes\n", f[GW_STREAM_ID],
			f[GW_STREAM_ID + 1], len);

	prepare_rawbytes();
	for_each_station(send_a_pkt_to_all, nullptr);
	flush_datagrams();
}

void send_a_pkt_to_all(const a_user *user, void *)
{
	// The active talker hears nothing of the repeater while it talks.
	if (same_host(&user->sin, &the_talker.SAVED_ADDR))
		return;

	unsigned char copy[DSVT_HEADER_LEN];
	memcpy(copy, conversion.rawbytes, conversion.rawbytes_len);
	if (conversion.rawbytes_len == DSVT_HEADER_LEN) {
		rewrite_outbound_header(copy, user);
		queue_datagram(copy, DSVT_HEADER_LEN, &user->sin, &user->local);
		counters.packets_to_stations++;
	} else if (conversion.rawbytes_len == DSVT_VOICE_LEN) {
		queue_datagram(copy, DSVT_VOICE_LEN, &user->sin, &user->local);
		counters.packets_to_stations++;
		// The last frame of a stream, if it falls on a sync frame, is
		// followed by an end frame of silence.
		if ((copy[DSVT_SEQ] & END_FLAG) && (copy[DSVT_SEQ] & FRAME_MASK) == 0) {
			memset(copy + DSVT_VOICE, 0, 9);
			queue_datagram(copy, DSVT_VOICE_LEN, &user->sin, &user->local);
			counters.packets_to_stations++;
		}
	}
}
