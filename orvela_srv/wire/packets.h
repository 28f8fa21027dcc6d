// SPDX-License-Identifier: GPL-3.0-or-later
// Stream packet formats: the gateway frames overheard on port 20000 and
// the DSVT packets sent to stations and to the gateway.
#pragma once

// Gateway frame lengths (UDP payload on port 20000).
constexpr int GW_HEADER_LEN = 58;
constexpr int GW_VOICE_LEN = 29;
constexpr int GW_VOICE_LONG_LEN = 32;

// A keepalive packet: a callsign field, 6 characters, space-padded,
// and a zero byte.
constexpr int KEEPALIVE_LEN = 7;

// DSVT packet lengths.
constexpr int DSVT_HEADER_LEN = 56;
constexpr int DSVT_VOICE_LEN = 27;

// Offsets in a gateway frame.
enum {
	GW_STREAM_ID = 14,
	GW_SEQ = 16,
	GW_VOICE = 17,
	GW_RPT1 = 20,
	GW_RPT2 = 28,
	GW_UR = 36,
	GW_MY = 44,
	GW_SFX = 52,
};

// Offsets in a DSVT packet.
enum {
	DSVT_KIND = 4,
	DSVT_STREAM_ID = 12,
	DSVT_SEQ = 14,	// header mark 0x80 in a header packet
	DSVT_FLAGS = 15,
	DSVT_VOICE = 15,
	DSVT_SLOW_DATA = 24,
	DSVT_RPT1 = 18,
	DSVT_RPT2 = 26,
	DSVT_UR = 34,
	DSVT_MY = 42,
	DSVT_SFX = 50,
	DSVT_PFCS = 54,
};

// Bytes 0-3 of every DSVT packet, and the kind byte after them.
constexpr unsigned char DSVT_SIGNATURE[4] = {'D', 'S', 'V', 'T'};
constexpr unsigned char DSVT_KIND_HEADER = 0x10;
constexpr unsigned char DSVT_KIND_VOICE = 0x20;

constexpr unsigned char END_FLAG = 0x40;
constexpr unsigned char FRAME_MASK = 0x1F;

// The three slow-data bytes after the voice bytes: the sync pattern on
// frame 0 of each cycle of 21 frames, the filler on every other frame.
// The one definition for the server, the tools and the tests.
constexpr unsigned char SYNC_PATTERN[3] = {0x55, 0x2D, 0x16};
constexpr unsigned char SLOW_DATA_FILLER[3] = {0x70, 0x4F, 0x93};

// The conversion of one gateway frame: the frame in, the packet out.
struct conversion_scratch {
	unsigned char *udp_payload;		  // the gateway frame being handled
	int udp_payload_len;			  // 58, 29 or 32
	unsigned char rawbytes[DSVT_HEADER_LEN];  // the last packet converted
	int rawbytes_len;			  // 56, 27, or 0 before the first
};
extern conversion_scratch conversion;

// Whether a datagram of len bytes is a DSVT stream packet: 56 bytes
// with the signature and the header kind, or 27 with the signature and
// the voice kind, as dsvt_header and dsvt_voice write them. A datagram
// of either length that is anything else is not relayed: random bytes
// of the right length must not take or keep the talker's turn. Nothing
// else of the packet is examined.
bool is_stream_packet(const unsigned char *pkt, int len);

// Converts the frame at udp_payload into rawbytes.
void prepare_rawbytes();

// Writes the D-STAR radio header CRC of bytes 15-53 into bytes 54-55.
void calcPFCS(unsigned char *packet);
// The same CRC over any bytes (CRC-16/X-25).
unsigned short dstar_crc(const unsigned char *data, int len);

// Builds a DSVT packet from the parts of a transmission; the tools use
// these to speak to a server exactly as its conversion does.
void dsvt_header(unsigned char pkt[DSVT_HEADER_LEN], const unsigned char stream_id[2],
		 const char rpt1[8], const char rpt2[8], const char ur[8], const char my[8],
		 const char sfx[4]);
void dsvt_voice(unsigned char pkt[DSVT_VOICE_LEN], const unsigned char stream_id[2],
		unsigned char seq, const unsigned char voice[9]);
