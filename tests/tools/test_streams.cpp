// SPDX-License-Identifier: GPL-3.0-or-later
// The station's stream summaries: frames received, frames missing by
// frame number, the closing frame, stream boundaries and the header CRC.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/packets.h"
#include "streams.h"
#include "tool_common.h"

namespace {

const unsigned char SID_A[2] = {0x12, 0x34};
const unsigned char SID_B[2] = {0x56, 0x78};
constexpr unsigned char E = END_FLAG;

void header(unsigned char pkt[DSVT_HEADER_LEN], const unsigned char sid[2])
{
	dsvt_header(pkt, sid, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DL1ABC  ", "TEST");
}

void voice(unsigned char pkt[DSVT_VOICE_LEN], const unsigned char sid[2], unsigned char seq)
{
	dsvt_voice(pkt, sid, seq, SILENCE_AMBE);
}

// Sequence bytes of a whole transmission of n frames.
std::vector<unsigned char> transmission(int n)
{
	std::vector<unsigned char> seqs;
	for (int i = 0; i < n; i++)
		seqs.push_back((unsigned char)((i % FRAMES_PER_CYCLE) | (i == n - 1 ? E : 0)));
	return seqs;
}

// Feeds an optional header and the voice packets 20 ms apart, then
// closes the stream; none of them may close it early.
stream_summary run_stream(bool with_header, const std::vector<unsigned char> &seqs)
{
	stream_tracker t{};
	stream_summary done{};
	unsigned char pkt[DSVT_HEADER_LEN];
	double now = 100.0;
	if (with_header) {
		header(pkt, SID_A);
		EXPECT_FALSE(track_packet(&t, pkt, DSVT_HEADER_LEN, now, &done));
	}
	for (unsigned char seq : seqs) {
		now += 0.02;
		voice(pkt, SID_A, seq);
		EXPECT_FALSE(track_packet(&t, pkt, DSVT_VOICE_LEN, now, &done));
	}
	EXPECT_TRUE(track_flush(&t, &done));
	return done;
}

struct stream_case {
	const char *name;
	bool with_header;
	std::vector<unsigned char> seqs;
	int frames, missing, duplicates;
	bool ended, closing_frame;
};

TEST(StationStreams, CountsFramesAndGapsByFrameNumber)
{
	std::vector<unsigned char> closing = transmission(43);	// ends on frame 0
	closing.push_back(E);	// the server's closing frame after it
	const stream_case cases[] = {
		{"whole stream", true, transmission(50), 50, 0, 0, true, false},
		{"gap inside a cycle", true, {0, 1, 2, 5, 6 | E}, 5, 2, 0, true, false},
		{"gap across the wrap", false, {19, 20, 1, 2}, 4, 1, 0, false, false},
		{"first frames lost after the header", true, {3, 4, 5 | E}, 3, 3, 0, true, false},
		{"frame repeated", true, {0, 1, 1, 2 | E}, 3, 0, 1, true, false},
		{"closing frame is not a frame", true, closing, 43, 0, 0, true, true},
		{"joined without header", false, {7, 8, 10 | E}, 3, 1, 0, true, false},
		{"end flag lost", true, {0, 1, 2}, 3, 0, 0, false, false},
	};
	for (const stream_case &c : cases) {
		SCOPED_TRACE(c.name);
		stream_summary s = run_stream(c.with_header, c.seqs);
		EXPECT_EQ(s.frames, c.frames);
		EXPECT_EQ(s.missing, c.missing);
		EXPECT_EQ(s.duplicates, c.duplicates);
		EXPECT_EQ(s.ended, c.ended);
		EXPECT_EQ(s.closing_frame, c.closing_frame);
		EXPECT_EQ(s.have_header, c.with_header);
	}
}

TEST(StationStreams, FramesSkippedWrapsAtTwentyOne)
{
	EXPECT_EQ(frames_skipped(0, 1), 0);
	EXPECT_EQ(frames_skipped(20, 0), 0);
	EXPECT_EQ(frames_skipped(19, 1), 2);
	EXPECT_EQ(frames_skipped(0, 20), 19);
	EXPECT_EQ(frames_skipped(5, 4), 19);
}

TEST(StationStreams, AnotherStreamClosesTheOneInProgress)
{
	stream_tracker t{};
	stream_summary done{};
	unsigned char pkt[DSVT_HEADER_LEN];

	header(pkt, SID_A);
	EXPECT_FALSE(track_packet(&t, pkt, DSVT_HEADER_LEN, 1.0, &done));
	voice(pkt, SID_A, 0);
	EXPECT_FALSE(track_packet(&t, pkt, DSVT_VOICE_LEN, 1.02, &done));
	// A header repeated within its own stream does not split it.
	header(pkt, SID_A);
	EXPECT_FALSE(track_packet(&t, pkt, DSVT_HEADER_LEN, 1.03, &done));
	voice(pkt, SID_A, 1 | E);
	EXPECT_FALSE(track_packet(&t, pkt, DSVT_VOICE_LEN, 1.04, &done));

	// A voice packet of another stream closes A and opens B.
	voice(pkt, SID_B, 0);
	ASSERT_TRUE(track_packet(&t, pkt, DSVT_VOICE_LEN, 1.05, &done));
	EXPECT_EQ(done.stream_id[0], SID_A[0]);
	EXPECT_EQ(done.frames, 2);
	EXPECT_EQ(done.headers, 2);
	EXPECT_NEAR(done.last_time - done.first_time, 0.04, 1e-9);
	ASSERT_TRUE(track_flush(&t, &done));
	EXPECT_EQ(done.stream_id[1], SID_B[1]);
	EXPECT_FALSE(done.have_header);

	// The same stream ID again after its end is a new transmission.
	header(pkt, SID_A);
	track_packet(&t, pkt, DSVT_HEADER_LEN, 2.0, &done);
	voice(pkt, SID_A, 0 | E);
	track_packet(&t, pkt, DSVT_VOICE_LEN, 2.02, &done);
	header(pkt, SID_A);
	ASSERT_TRUE(track_packet(&t, pkt, DSVT_HEADER_LEN, 3.0, &done));
	EXPECT_EQ(done.frames, 1);

	// Datagrams of other lengths are not stream packets.
	EXPECT_FALSE(track_packet(&t, pkt, 7, 3.1, &done));
	EXPECT_FALSE(track_packet(&t, pkt, 29, 3.1, &done));
	ASSERT_TRUE(track_flush(&t, &done));
	EXPECT_EQ(done.frames, 0);
	EXPECT_FALSE(track_flush(&t, &done));
}

TEST(StationStreams, QuietStreamIsClosedSoonerOnceEnded)
{
	stream_tracker t{};
	stream_summary done{};
	unsigned char pkt[DSVT_HEADER_LEN];

	voice(pkt, SID_A, 3);
	track_packet(&t, pkt, DSVT_VOICE_LEN, 10.0, &done);
	EXPECT_FALSE(track_idle(&t, 10.0 + STREAM_END_QUIET + 0.01, &done));
	EXPECT_FALSE(track_idle(&t, 10.0 + STREAM_LOST_QUIET - 0.01, &done));
	EXPECT_TRUE(track_idle(&t, 10.0 + STREAM_LOST_QUIET + 0.001, &done));
	EXPECT_FALSE(done.ended);

	voice(pkt, SID_A, 4 | E);
	track_packet(&t, pkt, DSVT_VOICE_LEN, 20.0, &done);
	EXPECT_FALSE(track_idle(&t, 20.0 + STREAM_END_QUIET - 0.01, &done));
	EXPECT_TRUE(track_idle(&t, 20.0 + STREAM_END_QUIET + 0.001, &done));
	EXPECT_TRUE(done.ended);
	EXPECT_FALSE(track_idle(&t, 30.0, &done));
}

TEST(StationStreams, HeaderCrcCoversBytes15To53LowByteFirst)
{
	// The station's own CRC, judged by the standard check value.
	EXPECT_EQ(x25_crc((const unsigned char *)"123456789", 9), 0x906E);
	unsigned char pkt[DSVT_HEADER_LEN];
	header(pkt, SID_A);
	EXPECT_TRUE(header_crc_ok(pkt));

	for (int i = 0; i < DSVT_HEADER_LEN; i++) {
		unsigned char changed[DSVT_HEADER_LEN];
		memcpy(changed, pkt, sizeof(changed));
		changed[i] ^= 0x01;
		bool covered = i >= 15;	// bytes 54-55 are the check field itself
		EXPECT_EQ(header_crc_ok(changed), !covered) << "byte " << i;
	}

	unsigned char swapped[DSVT_HEADER_LEN];
	memcpy(swapped, pkt, sizeof(swapped));
	std::swap(swapped[54], swapped[55]);
	ASSERT_NE(pkt[54], pkt[55]);
	EXPECT_FALSE(header_crc_ok(swapped));
}

TEST(StationStreams, LineShowsWhatTheStationSaw)
{
	stream_tracker t{};
	stream_summary done{};
	unsigned char pkt[DSVT_HEADER_LEN];
	header(pkt, SID_A);
	pkt[DSVT_MY + 7] = 0x07;	// an unprintable byte off the network
	track_packet(&t, pkt, DSVT_HEADER_LEN, 1.0, &done);
	voice(pkt, SID_A, 0);
	track_packet(&t, pkt, DSVT_VOICE_LEN, 1.02, &done);
	voice(pkt, SID_A, 2 | E);
	track_packet(&t, pkt, DSVT_VOICE_LEN, 1.5, &done);
	track_flush(&t, &done);

	char line[400];
	format_stream(&done, line, sizeof(line));
	EXPECT_EQ(std::string(line),
		  "stream streamID=18,52 my=\"DL1ABC .\" sfx=\"TEST\" ur=\"CQCQCQ  \" "
		  "rpt1=\"KVZ001 C\" rpt2=\"KVZ001 G\" frames=2 missing=1 duplicates=0 "
		  "duration=0.50s crc=BAD end=yes");
}

} // namespace
