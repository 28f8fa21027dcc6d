// SPDX-License-Identifier: GPL-3.0-or-later
// Gateway frames as the local gateway and its repeater exchange them on
// UDP port 20000: what the traffic generator plays and the server's
// capture path overhears.
#pragma once

#include "wire/packets.h"

// The callsign fields of one transmission, space-filled, unterminated.
struct tx_fields {
	char rpt1[8];
	char rpt2[8];
	char ur[8];
	char my[8];
	char sfx[4];
};

// Bytes 56-57 of a header frame: the D-STAR header CRC of bytes 17-55,
// low byte first.
constexpr int GW_PFCS = 56;
constexpr int GW_SLOW_DATA = 26;

// The 58-byte header frame of a transmission. count numbers the frames
// of one run; it goes into bytes 4-5, which the server does not read.
void gw_header_frame(unsigned char f[GW_HEADER_LEN], const unsigned char stream_id[2],
		     const tx_fields *fields, unsigned short count);

// One voice frame of len bytes (GW_VOICE_LEN or GW_VOICE_LONG_LEN) with
// sequence byte seq and 9 voice bytes; bytes 26-28 carry the sync pattern
// on frame 0 and the slow-data filler otherwise.
void gw_voice_frame(unsigned char *f, int len, const unsigned char stream_id[2], unsigned char seq,
		    const unsigned char voice[9], unsigned short count);

// Sequence byte of voice frame i (from 0) of a transmission of total
// frames: frame numbers 0-20 cycling, the end flag on the last frame.
unsigned char voice_seq(int i, int total);
