// SPDX-License-Identifier: GPL-3.0-or-later
#include "relay/streams.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/wallclock.h"
#include "log/counters.h"
#include "log/events.h"
#include "log/json.h"
#include "relay/heard.h"

// The ring: heard_count entries, the newest at heard_newest, the one
// before it at heard_newest - 1 (mod LAST_HEARD), and so on; serials
// the number of streams ever started, the serial of the newest.
struct heard_ring {
	heard_stream last_heard[LAST_HEARD];
	int heard_count = 0;
	// Starts at the last slot so that the first stream_start, which steps before it writes, lands
	// on slot 0.
	int heard_newest = LAST_HEARD - 1;
	uint32_t serials = 0;
};
static heard_ring ring;

// A null how marks a start: frames and ended are then left out.
static void stream_event(const char *name, const heard_stream *s, const char *how)
{
	std::string e;
	event_begin(e, name);
	json_text(e, "source", s->local ? "local" : "station");
	if (!s->local) {
		json_field(e, "call", s->call, 6);
		json_text(e, "ip", s->ip);
	}
	json_field(e, "my", s->my, 8);
	json_field(e, "sfx", s->sfx, 4);
	json_field(e, "ur", s->ur, 8);
	json_field(e, "rpt1", s->rpt1, 8);
	json_field(e, "rpt2", s->rpt2, 8);
	if (how) {
		json_number(e, "frames", s->frames);
		json_text(e, "ended", how);
	}
	event_send(e);
}

// With 25 slots, streams 1 and 26 share slot 0: a ref holding serial 1 finds 26 there and yields
// null.
heard_stream *followed(const stream_ref &r)
{
	return r.entry && r.entry->serial == r.serial ? r.entry : nullptr;
}

stream_ref stream_start(const unsigned char *hdr, const header_offsets &at, const char *call,
			const char *ip)
{
	ring.heard_newest = (ring.heard_newest + 1) % LAST_HEARD;
	if (ring.heard_count < LAST_HEARD)
		ring.heard_count++;
	heard_stream *s = &ring.last_heard[ring.heard_newest];
	// Clears what the slot's former stream left: end at 0 marks the new one as running, and a
	// local stream keeps call and ip empty.
	memset(s, 0, sizeof *s);
	s->serial = ++ring.serials;
	s->local = call == nullptr;
	if (call) {
		memcpy(s->call, call, 6);
		snprintf(s->ip, sizeof s->ip, "%s", ip);
	}
	memcpy(s->stream_id, hdr + at.stream_id, 2);
	memcpy(s->rpt1, hdr + at.rpt1, 8);
	memcpy(s->rpt2, hdr + at.rpt2, 8);
	memcpy(s->ur, hdr + at.ur, 8);
	memcpy(s->my, hdr + at.my, 8);
	memcpy(s->sfx, hdr + at.sfx, 4);
	s->start = wall_now();
	if (s->local)
		counters.streams_local++;
	else
		counters.streams_remote++;
	heard_started(s);
	if (watched())
		stream_event("stream_start", s, nullptr);
	return {s, s->serial};
}

// An ended stream never matches, so a later header with the same id counts as new.
bool same_stream(const heard_stream *s, const unsigned char *hdr, const header_offsets &at)
{
	return s && s->end == 0 && memcmp(s->stream_id, hdr + at.stream_id, 2) == 0;
}

// Takes null, so the result of followed() can be passed unchecked; a second end changes nothing
// and sends no second event.
void stream_end(heard_stream *s, const char *how)
{
	if (!s || s->end != 0)
		return;
	s->end = wall_now();
	heard_ended(s);
	if (watched())
		stream_event("stream_end", s, how);
}

int streams_heard()
{
	return ring.heard_count;
}

const heard_stream *heard(int i)
{
	// Adding LAST_HEARD keeps the index from going negative: newest 2 and i 5 give 22.
	return &ring.last_heard[(ring.heard_newest - i + LAST_HEARD) % LAST_HEARD];
}

void reset_streams()
{
	// Serials restart as well, so a stream_ref from before must not be used afterwards.
	ring = heard_ring();
}
