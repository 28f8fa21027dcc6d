// SPDX-License-Identifier: GPL-3.0-or-later
#include "streams.h"

#include <cstdio>
#include <cstring>

#include "wire/packets.h"

int frames_skipped(int last, int next)
{
	return (next - last - 1 + 2 * FRAMES_PER_CYCLE) % FRAMES_PER_CYCLE;
}

void printable_field(char *dst, const unsigned char *src, int width)
{
	for (int i = 0; i < width; i++)
		dst[i] = (src[i] >= 0x20 && src[i] < 0x7F && src[i] != '"') ? (char)src[i] : '.';
	dst[width] = 0;
}

static void take_header(stream_summary *s, const unsigned char *pkt)
{
	s->have_header = true;
	s->header_crc_ok = header_crc_ok(pkt);
	printable_field(s->rpt1, pkt + DSVT_RPT1, 8);
	printable_field(s->rpt2, pkt + DSVT_RPT2, 8);
	printable_field(s->ur, pkt + DSVT_UR, 8);
	printable_field(s->my, pkt + DSVT_MY, 8);
	printable_field(s->sfx, pkt + DSVT_SFX, 4);
	s->headers++;
}

static void begin_stream(stream_tracker *t, const unsigned char *pkt, double now)
{
	memset(&t->cur, 0, sizeof(t->cur));
	t->cur.stream_id[0] = pkt[DSVT_STREAM_ID];
	t->cur.stream_id[1] = pkt[DSVT_STREAM_ID + 1];
	t->cur.last_frame = -1;
	t->cur.first_time = now;
	t->active = true;
}

static void add_voice(stream_summary *s, const unsigned char *pkt)
{
	int seq = pkt[DSVT_SEQ];
	int frame = seq & FRAME_MASK;
	bool end = (seq & END_FLAG) != 0;

	// After the end flag the server repeats the end packet once, with
	// silent voice bytes, when the last frame number is 0. That closing
	// frame is part of the ending, not a frame of its own.
	if (s->ended) {
		if (end && frame == s->last_frame && !s->closing_frame)
			s->closing_frame = true;
		else
			s->duplicates++;
		return;
	}
	if (s->last_frame < 0) {
		// The first voice packet after a header should be frame 0; one
		// joined in the middle has nothing to compare with.
		if (s->have_header)
			s->missing += frame;
	} else if (frame == s->last_frame) {
		s->duplicates++;
		return;
	} else {
		s->missing += frames_skipped(s->last_frame, frame);
	}
	s->frames++;
	s->last_frame = frame;
	s->ended = end;
}

bool track_packet(stream_tracker *t, const unsigned char *pkt, int len, double now,
		  stream_summary *done)
{
	if (len != DSVT_HEADER_LEN && len != DSVT_VOICE_LEN)
		return false;

	bool closed = false;
	bool same = t->active && pkt[DSVT_STREAM_ID] == t->cur.stream_id[0] &&
		    pkt[DSVT_STREAM_ID + 1] == t->cur.stream_id[1];
	// A header that repeats the stream ID of an ended stream starts a new
	// transmission; otherwise a repeated header belongs to its stream.
	if (same && len == DSVT_HEADER_LEN && t->cur.ended)
		same = false;
	if (t->active && !same) {
		*done = t->cur;
		t->active = false;
		closed = true;
	}
	if (!t->active)
		begin_stream(t, pkt, now);

	if (len == DSVT_HEADER_LEN)
		take_header(&t->cur, pkt);
	else
		add_voice(&t->cur, pkt);
	t->cur.last_time = now;
	return closed;
}

bool track_idle(stream_tracker *t, double now, stream_summary *done)
{
	if (!t->active)
		return false;
	double quiet = now - t->cur.last_time;
	if (quiet < (t->cur.ended ? STREAM_END_QUIET : STREAM_LOST_QUIET))
		return false;
	return track_flush(t, done);
}

bool track_flush(stream_tracker *t, stream_summary *done)
{
	if (!t->active)
		return false;
	*done = t->cur;
	t->active = false;
	return true;
}

void format_stream(const stream_summary *s, char *buf, size_t size)
{
	const char *crc = !s->have_header ? "none" : s->header_crc_ok ? "ok" : "BAD";
	const char *end = s->ended ? "yes" : "no";
	if (s->have_header)
		snprintf(
			buf, size,
			"stream streamID=%d,%d my=\"%s\" sfx=\"%s\" ur=\"%s\" rpt1=\"%s\" rpt2=\"%s\" "
			"frames=%d missing=%d duplicates=%d duration=%.2fs crc=%s end=%s",
			s->stream_id[0], s->stream_id[1], s->my, s->sfx, s->ur, s->rpt1, s->rpt2,
			s->frames, s->missing, s->duplicates, s->last_time - s->first_time, crc,
			end);
	else
		snprintf(buf, size,
			 "stream streamID=%d,%d (joined without header) "
			 "frames=%d missing=%d duplicates=%d duration=%.2fs crc=%s end=%s",
			 s->stream_id[0], s->stream_id[1], s->frames, s->missing, s->duplicates,
			 s->last_time - s->first_time, crc, end);
}
