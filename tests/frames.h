// Builds the frames and packets the relay tests feed in.
#pragma once

#include <cstring>
#include <string>

#include "relay/packets.h"

// A gateway header frame with the given fields (each padded with spaces).
inline std::string gateway_header(const char *rpt1, const char *rpt2, const char *ur,
				  const char *my = "DL1ABC", const char *sfx = "ID51",
				  unsigned char id0 = 0x12, unsigned char id1 = 0x34,
				  unsigned char seq = 0x00)
{
	std::string f(GW_HEADER_LEN, '\0');
	memcpy(&f[0], "DSRP", 4);	// what the gateway puts first; never read
	auto put = [&](int off, const char *text, size_t width) {
		memset(&f[off], ' ', width);
		memcpy(&f[off], text, strnlen(text, width));
	};
	f[GW_STREAM_ID] = char(id0);
	f[GW_STREAM_ID + 1] = char(id1);
	f[GW_SEQ] = char(seq);
	put(GW_RPT1, rpt1, 8);
	put(GW_RPT2, rpt2, 8);
	put(GW_UR, ur, 8);
	put(GW_MY, my, 8);
	put(GW_SFX, sfx, 4);
	return f;
}

inline std::string gateway_voice(unsigned char seq, int len = GW_VOICE_LEN,
				 unsigned char id0 = 0x12, unsigned char id1 = 0x34)
{
	std::string f(len, '\x5a');	// bytes the relay must not pass on
	memcpy(&f[0], "DSRP", 4);
	f[GW_STREAM_ID] = char(id0);
	f[GW_STREAM_ID + 1] = char(id1);
	f[GW_SEQ] = char(seq);
	for (int i = 0; i < 9; i++)
		f[GW_VOICE + i] = char(0xA0 + i);
	return f;
}

// A payload of the given length for the filter tables: a header frame
// for 58, voice frames for 29 and 32, filler for any other length.
inline std::string payload_of_length(int len)
{
	if (len == GW_HEADER_LEN)
		return gateway_header("DB0ABC B", "DB0ABC G", "CQCQCQ");
	if (len == GW_VOICE_LEN || len == GW_VOICE_LONG_LEN)
		return gateway_voice(0x03, len);
	return std::string(len, 'x');
}

struct FrameShape {
	int ethertype = 0x0800;
	int protocol = 17;
	int ihl = 5;
	int frag = 0x4000;		// don't fragment
	int sport = 20000;
	int dport = 20000;
	int total_adjust = 0;		// added to the IPv4 total length
};

// Ethernet, IPv4 and UDP around a payload, as the capture socket reads it.
inline std::string ethernet_frame(const std::string &payload, const FrameShape &s = {})
{
	std::string f(14 + 4 * s.ihl + 8, '\0');
	auto put16 = [&](int off, int v) {
		f[off] = char(v >> 8);
		f[off + 1] = char(v & 0xff);
	};
	memcpy(&f[0], "\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02", 12);
	put16(12, s.ethertype);
	f[14] = char(0x40 | s.ihl);
	put16(16, 4 * s.ihl + 8 + int(payload.size()) + s.total_adjust);
	put16(20, s.frag);
	f[22] = 64;
	f[23] = char(s.protocol);
	memcpy(&f[26], "\xc6\x12\x00\x01\xc6\x12\x00\x02", 8);
	int udp = 14 + 4 * s.ihl;
	put16(udp, s.sport);
	put16(udp + 2, s.dport);
	put16(udp + 4, 8 + int(payload.size()));
	return f + payload;
}
