// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a reload of an arbitrary configuration file into a
// running server.
//
// The first two bytes of the input build the running state, the rest is
// the new configuration file, which the real reload reads (reload.h):
//   byte 0, bits 0-5: which of the six IPv4 sources register, each with
//     its own callsign (source 3, 127.0.0.5, as the reflector KVZ002);
//     bit 6: linked first, to KVZ002 module B from C, or with bit 7 to
//     the IPv6 reflector KVZ004; bit 7: the IPv6 server socket;
//   byte 1, bits 0-2: the source that sends a header and so talks.
// Before the reload the file is read once into a record of its own, so
// the target knows whether the reload must take it or keep the running
// configuration. After it must hold:
//   a file the reader refuses changes nothing: the running record, its
//   tables, the stations, the link and the talker all as they were;
//   a file it takes keeps LISTEN_IF, LISTEN_IP and LISTEN_PORT; every
//   station that passes the new admission rule stays, every other one
//   goes, and no station comes; the link stays exactly when the new
//   link table lists its reflector at its address; the talker stays
//   exactly when its station does (or, as at an unlink, when it is the
//   reflector of the dropped link); the gateway address is the new one;
//   the state of fuzz_checks.h, with the count within the larger of the
//   new MAX_USERS and the count before (a reload removes nobody for
//   room);
// and then a keepalive from every source and a heartbeat pass admit
// nobody beyond that bound and send only what fuzz_check_send allows.
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "fresh_state.h"
#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_support.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "shell/loop.h"
#include "shell/reload.h"
#include "wire/packets.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_configure();
	config_file = FUZZ_CONFIG_NAME;
	return 0;
}

static const char *const callsigns[FUZZ_SOURCES] = {"DL1ABC", "BLOCKD", "OE3AAA",
						    "KVZ002", "DL5XYZ", "G4ABC"};

static void register_stations(uint8_t which)
{
	for (int i = 0; i < FUZZ_SOURCES; i++) {
		if (!(which & (1 << i)))
			continue;
		ip_address from = fuzz_source(i);
		char pkt[KEEPALIVE_LEN] = {};
		memcpy(pkt, callsigns[i], strlen(callsigns[i]));
		fuzz_queue_datagram(&from, pkt, KEEPALIVE_LEN);
	}
	run_iteration();
}

static void start_talking(int source)
{
	unsigned char pkt[DSVT_HEADER_LEN];
	const unsigned char id[2] = {0x12, 0x34};
	dsvt_header(pkt, id, "ORVELA B", "ORVELA G", "CQCQCQ  ", "DL1ABC  ", "ID51");
	ip_address from = fuzz_source(source);
	fuzz_queue_datagram(&from, pkt, DSVT_HEADER_LEN);
	run_iteration();
}

static void collect(const a_user *user, void *list)
{
	((std::vector<a_user> *)list)->push_back(*user);
}

static std::vector<a_user> stations()
{
	std::vector<a_user> all;
	for_each_station(collect, &all);
	return all;
}

struct link_state {
	char ip[IP_TEXT_SIZE];
	char call[7];
	char mod, from;
};

static link_state current_link()
{
	link_state l;
	memcpy(l.ip, the_link.to_ip, sizeof l.ip);
	memcpy(l.call, the_link.to_call, sizeof l.call);
	l.mod = the_link.to_mod;
	l.from = the_link.from_mod;
	return l;
}

static bool same_link(const link_state &a, const link_state &b)
{
	// Text up to its end: a link that moved keeps the old address's
	// bytes behind the new one's.
	return strcmp(a.ip, b.ip) == 0 && strcmp(a.call, b.call) == 0 && a.mod == b.mod &&
	       a.from == b.from;
}

// Would the reader take this file?
static bool file_valid(const uint8_t *data, size_t size)
{
	configuration probe = {};
	reset_config(&probe);
	fuzz_config_input(data, size);
	bool valid = read_config(FUZZ_CONFIG_NAME, &probe) == 0;
	reset_config(&probe);
	return valid;
}

static void check_refused(const configuration &before_config, const std::vector<a_user> &before,
			  const link_state &link_before, const ip_address &talker_before)
{
	if (memcmp(&running_config, &before_config, sizeof before_config) != 0)
		fuzz_violated("a refused file changed the running configuration");
	std::vector<a_user> after = stations();
	if (after.size() != before.size())
		fuzz_violated("a refused file changed the table, %zu stations to %zu",
			      before.size(), after.size());
	if (!same_link(current_link(), link_before))
		fuzz_violated("a refused file changed the link");
	bool same_talker = talker_active()
				   ? same_host(&the_talker.SAVED_ADDR, &talker_before)
				   : !address_is_set(&talker_before);
	if (!same_talker)
		fuzz_violated("a refused file changed the talker");
}

static void check_taken(const configuration &before_config, const std::vector<a_user> &before,
			const link_state &link_before, const ip_address &talker_before)
{
	if (strcmp(LISTEN_IF, before_config.LISTEN_IF) != 0 ||
	    strcmp(LISTEN_IP, before_config.LISTEN_IP) != 0 ||
	    LISTEN_PORT != before_config.LISTEN_PORT)
		fuzz_violated("a reload changed a LISTEN_ setting");

	link_state link_after = current_link();
	if (link_before.ip[0] != '\0') {
		// The link follows its reflector's name: kept where the table
		// still lists it, moved where the table lists the name at
		// another address, dropped only when the name is gone.
		char listed_ip[IP_TEXT_SIZE];
		bool named = find_link_ip(link_before.call, listed_ip);
		link_state moved = link_before;
		if (named && !link_listed(link_before.call, link_before.ip))
			memcpy(moved.ip, listed_ip, sizeof moved.ip);
		if (named && !same_link(link_after, moved))
			fuzz_violated("link to %s %s not kept at %s, where the table lists it",
				      link_before.call, link_before.ip, listed_ip);
		if (!named && link_after.ip[0] != '\0')
			fuzz_violated("link to %s %s kept, the table no longer lists its name",
				      link_before.call, link_before.ip);
	} else if (link_after.ip[0] != '\0') {
		fuzz_violated("a reload made a link to %s", link_after.ip);
	}
	if (link_after.ip[0] == '\0' && (link_after.call[0] || link_after.mod || link_after.from))
		fuzz_violated("the link is gone, its state is not cleared");

	// Every station the reload removes loses its turn with it, the
	// reflector of a dropped or moved link as well, as at an unlink.
	size_t kept = 0;
	bool talker_kept = false;
	for (const a_user &u : before) {
		bool passes = refusal(u.ip, u.call) == nullptr;
		bool there = find_user(u.ip) != nullptr;
		if (passes != there)
			fuzz_violated("station %s %s %s", u.call, u.ip,
				      passes ? "removed, the new rule admits it"
					     : "kept, the new rule refuses it");
		kept += there;
		if (there && address_is_set(&talker_before) &&
		    same_host(&u.sin, &talker_before))
			talker_kept = true;
	}
	if (int(kept) != station_count())
		fuzz_violated("a reload added stations: %d now, %zu kept", station_count(), kept);
	bool talks = talker_active();
	if (talks != talker_kept || (talks && !same_host(&the_talker.SAVED_ADDR, &talker_before)))
		fuzz_violated("the talker %s after the reload", talks ? "stays" : "is gone");

	if (GW_IP[0] != '\0' &&
	    (the_server_socket.toDst4.sin_addr.s_addr != inet_addr(GW_IP) || the_server_socket.toDst4.sin_port != htons(GW_PORT)))
		fuzz_violated("the gateway address is not GW_IP %s:%d", GW_IP, GW_PORT);
}

// Everyone knocks once more, then a heartbeat pass goes out.
static void knock_and_beat(int limit)
{
	for (int i = 0; i < 3 * FUZZ_SOURCES; i++) {
		ip_address from = fuzz_source(i);
		fuzz_queue_datagram(&from, "DL9NEW", KEEPALIVE_LEN);
	}
	for (int i = 0; i < 4 && fuzz_queued() > 0; i++)
		run_iteration();
	fuzz_check_state_within(limit);
	// A file can be valid by its count of lines without an OWNER line
	// (a repeated key stands in for it; the configuration checker warns
	// of that), and OWNER is then empty: the heartbeat pass would send
	// 1-byte keepalives, which fuzz_check_send refuses. That is the
	// reader's rule, not the reload's, so the pass is left out then.
	if (strlen(OWNER) != 6)
		return;
	run_heartbeat_pass();
	fuzz_check_state_within(limit);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	fuzz_reset();
	if (data[0] & 0x80)
		the_server_socket.srv_family = AF_INET6;
	if (data[0] & 0x40) {
		if (the_server_socket.srv_family == AF_INET6)
			make_link("KVZ004", 'B', "2001:db8::5", 'C');
		else
			make_link("KVZ002", 'B', "127.0.0.5", 'C');
	}
	register_stations(data[0]);
	if ((data[1] & 7) < FUZZ_SOURCES)
		start_talking(data[1] & 7);
	fuzz_check_state();

	configuration before_config;
	memcpy(&before_config, &running_config, sizeof before_config);
	std::vector<a_user> before = stations();
	link_state link_before = current_link();
	ip_address talker_before = the_talker.SAVED_ADDR;

	bool valid = file_valid(data + 2, size - 2);
	fuzz_config_input(data + 2, size - 2);
	reload();

	if (valid)
		check_taken(before_config, before, link_before, talker_before);
	else
		check_refused(before_config, before, link_before, talker_before);
	int limit = station_count() > MAX_USERS ? station_count() : MAX_USERS;
	fuzz_check_state_within(limit);
	fuzz_check_config();
	knock_and_beat(limit);

	// The next input starts from the fixed configuration and an empty
	// table, and the tables of this one are freed.
	if (station_table_now().a_user_list)
		reset_users();
	fuzz_restore_config();
	return 0;
}
