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
//   3  any datagram: source, length byte (255 means 9000 bytes), bytes;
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
// the IPv6 sources of fuzz_source) are queued for the in-memory
// server socket and taken by run_iteration through its own poll and
// recvfrom (fuzz_io.h), so the loop's timers, its read and its dispatch
// by length run as in the server. Captured frames go straight to
// process_capture, as the loop would hand them. What the server sends
// is checked as it goes, its state after each input (fuzz_checks.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fresh_state.h"
#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_support.h"
#include "net/loop.h"
#include "net/sockets.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "relay/packets.h"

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

// Queues one datagram from a source and lets the loop take it.
static void deliver(int source, const std::string &dgram)
{
	ip_address from = fuzz_source(source);
	fuzz_queue_datagram(&from, dgram.data(), dgram.size());
	run_iteration();
}

// Overwrites count (mod 16) bytes of a template at offset (mod size).
static void overlay(reader *in, std::string *pkt)
{
	size_t off = in->next() % pkt->size();
	size_t count = in->next() % 16;
	for (size_t i = 0; i < count && off + i < pkt->size(); i++)
		(*pkt)[off + i] = char(in->next());
}

// Built once: its header check field costs a CRC.
static std::string header_template()
{
	static const std::string header = [] {
		unsigned char pkt[DSVT_HEADER_LEN];
		const unsigned char id[2] = {0x12, 0x34};
		dsvt_header(pkt, id, "KVZ002 B", "KVZ002 G", "CQCQCQ  ", "DL1ABC  ", "ID51");
		return std::string((const char *)pkt, sizeof pkt);
	}();
	return header;
}

static std::string voice_template(unsigned char seq)
{
	unsigned char pkt[DSVT_VOICE_LEN];
	const unsigned char id[2] = {0x12, 0x34};
	const unsigned char voice[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	dsvt_voice(pkt, id, seq, voice);
	return std::string((const char *)pkt, sizeof pkt);
}

static void capture(std::string payload)
{
	std::string frame = fuzz_gateway_frame(payload);
	unsigned char *buf = (unsigned char *)malloc(frame.size());
	memcpy(buf, frame.data(), frame.size());
	process_capture(buf, int(frame.size()), 0);	// PACKET_HOST
	free(buf);
}

static void command_frame(uint8_t pick)
{
	// The third name is not in the link table of an IPv4 socket; on the
	// IPv6 one it is the IPv6 reflector.
	static const char *names[4] = {"KVZ002", "KVZ003", "KVZ009", "CQCQCQ"};
	const char *name = (pick & 3) == 2 && srv_family == AF_INET6 ? "KVZ004" : names[pick & 3];
	char ur[9], rpt1[9];
	snprintf(ur, sizeof ur, "%s%c%c", name, "ABCD"[(pick >> 2) & 3],
		 "LUX "[(pick >> 4) & 3]);
	snprintf(rpt1, sizeof rpt1, "ORVELA %c", "ABCG"[(pick >> 6) & 3]);
	std::string f(GW_HEADER_LEN, ' ');
	memcpy(&f[0], "DSRP", 4);
	f[GW_STREAM_ID] = char(0x56);
	f[GW_STREAM_ID + 1] = char(pick);
	f[GW_SEQ] = 0;
	memcpy(&f[GW_RPT1], rpt1, 8);
	memcpy(&f[GW_RPT2], "ORVELA G", 8);
	memcpy(&f[GW_UR], ur, 8);
	memcpy(&f[GW_MY], "DL1ABC  ", 8);
	memcpy(&f[GW_SFX], "ID51", 4);
	capture(f);
}

static void voice_frame(uint8_t seq, bool long_form)
{
	std::string f(long_form ? GW_VOICE_LONG_LEN : GW_VOICE_LEN, '\x5a');
	memcpy(&f[0], "DSRP", 4);
	f[GW_STREAM_ID] = char(0x56);
	f[GW_STREAM_ID + 1] = char(0x78);
	f[GW_SEQ] = char(seq);
	capture(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_reset();
	if (a_user_list)
		reset_users();
	reader in = {data, size, 0};
	// At most 256 operations, so one input never runs long.
	for (int ops = 0; ops < 256 && in.more(); ops++) {
		uint8_t op = in.next();
		advance_clock(0, (op >> 3) * 10 * 1000u);
		switch (op & 7) {
		case 0: {
			int source = in.next();
			std::string ka("DL1ABC\0", KEEPALIVE_LEN);
			for (int i = 0; i < KEEPALIVE_LEN && in.more(); i++)
				ka[i] = char(in.next());
			deliver(source, ka);
			break;
		}
		case 1: {
			int source = in.next();
			std::string pkt = header_template();
			overlay(&in, &pkt);
			deliver(source, pkt);
			break;
		}
		case 2: {
			int source = in.next();
			std::string pkt = voice_template(in.next());
			overlay(&in, &pkt);
			deliver(source, pkt);
			break;
		}
		case 3: {
			int source = in.next();
			uint8_t len = in.next();
			std::string pkt(len == 255 ? 9000 : len, '\0');
			for (size_t i = 0; i < pkt.size() && in.more(); i++)
				pkt[i] = char(in.next());
			deliver(source, pkt);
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
				srv_family = AF_INET6;
			break;
		case 7:
			if (op & 0x80)
				run_heartbeat_pass();
			else
				idle_release();
			break;
		}
	}
	fuzz_check_state();
	return 0;
}
