// SPDX-License-Identifier: GPL-3.0-or-later
// Micro benchmarks of the per-frame work of the capture path: the header
// check field and the conversion of gateway frames into DSVT packets;
// of the work behind each logged event and each station datagram: a log
// line, a source's text; of the server socket's batched read, by
// batch size; of a refused keepalive, by the number of blocks; and of
// the control sockets' status reply at full tables; and of a stream's
// start and end with HEARD_CALLS callsigns remembered.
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
#include "shell/control_commands.h"
#include "net/server_socket.h"
#include "registry/blocks.h"
#include "registry/users.h"
#include "relay/heard.h"
#include "relay/streams.h"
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
	conversion.udp_payload = frame;
	conversion.udp_payload_len = GW_HEADER_LEN;
	for (auto _ : state) {
		prepare_rawbytes();
		benchmark::DoNotOptimize(conversion.rawbytes);
		frame[GW_MY + 5] ^= 1;
	}
}
BENCHMARK(BM_prepare_rawbytes_header);

static void BM_prepare_rawbytes_voice(benchmark::State &state)
{
	unsigned char frame[GW_VOICE_LEN];
	memset(frame, 0x5a, sizeof frame);
	conversion.udp_payload = frame;
	conversion.udp_payload_len = GW_VOICE_LEN;
	unsigned char seq = 0;
	for (auto _ : state) {
		frame[GW_SEQ] = seq;
		seq = (unsigned char)((seq + 1) % 21);	// sync frames too
		prepare_rawbytes();
		benchmark::DoNotOptimize(conversion.rawbytes);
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

// The table full (MAX_USERS 2, two stations registered) and n blocks in
// force that match none of the keepalives to come. The blocks are a mix
// as an operator makes them: half callsigns, half addresses and
// networks of IPv4 and IPv6 (/32, /24, /48).
static bool full_table_and_blocks(int n)
{
	reset_config();
	reset_users();
	reset_blocks();
	MAX_USERS = 2;
	const unsigned char known[7] = "DL0AAA";
	for (const char *ip : {"198.19.0.1", "198.19.0.2"}) {
		ip_address from;
		address_parse(ip, &from);
		process_keepalive(known, &from, &from);
	}
	for (int i = 0; i < n; i++) {
		char who[64];
		switch (i % 6) {
		case 0:
		case 1:
		case 2:
			snprintf(who, sizeof who, "XB%04d", i);
			break;
		case 3:
			snprintf(who, sizeof who, "203.0.%d.%d", i / 256 % 256, i % 256);
			break;
		case 4:
			snprintf(who, sizeof who, "10.%d.%d.0/24", i / 256 % 256, i % 256);
			break;
		default:
			snprintf(who, sizeof who, "2001:db8:%x::/48", i);
			break;
		}
		a_block b;
		if (!parse_block_who(who, &b) || !add_block(&b))
			return false;
	}
	return station_count() == 2;
}

// A keepalive from an address that is not registered, refused as the
// table is full, with range(0) blocks: what the blocks add to the
// keepalive's own work.
static void BM_refused_keepalive(benchmark::State &state)
{
	if (!full_table_and_blocks(int(state.range(0)))) {
		state.SkipWithError("blocks not made");
		return;
	}
	ip_address from = {}, to = {};
	from.v4.sin_family = AF_INET;
	from.v4.sin_port = htons(40000);
	unsigned char pkt[7] = "DL1ABC";
	uint32_t n = 1000;
	for (auto _ : state) {
		from.v4.sin_addr.s_addr = htonl(0xC6120000u | (n++ & 0xFFFF));	// 198.18.x.y
		pkt[5] = char('A' + n % 26);
		process_keepalive(pkt, &from, &to);
	}
	state.SetItemsProcessed(state.iterations());
	reset_blocks();
	reset_users();
}
BENCHMARK(BM_refused_keepalive)->Arg(0)->Arg(100)->Arg(1000)->ArgName("blocks");

// The same keepalives as the server handles them: 256 of them queued on
// a loopback socket from 256 addresses (127.1.0.x), read in batches of
// DATAGRAM_BATCH as srv_read reads them and each handed to
// process_keepalive. Only the reads and the handling are timed: the
// rate of refused keepalives the loop keeps up with, by blocks.
static void BM_refused_keepalive_read(benchmark::State &state)
{
	if (!full_table_and_blocks(int(state.range(0)))) {
		state.SkipWithError("blocks not made");
		return;
	}
	const int senders = 256;
	int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof at;
	int size = 8 << 20;
	setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
	if (bind(rx, (sockaddr *)&at, sizeof at) != 0 || getsockname(rx, (sockaddr *)&at, &len) != 0) {
		state.SkipWithError("no loopback socket");
		return;
	}
	std::vector<int> tx;
	for (int i = 0; i < senders; i++) {
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in src = {};
		src.sin_family = AF_INET;
		src.sin_addr.s_addr = htonl(0x7F010000u | uint32_t(i + 1));
		if (bind(fd, (sockaddr *)&src, sizeof src) != 0) {
			state.SkipWithError("no source address on loopback");
			return;
		}
		tx.push_back(fd);
	}
	std::vector<datagram> got(DATAGRAM_BATCH);
	std::vector<mmsghdr> msgs(DATAGRAM_BATCH);
	std::vector<iovec> iov(DATAGRAM_BATCH);
	for (int i = 0; i < DATAGRAM_BATCH; i++) {
		iov[i] = {got[i].data, sizeof got[i].data};
		msgs[i] = {};
		msgs[i].msg_hdr.msg_name = &got[i].from;
		msgs[i].msg_hdr.msg_iov = &iov[i];
		msgs[i].msg_hdr.msg_iovlen = 1;
	}
	unsigned char pkt[7] = "DL1ABC";
	long handled = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (int i = 0; i < senders; i++) {
			pkt[5] = char('A' + i % 26);
			sendto(tx[i], pkt, sizeof pkt, 0, (sockaddr *)&at, sizeof at);
		}
		state.ResumeTiming();
		for (;;) {
			for (int i = 0; i < DATAGRAM_BATCH; i++)
				msgs[i].msg_hdr.msg_namelen = sizeof got[i].from;
			int n = recvmmsg(rx, msgs.data(), DATAGRAM_BATCH, MSG_TRUNC | MSG_DONTWAIT, nullptr);
			if (n <= 0)
				break;
			for (int i = 0; i < n; i++)
				process_keepalive(got[i].data, &got[i].from, &got[i].to);
			handled += n;
		}
	}
	state.SetItemsProcessed(handled);
	for (int fd : tx)
		close(fd);
	close(rx);
	reset_blocks();
	reset_users();
}
BENCHMARK(BM_refused_keepalive_read)->Arg(0)->Arg(100)->Arg(1000)->ArgName("blocks");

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
			add_block(&b);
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
	state.counters["stations"] = station_count();
}
BENCHMARK(BM_status_reply)->Unit(benchmark::kMillisecond);

// A stream's start and end as the streams path records them, with the
// memory of who was heard full: HEARD_CALLS callsigns. The argument is
// the number of callsigns the streams take in turns: with HEARD_CALLS
// each is found, with twice that each is new and forgets the oldest.
static void BM_heard_stream(benchmark::State &state)
{
	const header_offsets at = {GW_STREAM_ID, GW_RPT1, GW_RPT2, GW_UR, GW_MY, GW_SFX};
	unsigned char f[GW_HEADER_LEN];
	fill_header_frame(f);
	int calls = int(state.range(0));
	int i = 0;
	auto one = [&]() {
		char my[16];
		snprintf(my, sizeof my, "DL%05d ", i++ % calls);
		memcpy(f + GW_MY, my, 8);
		stream_ref r = stream_start(f, at, nullptr, nullptr);
		stream_end(r.entry, "end_flag");
	};
	for (int n = 0; n < 2 * HEARD_CALLS; n++)
		one();
	for (auto _ : state)
		one();
	state.counters["callsigns"] = double(remembered.calls.size());
}
BENCHMARK(BM_heard_stream)->Arg(HEARD_CALLS)->Arg(2 * HEARD_CALLS)->ArgName("calls");

BENCHMARK_MAIN();
