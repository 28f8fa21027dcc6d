// SPDX-License-Identifier: GPL-3.0-or-later
#include "gw_frames.h"

#include <cstdio>
#include <cstring>

#include "gwframe.h"
#include "header_check.h"
#include "wire/packets.h"

// The frames come from the tools' own builder; then the bytes the server
// must not read get a noisy pattern, so that a server that read them
// would show it.
std::vector<unsigned char> gw_header_frame(const tx_header &h, unsigned char seq)
{
	tx_fields fields;
	memcpy(fields.rpt1, h.rpt1, 8);
	memcpy(fields.rpt2, h.rpt2, 8);
	memcpy(fields.ur, h.ur, 8);
	memcpy(fields.my, h.my, 8);
	memcpy(fields.sfx, h.sfx, 4);
	std::vector<unsigned char> f(GW_HEADER_LEN);
	gw_header_frame(&f[0], h.stream_id, &fields, 0);
	// The builder is not given the sequence byte, so it is set here, and the noise list below
	// leaves index 16 out to keep it.
	f[GW_SEQ] = seq;
	// Indices 14-16 and 20-55 are missing from the list: stream ID, sequence and the callsign
	// fields must survive. Byte 17, for example, becomes 0xA5 ^ 0x75 = 0xD0.
	for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 18, 19, 56, 57})
		f[i] = (unsigned char)(0xA5 ^ (i * 37));
	// Must follow the loop, which also fills bytes 0-3.
	memcpy(&f[0], "DSTR", 4);
	return f;
}

// The voice bytes follow from seq alone, so sender and checker agree without sharing data. Seq 2
// gives 19 to 27; seq 0 to 20 stay within 1 to 189, no value repeated. With the end flag 0x40 set,
// the values shift by 64 modulo 256.
void voice_bytes(unsigned char seq, unsigned char voice[9])
{
	for (int i = 0; i < 9; i++)
		voice[i] = (unsigned char)(seq * 9 + i + 1);
}

std::vector<unsigned char> gw_voice_frame(const unsigned char stream_id[2], unsigned char seq,
					  int len)
{
	unsigned char voice[9];
	voice_bytes(seq, voice);
	std::vector<unsigned char> f(len);
	gw_voice_frame(&f[0], len, stream_id, seq, voice, 0);
	// Running to len also covers the extra bytes of a 32-byte frame.
	for (int i = 0; i < len; i++)
		if (i < GW_STREAM_ID || i >= GW_SLOW_DATA)
			f[i] = (unsigned char)(0x5A ^ (i * 29));
	memcpy(&f[0], "DSTR", 4);
	return f;
}

std::vector<unsigned char> user_header(const tx_header &h)
{
	std::vector<unsigned char> pkt(DSVT_HEADER_LEN);
	dsvt_header(pkt.data(), h.stream_id, h.rpt1, h.rpt2, h.ur, h.my, h.sfx);
	return pkt;
}

std::vector<unsigned char> user_voice(const unsigned char stream_id[2], unsigned char seq)
{
	unsigned char voice[9];
	voice_bytes(seq, voice);
	std::vector<unsigned char> pkt(DSVT_VOICE_LEN);
	dsvt_voice(pkt.data(), stream_id, seq, voice);
	return pkt;
}

// Bytes 0-11 of a header packet. A voice packet differs here only in byte 4, so voice_mismatch
// compares around it.
static const unsigned char dsvt_fixed[12] = {
	'D', 'S', 'V', 'T', 0x10, 0x00, 0xF1, 0x08, 0x20, 0x00, 0x01, 0x02,
};

// Compares pkt with want byte by byte.
static std::string first_difference(const std::vector<unsigned char> &pkt,
				    const unsigned char *want, int len)
{
	char msg[128];
	// Checked first, so the loop below cannot index past a short packet.
	if ((int)pkt.size() != len) {
		snprintf(msg, sizeof msg, "length %zu, want %d", pkt.size(), len);
		return msg;
	}
	for (int i = 0; i < len; i++) {
		if (pkt[i] != want[i]) {
			snprintf(msg, sizeof msg, "byte %d is 0x%02X, want 0x%02X", i, pkt[i], want[i]);
			return msg;
		}
	}
	return "";
}

// Returns an empty string on a match, otherwise a message for the first fault found.
std::string header_mismatch(const std::vector<unsigned char> &pkt, const tx_header &h)
{
	unsigned char want[DSVT_HEADER_LEN];
	dsvt_header(want, h.stream_id, h.rpt1, h.rpt2, h.ur, h.my, h.sfx);
	// The builder is the server's own code, so what it promises is
	// checked here once more against the packet layout itself.
	if (memcmp(want, dsvt_fixed, 12) != 0 || want[14] != 0x80 || want[15] || want[16] ||
	    want[17])
		return "dsvt_header builds wrong fixed bytes";
	if (!header_crc_ok(want))
		return "dsvt_header builds a wrong header check field";
	return first_difference(pkt, want, DSVT_HEADER_LEN);
}

std::string voice_mismatch(const std::vector<unsigned char> &pkt,
			   const unsigned char stream_id[2], unsigned char seq, bool end_frame)
{
	unsigned char voice[9];
	voice_bytes(seq, voice);
	// Only the voice is zeroed; seq is used as passed, so a caller expecting the end flag must
	// include it there.
	if (end_frame)
		memset(voice, 0, sizeof voice);
	unsigned char want[DSVT_VOICE_LEN];
	dsvt_voice(want, stream_id, seq, voice);
	// The mask drops the end flag: 0x40 counts as frame 0 and needs the sync pattern, 0x54 as
	// frame 20 and needs the filler.
	if (memcmp(want, dsvt_fixed, 4) != 0 || want[4] != 0x20 ||
	    memcmp(want + 5, dsvt_fixed + 5, 7) != 0 ||
	    memcmp(want + 24, (seq & 0x1F) == 0 ? SYNC_PATTERN : SLOW_DATA_FILLER, 3) != 0)
		return "dsvt_voice builds wrong fixed bytes";
	return first_difference(pkt, want, DSVT_VOICE_LEN);
}

std::string start_user_line(const tx_header &h, const char *from_ip)
{
	char line[240];
	// The precisions bound each read, so the fields need no terminating zero.
	snprintf(line, sizeof line,
		 "START user: streamID=%d,%d, my=%.8s, sfx=%.4s, ur=%.8s, rpt1=%.8s, rpt2=%.8s, 56 bytes fromIP=%s\n",
		 h.stream_id[0], h.stream_id[1], h.my, h.sfx, h.ur, h.rpt1, h.rpt2, from_ip);
	return line;
}
