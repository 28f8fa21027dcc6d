// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the server socket and the loop around it.
//
// The input is a program of operations. Each operation byte moves the
// virtual clock by (op >> 3) * 10 ms and then does what its low three
// bits say:
//   0  keepalive: source, then up to 7 bytes over "DL1ABC\0";
//   1  header: source, offset, count, then count (mod 16) bytes over a
//      valid 56-byte header packet at that offset (mod 56);
//   2  voice: the same over a valid 27-byte voice packet;
//   3  any datagram: source, length byte (254 means 9000 bytes, 255 the
//      longest UDP datagram, 65507), bytes (zeros once the input ends);
//   4  a captured header frame with a link or unlink command: one byte
//      picks the name (KVZ004, the IPv6 reflector, only on the IPv6
//      socket), the module on the reflector, the verb and the local
//      module;
//   5  a captured voice frame: sequence byte, bit 7 of the op picks the
//      32-byte form;
//   6  the clock jumps by the next byte times 100 ms; with bit 7 of the
//      op the server socket is from now on the IPv6 one of LISTEN_IP
//      "::", which reads IPv6 sources and IPv4 ones v4-mapped;
//   7  a heartbeat pass or an idle release called directly.
// Datagrams from 127.0.0.2 to 127.0.0.7 (and, on the IPv6 socket, from
// the IPv6 sources of fuzz_source) are queued for the in-memory server
// socket; those that arrive at the same virtual time wait together, and
// the loop takes them, a batch per iteration, when the clock moves on,
// before any other operation and at the end of the input, through its
// own poll and recvmmsg (fuzz_io.h). So the loop's timers, its batched
// read and its dispatch run as in the server, over datagrams of every
// length in any mix. Captured frames go straight to
// process_capture, as the loop would hand them. What the server sends
// is checked as it goes, its state after each input (fuzz_checks.h),
// and every datagram queued must have been read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fresh_state.h"
#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_support.h"
#include "shell/loop.h"
#include "net/server_socket.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "wire/packets.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_configure();
	return 0;
}

// Reads the input one byte at a time; zero once it is used up.
struct reader {
	const uint8_t *data;
	size_t size;
	size_t pos;
	bool more() const { return pos < size; }
	uint8_t next() { return pos < size ? data[pos++] : 0; }
};

// Queues one datagram from a source; the loop takes it later.
static void deliver(int source, const unsigned char *dgram, size_t len)
{
	ip_address from = fuzz_source(source);
	fuzz_queue_datagram(&from, dgram, len);
}

// The loop takes whatever waits, a batch per iteration. A loop that
// stops reading (an empty datagram once held up the queue behind it)
// leaves datagrams behind, and that is a fault.
static void take_queued()
{
	for (int i = 0; i < 8 && fuzz_queued() > 0; i++)
		run_iteration();
	if (fuzz_queued() > 0)
		fuzz_violated("the loop left %d datagrams unread", fuzz_queued());
}

// Overwrites count (mod 16) bytes of a packet at offset (mod len).
static void overlay(reader *in, unsigned char *pkt, size_t len)
{
	size_t off = in->next() % len;
	size_t count = in->next() % 16;
	for (size_t i = 0; i < count && off + i < len; i++)
		pkt[off + i] = in->next();
}

// Built once: its header check field costs a CRC.
static const unsigned char *header_template()
{
	static unsigned char header[DSVT_HEADER_LEN];
	static bool built = false;
	if (!built) {
		const unsigned char id[2] = {0x12, 0x34};
		dsvt_header(header, id, "KVZ002 B", "KVZ002 G", "CQCQCQ  ", "DL1ABC  ", "ID51");
		built = true;
	}
	return header;
}

static void voice_template(unsigned char pkt[DSVT_VOICE_LEN], unsigned char seq)
{
	const unsigned char id[2] = {0x12, 0x34};
	const unsigned char voice[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	dsvt_voice(pkt, id, seq, voice);
}

// The frame goes to the capture path in a buffer of exactly its size,
// so that a read past its end is caught. The three sizes each have a
// global of their own, which AddressSanitizer guards as it would an
// allocation, without an allocation for every frame.
static unsigned char header_frame[FUZZ_FRAME_HEADERS + GW_HEADER_LEN];
static unsigned char voice_frame_short[FUZZ_FRAME_HEADERS + GW_VOICE_LEN];
static unsigned char voice_frame_long[FUZZ_FRAME_HEADERS + GW_VOICE_LONG_LEN];

static void capture(unsigned char *buf, size_t size, const unsigned char *payload)
{
	fuzz_gateway_frame(buf, payload, size - FUZZ_FRAME_HEADERS);
	process_capture(buf, int(size), 0);	// PACKET_HOST
}

static void command_frame(uint8_t pick)
{
	// The third name is not in the link table of an IPv4 socket; on the
	// IPv6 one it is the IPv6 reflector.
	static const char *names[4] = {"KVZ002", "KVZ003", "KVZ009", "CQCQCQ"};
	const char *name = (pick & 3) == 2 && the_server_socket.srv_family == AF_INET6 ? "KVZ004" : names[pick & 3];
	unsigned char f[GW_HEADER_LEN];
	memset(f, ' ', sizeof f);
	memcpy(f, "DSRP", 4);
	f[GW_STREAM_ID] = 0x56;
	f[GW_STREAM_ID + 1] = pick;
	f[GW_SEQ] = 0;
	memcpy(f + GW_RPT1, "ORVELA ", 7);
	f[GW_RPT1 + 7] = "ABCG"[(pick >> 6) & 3];
	memcpy(f + GW_RPT2, "ORVELA G", 8);
	memcpy(f + GW_UR, name, 6);
	f[GW_UR + 6] = "ABCD"[(pick >> 2) & 3];
	f[GW_UR + 7] = "LUX "[(pick >> 4) & 3];
	memcpy(f + GW_MY, "DL1ABC  ", 8);
	memcpy(f + GW_SFX, "ID51", 4);
	capture(header_frame, sizeof header_frame, f);
}

static void voice_frame(uint8_t seq, bool long_form)
{
	unsigned char f[GW_VOICE_LONG_LEN];
	memset(f, 0x5a, sizeof f);
	memcpy(f, "DSRP", 4);
	f[GW_STREAM_ID] = 0x56;
	f[GW_STREAM_ID + 1] = 0x78;
	f[GW_SEQ] = seq;
	if (long_form)
		capture(voice_frame_long, sizeof voice_frame_long, f);
	else
		capture(voice_frame_short, sizeof voice_frame_short, f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static unsigned char pkt[65507];
	fuzz_reset();
	reader in = {data, size, 0};
	// At most 256 operations, so one input never runs long.
	for (int ops = 0; ops < 256 && in.more(); ops++) {
		uint8_t op = in.next();
		if (op >> 3) {
			take_queued();
			advance_clock(0, (op >> 3) * 10 * 1000u);
		}
		if ((op & 7) > 3)
			take_queued();
		switch (op & 7) {
		case 0: {
			int source = in.next();
			memcpy(pkt, "DL1ABC", KEEPALIVE_LEN);
			for (int i = 0; i < KEEPALIVE_LEN && in.more(); i++)
				pkt[i] = in.next();
			deliver(source, pkt, KEEPALIVE_LEN);
			break;
		}
		case 1: {
			int source = in.next();
			memcpy(pkt, header_template(), DSVT_HEADER_LEN);
			overlay(&in, pkt, DSVT_HEADER_LEN);
			deliver(source, pkt, DSVT_HEADER_LEN);
			break;
		}
		case 2: {
			int source = in.next();
			voice_template(pkt, in.next());
			overlay(&in, pkt, DSVT_VOICE_LEN);
			deliver(source, pkt, DSVT_VOICE_LEN);
			break;
		}
		case 3: {
			int source = in.next();
			uint8_t code = in.next();
			size_t len = code == 255 ? sizeof pkt : code == 254 ? 9000 : code;
			size_t i = 0;
			for (; i < len && in.more(); i++)
				pkt[i] = in.next();
			memset(pkt + i, 0, len - i);
			deliver(source, pkt, len);
			break;
		}
		case 4:
			command_frame(in.next());
			break;
		case 5:
			voice_frame(in.next(), op & 0x80);
			break;
		case 6:
			advance_clock(0, in.next() * 100 * 1000u);
			if (op & 0x80)
				the_server_socket.srv_family = AF_INET6;
			break;
		case 7:
			if (op & 0x80)
				run_heartbeat_pass();
			else
				idle_release();
			break;
		}
	}
	take_queued();
	fuzz_check_state();
	// The table goes with the input that built it, so that each input
	// frees what it allocated and the fuzzer's leak check never has
	// to run an input again to look for a leak.
	if (station_table_now().a_user_list)
		reset_users();
	return 0;
}
