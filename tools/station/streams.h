// SPDX-License-Identifier: GPL-3.0-or-later
// What a station makes of the DSVT packets it receives: one summary per
// stream, with frames received, frames missing by frame number and
// whether the header's check field is right.
#pragma once

#include <cstddef>

#include "header_check.h"

// Voice frames are numbered 0 to 20 and then start again at 0.
constexpr int FRAMES_PER_CYCLE = 21;

// A stream that has shown its end flag is closed once it has been quiet
// this long (the server may still send the closing frame); one without
// an end flag, once it has been quiet for STREAM_LOST_QUIET.
constexpr double STREAM_END_QUIET = 0.2;
constexpr double STREAM_LOST_QUIET = 1.0;

struct stream_summary {
	unsigned char stream_id[2];
	bool have_header;    // false when the stream was joined after its header
	bool header_crc_ok;  // the header's bytes 54-55 match its contents
	char rpt1[9], rpt2[9], ur[9], my[9], sfx[5];  // zero-terminated copies
	int headers;				      // header packets seen (repeats included)
	int frames;	     // voice packets, the closing frame not counted
	int missing;	     // frame numbers skipped between received frames
	int duplicates;	     // voice packets that repeated the previous number
	int last_frame;	     // frame number of the last voice packet; -1 before
	bool ended;	     // a voice packet with the end flag arrived
	bool closing_frame;  // the closing frame after the end flag arrived
	double first_time;   // when the first packet of the stream arrived
	double last_time;    // when the latest one arrived
};

struct stream_tracker {
	bool active;  // a stream is in progress
	stream_summary cur;
};

// Number of frame numbers skipped going from frame last to frame next in
// the 0-20 cycle: 0 when next directly follows last.
int frames_skipped(int last, int next);

// Feeds one received DSVT packet (56 or 27 bytes; other lengths are
// ignored) that arrived at time now. When it belongs to another stream
// than the one in progress, that one is closed first: it is copied to
// *done and true is returned.
bool track_packet(stream_tracker *t, const unsigned char *pkt, int len, double now,
		  stream_summary *done);

// Closes the stream in progress when it has been quiet long enough at
// time now (see STREAM_END_QUIET); returns true with it in *done.
bool track_idle(stream_tracker *t, double now, stream_summary *done);

// Closes the stream in progress, whatever its state; true if there was one.
bool track_flush(stream_tracker *t, stream_summary *done);

// A printable copy of width bytes that came off the network, into dst
// (width + 1 bytes, zero-terminated): anything outside printable ASCII,
// and the quote that the lines put around fields, is shown as '.', so
// that no byte from the network reaches the terminal as a control.
void printable_field(char *dst, const unsigned char *src, int width);

// One line about a closed stream, without newline.
void format_stream(const stream_summary *s, char *buf, size_t size);
