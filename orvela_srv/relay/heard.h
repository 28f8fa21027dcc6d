// SPDX-License-Identifier: GPL-3.0-or-later
// The memory of who was heard: the last HEARD_STREAMS streams, and for
// each callsign heard (the MY field of a header) when it was heard last
// and where: on the local repeater or through which station. Unlike the
// ring of streams.h it survives a restart.
//
// The streams path tells it of each stream twice, when it starts and
// when it ends, never per frame: a start costs a slot of a ring and a
// lookup in an ordered index of at most HEARD_CALLS callsigns, the
// oldest forgotten first; an end finds its slot among the newest few.
//
// With a state directory (registry/state_file.h) both lists are kept
// in its file HEARD_FILE_NAME, written off the packet path as the link
// and the blocks are (at most once a second, atomically, and at stop)
// and read at start. A stream still on the air when the file is
// written is kept as ending then: the server that reads it is not the
// one that hears its end. The file is plain text, one record a line,
// newest first, between a first line that names the format and a last
// one that says it is whole:
//
//   orvela_srv heard 1
//   stream 1798871400 1798871412 583 198.18.0.2 |DB0XYZ|DL1ABC  |    |CQCQCQ  |DB0ABC B|DB0ABC G|
//   stream 1798871300 1798871310 480 local |      |DL2XY   |    |CQCQCQ  |DB0ABC B|DB0ABC G|
//   call 1798871412 198.18.0.2 |DB0XYZ|DL1ABC  |
//   call 1798871310 local |      |DL2XY   |
//   end
//
// A stream: its start, its end (wall clock seconds), its voice frames,
// where it came from (an address, or "local") and between bars, each
// at its width, the station's callsign, then my, sfx, ur, rpt1 and
// rpt2 as the header gave them. A callsign: when it was last heard,
// where, the station and the callsign. Bytes outside printable ASCII
// are kept as '.', as the status shows them. A file that is not of this
// form in every line (another program's, cut short, too long) is set
// aside as HEARD.bad with one line that says why, and the server starts
// with empty lists: it is never a reason not to start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>

#include "base/address.h"
#include "relay/streams.h"

constexpr int HEARD_STREAMS = 100;
constexpr int HEARD_CALLS = 1000;
constexpr const char *HEARD_FILE_NAME = "heard";
constexpr const char *HEARD_FORMAT = "orvela_srv heard 1";

// Where a stream or a callsign was heard: the local repeater, or a
// station by its callsign and address.
struct heard_where {
	bool local;
	char call[7];  // the station, space padded; blank for local
	char ip[IP_TEXT_SIZE];
};

struct heard_record {
	heard_where from;
	char my[9], sfx[5], ur[9], rpt1[9], rpt2[9];  // space padded, printable
	time_t start;
	time_t end;	  // 0 while it runs
	uint32_t frames;  // counted by the ring of streams.h until the end
	stream_ref live;  // the ring's entry while it runs
};

struct heard_callsign {
	char my[9];  // upper case, space padded: the key
	heard_where from;
	time_t last;
};

using heard_key = std::array<char, 8>;

// The owner of both lists.
struct heard_lists {
	heard_record streams[HEARD_STREAMS];
	int count = 0;
	int newest = HEARD_STREAMS - 1;
	std::list<heard_callsign> calls;  // the most recently heard first
	std::map<heard_key, std::list<heard_callsign>::iterator> by_call;
};

extern heard_lists remembered;

// From streams.cpp: s has started, s has ended.
void heard_started(const heard_stream *s);
void heard_ended(const heard_stream *s);

// The i-th newest stream remembered, 0 the newest; i < remembered.count.
const heard_record *heard_stream_at(int i);

// The entry of a callsign (any case, blanks after it or not), or null.
const heard_callsign *heard_call(const char *my);

// Appends "heard_streams":[...] and "heard_calls":[...], both newest
// first, to the status object.
void heard_status(std::string &out);

// The file's text for the lists as they are now.
std::string heard_file_text();

// Reads the text of a file into the lists, replacing them: null, or why
// it is not a heard file (the lists then stay as they were).
const char *read_heard(const char *text, size_t len);

// At start, before the loop: the lists from the file, or a file set
// aside as described above. Nothing without a state directory.
void restore_heard();

// Both lists empty, the file not due; for tests.
void reset_heard();
