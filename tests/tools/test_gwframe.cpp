// SPDX-License-Identifier: GPL-3.0-or-later
// The traffic generator's gateway frames, run through the server's own
// conversion: what a station receives must be the transmission that was
// played, whole, with a correct header check field.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gwframe.h"
#include "wire/packets.h"
#include "streams.h"
#include "tool_common.h"

namespace {

tx_fields demo_fields()
{
	tx_fields f;
	put_field(f.rpt1, "KVZ001 C", 8);
	put_field(f.rpt2, "KVZ001 G", 8);
	put_field(f.ur, "KVZ002BL", 8);
	put_field(f.my, "DL1ABC", 8);
	put_field(f.sfx, "ID", 4);
	return f;
}

// Converts one gateway frame with the server's prepare_rawbytes.
void convert(unsigned char *frame, int len)
{
	conversion.udp_payload = frame;
	conversion.udp_payload_len = len;
	prepare_rawbytes();
}

TEST(TxgenFrames, HeaderFrameHoldsTheFieldsWhereTheServerReadsThem)
{
	const unsigned char sid[2] = {0xAB, 0xCD};
	tx_fields fields = demo_fields();
	unsigned char f[GW_HEADER_LEN];
	gw_header_frame(f, sid, &fields, 7);

	EXPECT_EQ(f[GW_STREAM_ID], 0xAB);
	EXPECT_EQ(f[GW_STREAM_ID + 1], 0xCD);
	EXPECT_EQ(f[GW_SEQ] & END_FLAG, 0);	// else the server logs an END at once
	EXPECT_EQ(std::string((char *)f + GW_UR, 8), "KVZ002BL");
	EXPECT_EQ(f[GW_RPT1 + 7], 'C');		// the module of a link command

	convert(f, GW_HEADER_LEN);
	ASSERT_EQ(conversion.rawbytes_len, DSVT_HEADER_LEN);
	EXPECT_TRUE(header_crc_ok(conversion.rawbytes));
	EXPECT_EQ(std::string((char *)conversion.rawbytes + DSVT_RPT1, 8), "KVZ001 C");
	EXPECT_EQ(std::string((char *)conversion.rawbytes + DSVT_RPT2, 8), "KVZ001 G");
	EXPECT_EQ(std::string((char *)conversion.rawbytes + DSVT_MY, 8), "DL1ABC  ");
	EXPECT_EQ(std::string((char *)conversion.rawbytes + DSVT_SFX, 4), "ID  ");
}

TEST(TxgenFrames, PlayedTransmissionArrivesWhole)
{
	const unsigned char sid[2] = {0x01, 0x02};
	tx_fields fields = demo_fields();
	// Lengths around the 21-frame cycle, both voice frame sizes.
	const int totals[] = {1, 20, 21, 22, 50};
	for (int voice_len : {GW_VOICE_LEN, GW_VOICE_LONG_LEN}) {
		for (int total : totals) {
			SCOPED_TRACE("voice_len " + std::to_string(voice_len) + ", total " +
				     std::to_string(total));
			stream_tracker t{};
			stream_summary done{};
			unsigned char f[GW_HEADER_LEN];
			double now = 0;
			const conversion_scratch &c = conversion;

			gw_header_frame(f, sid, &fields, 0);
			convert(f, GW_HEADER_LEN);
			EXPECT_FALSE(track_packet(&t, c.rawbytes, c.rawbytes_len, now, &done));
			for (int i = 0; i < total; i++) {
				gw_voice_frame(f, voice_len, sid, voice_seq(i, total), SILENCE_AMBE,
					       (unsigned short)(i + 1));
				convert(f, voice_len);
				ASSERT_EQ(c.rawbytes_len, DSVT_VOICE_LEN);
				EXPECT_EQ(memcmp(c.rawbytes + DSVT_VOICE, SILENCE_AMBE, 9), 0);
				now += 0.02;
				EXPECT_FALSE(track_packet(&t, c.rawbytes, c.rawbytes_len, now, &done));
			}
			ASSERT_TRUE(track_flush(&t, &done));
			EXPECT_TRUE(done.have_header);
			EXPECT_TRUE(done.header_crc_ok);
			EXPECT_EQ(done.frames, total);
			EXPECT_EQ(done.missing, 0);
			EXPECT_EQ(done.duplicates, 0);
			EXPECT_TRUE(done.ended);
			EXPECT_EQ(done.last_frame, (total - 1) % FRAMES_PER_CYCLE);
		}
	}
}

TEST(TxgenFrames, VoiceFrameSlowDataFollowsTheFrameNumber)
{
	const unsigned char sid[2] = {0, 1};
	unsigned char f[GW_VOICE_LONG_LEN];
	gw_voice_frame(f, GW_VOICE_LEN, sid, 0, SILENCE_AMBE, 0);
	EXPECT_EQ(f[GW_SLOW_DATA], 0x55);	// sync pattern on frame 0
	gw_voice_frame(f, GW_VOICE_LEN, sid, 5, SILENCE_AMBE, 0);
	EXPECT_EQ(f[GW_SLOW_DATA], 0x70);	// filler elsewhere
	gw_voice_frame(f, GW_VOICE_LEN, sid, END_FLAG, SILENCE_AMBE, 0);
	EXPECT_EQ(f[GW_SLOW_DATA], 0x55);	// the end flag is not a frame number
}

} // namespace
