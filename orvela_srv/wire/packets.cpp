// SPDX-License-Identifier: GPL-3.0-or-later
#include "wire/packets.h"

#include <cstring>

conversion_scratch conversion = {};

// "DSVT", the kind byte of a header, then seven fixed bytes.
static const unsigned char dsvt_prefix[12] = {
	DSVT_SIGNATURE[0],
	DSVT_SIGNATURE[1],
	DSVT_SIGNATURE[2],
	DSVT_SIGNATURE[3],
	DSVT_KIND_HEADER,
	0x00,
	0xF1,
	0x08,
	0x20,
	0x00,
	0x01,
	0x02,
};

bool is_stream_packet(const unsigned char *pkt, int len)
{
	unsigned char kind;
	if (len == DSVT_HEADER_LEN)
		kind = DSVT_KIND_HEADER;
	else if (len == DSVT_VOICE_LEN)
		kind = DSVT_KIND_VOICE;
	else
		return false;
	return memcmp(pkt, DSVT_SIGNATURE, sizeof DSVT_SIGNATURE) == 0 && pkt[DSVT_KIND] == kind;
}

// The CRC of each byte value, worked out bit by bit when the program is
// compiled; one lookup a byte then does what eight shifts did, and the
// header's CRC costs a third of what it did (bench/micro_bench).
struct crc_table {
	unsigned short of[256];
	constexpr crc_table() : of()
	{
		for (int byte = 0; byte < 256; byte++) {
			unsigned short crc = byte;
			for (int bit = 0; bit < 8; bit++)
				crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
			of[byte] = crc;
		}
	}
};
static constexpr crc_table CRC_OF_BYTE;

unsigned short dstar_crc(const unsigned char *data, int len)
{
	unsigned short crc = 0xFFFF;
	for (int i = 0; i < len; i++)
		crc = (crc >> 8) ^ CRC_OF_BYTE.of[(crc ^ data[i]) & 0xFF];
	return crc ^ 0xFFFF;
}

void calcPFCS(unsigned char *packet)
{
	unsigned short crc = dstar_crc(packet + DSVT_FLAGS, DSVT_PFCS - DSVT_FLAGS);
	packet[DSVT_PFCS] = crc & 0xFF;
	packet[DSVT_PFCS + 1] = crc >> 8;
}

void dsvt_header(unsigned char pkt[DSVT_HEADER_LEN], const unsigned char stream_id[2],
		 const char rpt1[8], const char rpt2[8], const char ur[8], const char my[8],
		 const char sfx[4])
{
	memcpy(pkt, dsvt_prefix, sizeof dsvt_prefix);
	pkt[DSVT_STREAM_ID] = stream_id[0];
	pkt[DSVT_STREAM_ID + 1] = stream_id[1];
	pkt[DSVT_SEQ] = 0x80;
	memset(pkt + DSVT_FLAGS, 0, 3);
	memcpy(pkt + DSVT_RPT1, rpt1, 8);
	memcpy(pkt + DSVT_RPT2, rpt2, 8);
	memcpy(pkt + DSVT_UR, ur, 8);
	memcpy(pkt + DSVT_MY, my, 8);
	memcpy(pkt + DSVT_SFX, sfx, 4);
	calcPFCS(pkt);
}

void dsvt_voice(unsigned char pkt[DSVT_VOICE_LEN], const unsigned char stream_id[2],
		unsigned char seq, const unsigned char voice[9])
{
	// The whole prefix is written here, not left from the last header,
	// so that a voice frame overheard before any header since start
	// still goes out as a well-formed packet.
	memcpy(pkt, dsvt_prefix, sizeof dsvt_prefix);
	pkt[DSVT_KIND] = DSVT_KIND_VOICE;
	pkt[DSVT_STREAM_ID] = stream_id[0];
	pkt[DSVT_STREAM_ID + 1] = stream_id[1];
	pkt[DSVT_SEQ] = seq;
	memcpy(pkt + DSVT_VOICE, voice, 9);
	bool sync = (seq & FRAME_MASK) == 0;
	memcpy(pkt + DSVT_SLOW_DATA, sync ? SYNC_PATTERN : SLOW_DATA_FILLER, 3);
}

void prepare_rawbytes()
{
	conversion_scratch &c = conversion;
	const unsigned char *f = c.udp_payload;
	if (c.udp_payload_len == GW_HEADER_LEN) {
		dsvt_header(c.rawbytes, f + GW_STREAM_ID, (const char *)f + GW_RPT1,
			    (const char *)f + GW_RPT2, (const char *)f + GW_UR,
			    (const char *)f + GW_MY, (const char *)f + GW_SFX);
		c.rawbytes_len = DSVT_HEADER_LEN;
	} else if (c.udp_payload_len == GW_VOICE_LEN || c.udp_payload_len == GW_VOICE_LONG_LEN) {
		dsvt_voice(c.rawbytes, f + GW_STREAM_ID, f[GW_SEQ], f + GW_VOICE);
		c.rawbytes_len = DSVT_VOICE_LEN;
	}
}
