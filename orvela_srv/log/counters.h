// SPDX-License-Identifier: GPL-3.0-or-later
// What the server has done since the start, counted: the figures of the
// status reply and of the metrics. The capture path, the path to the
// gateway, the streams and the admission each raise their own where the
// thing happens; the status reply reads them all together. They sit
// here, below every module that counts, so that one structure holds
// them and one assignment clears them.
#pragma once

#include <cstdint>

// Datagrams from the server socket dropped, by why: not a length the
// loop takes, the right length but not a DSVT packet, a header from an
// unregistered address, a header while another station talks, voice
// from anyone but the talker, and a stream packet from a station whose
// turn the talk limit ended, before it has paused.
enum drop_reason {
	DROPPED_LENGTH,
	DROPPED_NOT_DSVT,
	DROPPED_UNREGISTERED,
	DROPPED_BUSY,
	DROPPED_NOT_TALKER,
	DROPPED_TALK_LIMIT,
	DROP_REASONS
};
extern const char *const DROP_NAMES[DROP_REASONS];

// Admissions refused, by why: the table full, and the reasons of
// refusal() and of a block (registry/users.h, registry/blocks.h).
enum refusal_reason {
	REFUSED_FULL,
	REFUSED_REFLECTOR,
	REFUSED_LISTED,
	REFUSED_NOT_LISTED,
	REFUSED_BLOCKED,
	REFUSAL_REASONS
};
extern const char *const REFUSAL_NAMES[REFUSAL_REASONS];

struct server_counters {
	// Gateway frames handled; the status line reads it once a second
	// to tell whether the local repeater is on the air.
	unsigned capture_frames;
	uint64_t packets_to_stations;  // stream packets queued for stations
	uint64_t packets_to_gateway;
	uint64_t streams_local;	 // streams started, from each side
	uint64_t streams_remote;
	uint64_t dropped[DROP_REASONS];
	uint64_t refused[REFUSAL_REASONS];
};
extern server_counters counters;
