// SPDX-License-Identifier: GPL-3.0-or-later
#include "gwframe.h"

#include <cstring>

// The server does not read bytes 0-13. The generator writes its own mark
// "TXGN", a running frame count and the kind of frame there, so that a
// capture shows at a glance where a frame came from.
static void put_marks(unsigned char *f, unsigned short count, unsigned char kind)
{
	memcpy(f, "TXGN", 4);
	f[4] = (unsigned char)(count >> 8);
	f[5] = (unsigned char)(count & 0xFF);
	f[6] = kind;
}

void gw_header_frame(unsigned char f[GW_HEADER_LEN], const unsigned char stream_id[2],
		     const tx_fields *fields, unsigned short count)
{
	memset(f, 0, GW_HEADER_LEN);
	put_marks(f, count, 0x10);
	f[GW_STREAM_ID] = stream_id[0];
	f[GW_STREAM_ID + 1] = stream_id[1];
	f[GW_SEQ] = 0x80;  // a header; never the end flag
	// Bytes 17-19 are the three flag bytes of the radio header, all zero
	// for a plain voice transmission.
	memcpy(f + GW_RPT1, fields->rpt1, 8);
	memcpy(f + GW_RPT2, fields->rpt2, 8);
	memcpy(f + GW_UR, fields->ur, 8);
	memcpy(f + GW_MY, fields->my, 8);
	memcpy(f + GW_SFX, fields->sfx, 4);
	unsigned short crc = dstar_crc(f + 17, GW_PFCS - 17);
	f[GW_PFCS] = (unsigned char)(crc & 0xFF);
	f[GW_PFCS + 1] = (unsigned char)(crc >> 8);
}

void gw_voice_frame(unsigned char *f, int len, const unsigned char stream_id[2], unsigned char seq,
		    const unsigned char voice[9], unsigned short count)
{
	memset(f, 0, len);
	put_marks(f, count, 0x20);
	f[GW_STREAM_ID] = stream_id[0];
	f[GW_STREAM_ID + 1] = stream_id[1];
	f[GW_SEQ] = seq;
	memcpy(f + GW_VOICE, voice, 9);
	memcpy(f + GW_SLOW_DATA, (seq & FRAME_MASK) == 0 ? SYNC_PATTERN : SLOW_DATA_FILLER, 3);
}

unsigned char voice_seq(int i, int total)
{
	unsigned char seq = (unsigned char)(i % 21);
	if (i == total - 1)
		seq |= END_FLAG;
	return seq;
}
