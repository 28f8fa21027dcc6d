// SPDX-License-Identifier: GPL-3.0-or-later
// The streams heard: the last LAST_HEARD of them, from the local
// repeater and from stations alike, newest first, with the one on the
// air from each side. Each starts with its header and ends with its
// end flag or, when that never comes, 2 s after its last frame (the
// idle release), or when a station's turn reaches TALK_LIMIT. The start and the end are events for
// the watchers; the frames between cost an increment each.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/address.h"
#include "log/json.h"

struct heard_stream {
	bool local;		// from the repeater; else from a station
	char call[7];		// the station's callsign: empty for local
	char ip[IP_TEXT_SIZE];	// and its address
	unsigned char stream_id[2];
	char my[8], sfx[4], ur[8], rpt1[8], rpt2[8];  // as the header gave them
	time_t start;
	time_t end;	  // 0 while it runs
	uint32_t frames;  // voice frames so far
	uint32_t serial;  // its place among all streams started
};

// The header's fields of a stream as JSON, the same for a stream of the
// ring and one remembered across restarts (relay/heard.h), whose
// fields have room for a terminating zero.
template <class S> void json_header_fields(std::string &out, const S &s)
{
	json_field(out, "my", s.my, 8);
	json_field(out, "sfx", s.sfx, 4);
	json_field(out, "ur", s.ur, 8);
	json_field(out, "rpt1", s.rpt1, 8);
	json_field(out, "rpt2", s.rpt2, 8);
}

// A stream that its source follows: the entry and the serial it had,
// so that an entry the ring has given to a newer stream meanwhile (a
// flood of headers while a station talks on) is not taken for it.
struct stream_ref {
	heard_stream *entry = nullptr;
	uint32_t serial = 0;
};

// The stream r follows, or null: none, or its entry reused.
heard_stream *followed(const stream_ref &r);

constexpr int LAST_HEARD = 25;

// A new stream from the fields of its header (each at its offset in the
// header at hdr: rpt1 8, rpt2 8, ur 8, my 8 and sfx 4 bytes); call and
// ip name the station, null for the local repeater.
struct header_offsets {
	int stream_id, rpt1, rpt2, ur, my, sfx;
};
stream_ref stream_start(const unsigned char *hdr, const header_offsets &at, const char *call,
			const char *ip);

// True when the header at hdr continues the stream s (the same stream
// id): a header repeated within a stream starts nothing new.
bool same_stream(const heard_stream *s, const unsigned char *hdr, const header_offsets &at);

// Ends s, if it still runs: how is "end_flag", "idle" or "talk_limit"
// (the station's turn reached TALK_LIMIT).
void stream_end(heard_stream *s, const char *how);

// How many streams the ring holds, at most LAST_HEARD.
int streams_heard();

// The i-th newest entry of the ring, 0 the newest; i < streams_heard().
const heard_stream *heard(int i);

// Empties the ring; for tests.
void reset_streams();
