// SPDX-License-Identifier: GPL-3.0-or-later
// Micro benchmarks of the per-frame work of the capture path: the header
// check field and the conversion of gateway frames into DSVT packets.
#include <benchmark/benchmark.h>

#include <cstring>

#include "relay/packets.h"

static void fill_header_frame(unsigned char f[GW_HEADER_LEN])
{
	memset(f, ' ', GW_HEADER_LEN);
	memcpy(f, "DSRP", 4);
	f[GW_STREAM_ID] = 0x12;
	f[GW_STREAM_ID + 1] = 0x34;
	f[GW_SEQ] = 0;
	memcpy(f + GW_RPT1, "ORVELA C", 8);
	memcpy(f + GW_RPT2, "ORVELA G", 8);
	memcpy(f + GW_UR, "CQCQCQ  ", 8);
	memcpy(f + GW_MY, "DL1ABC  ", 8);
	memcpy(f + GW_SFX, "ID51", 4);
}

static void BM_calcPFCS(benchmark::State &state)
{
	unsigned char pkt[DSVT_HEADER_LEN];
	for (int i = 0; i < DSVT_HEADER_LEN; i++)
		pkt[i] = (unsigned char)(i * 7);
	for (auto _ : state) {
		calcPFCS(pkt);
		benchmark::DoNotOptimize(pkt);
		pkt[DSVT_FLAGS + 3] ^= 1;	// a different header every time
	}
}
BENCHMARK(BM_calcPFCS);

static void BM_prepare_rawbytes_header(benchmark::State &state)
{
	unsigned char frame[GW_HEADER_LEN];
	fill_header_frame(frame);
	udp_payload = frame;
	udp_payload_len = GW_HEADER_LEN;
	for (auto _ : state) {
		prepare_rawbytes();
		benchmark::DoNotOptimize(rawbytes);
		frame[GW_MY + 5] ^= 1;
	}
}
BENCHMARK(BM_prepare_rawbytes_header);

static void BM_prepare_rawbytes_voice(benchmark::State &state)
{
	unsigned char frame[GW_VOICE_LEN];
	memset(frame, 0x5a, sizeof frame);
	udp_payload = frame;
	udp_payload_len = GW_VOICE_LEN;
	unsigned char seq = 0;
	for (auto _ : state) {
		frame[GW_SEQ] = seq;
		seq = (unsigned char)((seq + 1) % 21);	// sync frames too
		prepare_rawbytes();
		benchmark::DoNotOptimize(rawbytes);
	}
}
BENCHMARK(BM_prepare_rawbytes_voice);

BENCHMARK_MAIN();
