// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the capture path on arbitrary frames, with stations
// registered so that the conversion and the fan-out run too.
//
// Input: byte 0 gives the packet type (mod 5), byte 1 the scene:
//   bit 0  linked to KVZ002 (127.0.0.5), which is registered as well;
//   bit 1  127.0.0.3 is the active talker;
//   bit 2  the rest is a gateway payload (cut or padded to 58, 29 or 32
//          bytes by bits 3-4) wrapped in a valid Ethernet/IPv4/UDP frame;
//          otherwise the rest is the whole captured frame.
// The frame is copied to a buffer of exactly its size, so that a read
// past its end is caught. The stations are registered once, and again
// only after an input changed the table (an unlink removes KVZ002);
// what the fan-out sends is checked as it goes, the state after each
// input (fuzz_io.h, fuzz_checks.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_support.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "wire/packets.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_configure();
	return 0;
}

static void register_station(int index, const char *call)
{
	unsigned char keepalive[KEEPALIVE_LEN] = {};
	memcpy(keepalive, call, 6);
	ip_address from = fuzz_source(index);
	ip_address to = {};
	process_keepalive(keepalive, &from, &to);
}

static void link_to_kvz002()
{
	memcpy(the_link.to_ip, "127.0.0.5", 10);
	memcpy(the_link.to_call, "KVZ002", 7);
	the_link.to_mod = 'B';
	the_link.from_mod = 'C';
}

// KVZ002 is admitted only while linked, so there are two tables. Both
// are kept, and the server's table is pointed at the one an input
// needs; a table an input changed is built again before its next use.
struct kept_table {
	station_table table;
	bool built;
	fuzz_table as_built;
};
static kept_table kept[2];

static void use_table(int linked)
{
	kept_table *k = &kept[linked];
	use_station_table(k->table);
	if (k->built)
		return;
	reset_users();
	register_station(0, "DL1ABC");		// 127.0.0.2
	register_station(1, "LOCAL ");		// 127.0.0.3, answered at its port
	register_station(3, "KVZ002");		// 127.0.0.5, only while linked
	register_station(4, "ON4XY");		// 127.0.0.6, callsign with zeros
	fuzz_table_save(&k->as_built);
	k->built = true;
}

static void keep_table(int linked)
{
	kept_table *k = &kept[linked];
	k->table = station_table_now();
	k->built = fuzz_table_same(&k->as_built);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	int pkttype = data[0] % 5;
	uint8_t scene = data[1];
	int linked = scene & 1;
	fuzz_reset();
	// The fan-out through an IPv6 socket sends every IPv4 station its
	// packets v4-mapped.
	if (scene & 32)
		the_server_socket.srv_family = AF_INET6;
	// Before the table: KVZ002 is admitted to it only while linked.
	if (linked)
		link_to_kvz002();
	use_table(linked);
	if (scene & 2) {
		the_talker.SAVED_ADDR = fuzz_source(1);
		fuzz_note_source(&the_talker.SAVED_ADDR);
	}

	std::string rest((const char *)data + 2, size - 2);
	if (scene & 4) {
		static const int lengths[4] = {GW_HEADER_LEN, GW_VOICE_LEN, GW_VOICE_LONG_LEN,
					       GW_HEADER_LEN};
		rest.resize(lengths[(scene >> 3) & 3], '\0');
		rest = fuzz_gateway_frame(rest);
	}

	unsigned char *frame = (unsigned char *)malloc(rest.size() ? rest.size() : 1);
	memcpy(frame, rest.data(), rest.size());
	process_capture(frame, int(rest.size()), pkttype);
	free(frame);

	fuzz_check_state();
	keep_table(linked);
	return 0;
}
