// SPDX-License-Identifier: GPL-3.0-or-later
// Micro benchmarks of the per-frame work of the capture path: the header
// check field and the conversion of gateway frames into DSVT packets;
// of the work behind each logged event and each station datagram: a log
// line, a source's text; of the server socket's batched read, by
// batch size; and of the control sockets' status reply at full tables.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "log/trace.h"
#include "base/address.h"
#include "registry/blocks.h"
#include "registry/users.h"
#include "shell/control_commands.h"
#include "net/sockets.h"
#include "wire/packets.h"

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

// A captured header's line, written to /dev/null: the formatting, the
// stamp, the character check and the write.
static void BM_traceit_header_line(benchmark::State &state)
{
	FILE *null = fopen("/dev/null", "w");
	log_attach(null);
	unsigned char f[GW_HEADER_LEN];
	fill_header_frame(f);
	for (auto _ : state)
		traceit("START capture: streamID=%d,%d, my=%.8s, sfx=%.4s, ur=%.8s, "
			"rpt1=%.8s, rpt2=%.8s, %d bytes\n",
			f[GW_STREAM_ID], f[GW_STREAM_ID + 1], (const char *)f + GW_MY,
			(const char *)f + GW_SFX, (const char *)f + GW_UR,
			(const char *)f + GW_RPT1, (const char *)f + GW_RPT2, GW_HEADER_LEN);
	log_attach(nullptr);
	fclose(null);
}
BENCHMARK(BM_traceit_header_line);

// The text of an IPv4 source, which every station datagram is looked
// up by.
static void BM_address_text_ipv4(benchmark::State &state)
{
	ip_address a = {};
	a.v4.sin_family = AF_INET;
	inet_pton(AF_INET, "198.18.123.45", &a.v4.sin_addr);
	char ip[IP_TEXT_SIZE];
	for (auto _ : state) {
		address_text(&a, ip);
		benchmark::DoNotOptimize(ip);
		((unsigned char *)&a.v4.sin_addr)[3]++;	// another source every time
	}
}
BENCHMARK(BM_address_text_ipv4);

// The server socket's read: 256 datagrams queued on a loopback socket,
// then taken in batches of range(0) as srv_read takes them (recvmmsg,
// MSG_TRUNC, DATAGRAM_ROOM bytes kept of each); range(1) is the longest
// datagram, lengths are random up to it. Each batch is read after a
// poll, as the loop polls once in each iteration. Only the polls and
// the reads are timed. On
// loopback a long datagram is one buffer, not 45 fragments, and needs no
// checksum, so this shows what a batch saves per datagram; what long
// datagrams cost through a real link the fan-out benchmark shows.
static void BM_server_socket_batch(benchmark::State &state)
{
	const int batch = int(state.range(0)), longest = int(state.range(1)), queued = 256;
	int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof at;
	int size = 64 << 20;	// as root: room for every queued datagram
	setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	if (bind(rx, (sockaddr *)&at, sizeof at) != 0 || getsockname(rx, (sockaddr *)&at, &len) != 0) {
		state.SkipWithError("no loopback socket");
		return;
	}
	static unsigned char noise[65507];
	std::mt19937 rng(7);
	std::vector<mmsghdr> msgs(batch);
	std::vector<iovec> iov(batch);
	std::vector<datagram> got(batch);
	// The headers are set up once; after each read only the address
	// lengths the kernel wrote back get their room again.
	for (int i = 0; i < batch; i++) {
		iov[i] = {got[i].data, sizeof got[i].data};
		msgs[i] = {};
		msgs[i].msg_hdr.msg_name = &got[i].from;
		msgs[i].msg_hdr.msg_namelen = sizeof got[i].from;
		msgs[i].msg_hdr.msg_iov = &iov[i];
		msgs[i].msg_hdr.msg_iovlen = 1;
	}
	long taken = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (int i = 0; i < queued; i++)
			sendto(tx, noise, rng() % (longest + 1), 0, (sockaddr *)&at, sizeof at);
		state.ResumeTiming();
		for (;;) {
			pollfd p = {rx, POLLIN, 0};
			poll(&p, 1, 0);
			int n = recvmmsg(rx, msgs.data(), batch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
			if (n <= 0)
				break;
			for (int i = 0; i < n; i++)
				msgs[i].msg_hdr.msg_namelen = sizeof got[i].from;
			taken += n;
		}
	}
	state.SetItemsProcessed(taken);
	close(rx);
	close(tx);
}
BENCHMARK(BM_server_socket_batch)
	->ArgsProduct({{1, 4, 16, 64, 256}, {1472, 65507}})
	->ArgNames({"batch", "longest"});

// The reply to status with 1000 stations and 1000 blocks, what each
// client that asks costs the loop unless the reply is shared. Built
// once per iteration here, as the control sockets share it among the
// clients of one iteration.
static void BM_status_reply(benchmark::State &state)
{
	log_attach(fopen("/dev/null", "w"));
	MAX_USERS = 1000;
	ALLOW = true;
	memcpy(OWNER, "KVZ001", 7);
	for (int i = 0; i < 1000; i++) {
		ip_address from = {};
		from.v4.sin_family = AF_INET;
		from.v4.sin_addr.s_addr = htonl(0x7f010000u + uint32_t(i) + 1);
		from.v4.sin_port = htons(30001);
		unsigned char pkt[7] = {};
		snprintf((char *)pkt, sizeof pkt, "S%05d", i);
		ip_address to = {};
		process_keepalive(pkt, &from, &to);
	}
	for (int i = 0; i < MAX_BLOCKS; i++) {
		a_block b;
		char who[32];
		snprintf(who, sizeof who, "10.%d.%d.0/24", i / 256, i % 256);
		if (parse_block_who(who, &b))
			blocks.push_back(b);
	}
	bool watch = false;
	size_t bytes = 0;
	for (auto _ : state) {
		status_reply_forget();
		std::string reply = control_request("status", 6, true, "bench", &watch);
		bytes = reply.size();
		benchmark::DoNotOptimize(reply.data());
	}
	state.counters["bytes"] = double(bytes);
	state.counters["stations"] = num_users;
}
BENCHMARK(BM_status_reply)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
