// SPDX-License-Identifier: GPL-3.0-or-later
// Builds the frames and packets the relay tests feed in.
#pragma once

#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <string>

#include "gwframe.h"
#include "header_check.h"
#include "relay/capture.h"
#include "wire/packets.h"

// A gateway header frame with the given fields (each padded with
// spaces), from the tools' own frame builder.
inline std::string gateway_header(const char *rpt1, const char *rpt2, const char *ur,
				  const char *my = "DL1ABC", const char *sfx = "ID51",
				  unsigned char id0 = 0x12, unsigned char id1 = 0x34,
				  unsigned char seq = 0x00)
{
	tx_fields fields;
	auto put = [](char *field, const char *text, size_t width) {
		memset(field, ' ', width);
		memcpy(field, text, strnlen(text, width));
	};
	put(fields.rpt1, rpt1, 8);
	put(fields.rpt2, rpt2, 8);
	put(fields.ur, ur, 8);
	put(fields.my, my, 8);
	put(fields.sfx, sfx, 4);
	std::string f(GW_HEADER_LEN, '\0');
	unsigned char sid[2] = {id0, id1};
	gw_header_frame((unsigned char *)&f[0], sid, &fields, 0);
	f[GW_SEQ] = char(seq);
	return f;
}

inline std::string gateway_voice(unsigned char seq, int len = GW_VOICE_LEN,
				 unsigned char id0 = 0x12, unsigned char id1 = 0x34)
{
	unsigned char sid[2] = {id0, id1}, voice[9];
	for (int i = 0; i < 9; i++)
		voice[i] = (unsigned char)(0xA0 + i);
	std::string f(len, '\0');
	gw_voice_frame((unsigned char *)&f[0], len, sid, seq, voice, 0);
	// Bytes the relay must not pass on: it writes the slow data itself.
	memset(&f[GW_SLOW_DATA], 0x5a, len - GW_SLOW_DATA);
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

// Whether the capture path accepts the frame, its last cut bytes left
// out. It is fed from an allocation of exactly that size, so that a read
// past its end is caught by the address sanitizer.
inline bool capture_accepts(const std::string &frame, int pkttype = PACKET_OUTGOING, size_t cut = 0)
{
	size_t len = frame.size() - cut;
	unsigned char *copy = (unsigned char *)malloc(len ? len : 1);
	memcpy(copy, frame.data(), len);
	conversion.rawbytes_len = 0;
	process_capture(copy, int(len), pkttype);
	free(copy);
	return conversion.rawbytes_len != 0;
}

// DSVT packets as a station sends them: a header of stream id, and
// voice packets whose voice bytes carry a mark, so that each one can be
// told apart where it arrives.
inline std::string station_header(unsigned char id = 1)
{
	std::string pkt(DSVT_HEADER_LEN, '\0');
	unsigned char sid[2] = {id, 0};
	dsvt_header((unsigned char *)&pkt[0], sid, "DB0XYZ B", "DB0XYZ G", "CQCQCQ  ",
		    "DL9XYZ  ", "    ");
	return pkt;
}

inline std::string station_voice(unsigned char seq, unsigned mark = 0, unsigned char id = 1)
{
	std::string pkt(DSVT_VOICE_LEN, '\0');
	unsigned char sid[2] = {id, 0}, data[9] = {};
	memcpy(data, &mark, sizeof mark);
	dsvt_voice((unsigned char *)&pkt[0], sid, seq, data);
	return pkt;
}
