// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_checks.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <search.h>

#include "config/config.h"
#include "fuzz_io.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "wire/packets.h"

// Tests the server's tables, settings and outgoing datagrams against fixed rules and ends the
// process at the first one broken. fuzz_check_state and fuzz_check_config run after an input and
// walk the search trees through twalk callbacks; fuzz_check_send runs from take_datagram, on a
// destination already unmapped, while the server is still sending. A broken rule goes to
// fuzz_violated, which never returns, so the code after a test may rely on what was tested.
void fuzz_violated(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "==fuzz== invariant violated: ");
	vfprintf(stderr, fmt, ap);
	fprintf(stderr, "\n");
	va_end(ap);
	abort();
}

// The search key of find_user is the registry's scratch record, which
// holds nothing between its calls.
static const a_user *station_at(const char ip[IP_TEXT_SIZE])
{
	return find_user(ip);
}

static const a_link *link_at(const char *ip)
{
	// Copied, not printed: this runs for keepalives to links, and a
	// formatted print under AddressSanitizer checks its format each time.
	a_link key = {};
	// The key starts zeroed and its last byte is never written, so it stays terminated even when
	// ip fills the field.
	strncpy(key.ip, ip, sizeof key.ip - 1);
	void *node = tfind(&key, &links, compare_link_ip);
	return node ? *(a_link **)node : nullptr;
}

// A dotted quad exactly as address_text writes one.
static bool is_dotted_quad(const char *ip)
{
	in_addr addr;
	if (inet_pton(AF_INET, ip, &addr) != 1)
		return false;
	char again[16];
	inet_ntop(AF_INET, &addr, again, sizeof again);
	return strcmp(again, ip) == 0;
}

static bool is_v4_mapped(const ip_address *a)
{
	return a->sa.sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a->v6.sin6_addr);
}

bool fuzz_is_ip_string(const char *ip)
{
	ip_address a;
	char again[IP_TEXT_SIZE];
	return address_parse(ip, &a) && address_text(&a, again) && strcmp(again, ip) == 0 &&
	       !is_v4_mapped(&a);
}

static bool is_module(char c)
{
	return c == 'A' || c == 'B' || c == 'C';
}

static int records;

static void check_record(const a_user *u, void *)
{
	records++;
	if (u->countdown < -1 || u->countdown > KEEPALIVE_PASSES)
		fuzz_violated("countdown %d of %.46s", u->countdown, u->ip);
	char ip[IP_TEXT_SIZE];
	address_text(&u->sin, ip);
	if (strcmp(ip, u->ip) != 0 || !fuzz_is_ip_string(u->ip) || is_v4_mapped(&u->sin))
		fuzz_violated("record %.46s is sent to %s", u->ip, ip);
	if (u->call[6] != '\0')
		fuzz_violated("callsign of %.46s not terminated", u->ip);
}

void fuzz_check_state()
{
	fuzz_check_state_within(MAX_USERS);
}

void fuzz_check_state_within(int limit)
{
	records = 0;
	for_each_station(check_record, nullptr);
	int count = station_count();
	if (records != count)
		fuzz_violated("num_users %d, %d records", count, records);
	if (count > (limit > 0 ? limit : 0))
		fuzz_violated("num_users %d above %d (MAX_USERS %d)", count, limit, MAX_USERS);

	if (talker_active()) {
		const ip_address *talker = &the_talker.SAVED_ADDR;
		char ip[IP_TEXT_SIZE];
		address_text(talker, ip);
		if (!fuzz_source_seen(talker) || is_v4_mapped(talker))
			fuzz_violated("active talker %s never sent anything", ip);
	}

	if (linked()) {
		const a_link *l = link_at(the_link.to_ip);
		if (!l)
			fuzz_violated("linked to %.46s, not in the link table", the_link.to_ip);
		if (strcmp(l->call, the_link.to_call) != 0)
			fuzz_violated("linked to %s as %.7s, the table names it %s", l->ip,
				      the_link.to_call, l->call);
		if (!is_module(the_link.to_mod) || !is_module(the_link.from_mod))
			fuzz_violated("linked from module %d to module %d", the_link.from_mod,
				      the_link.to_mod);
	}
}

void fuzz_check_send(const unsigned char *data, size_t len, const ip_address *to)
{
	char ip[IP_TEXT_SIZE];
	if (!address_text(to, ip) || is_v4_mapped(to))
		fuzz_violated("a datagram to address family %d", to->sa.sa_family);
	// A file can be valid by its count of lines without an OWNER line (a
	// repeated key stands in for it; the checker warns of that): our
	// keepalive, and so the link request, is then the one zero byte.
	// That is the reader's rule; every other length is a fault.
	bool empty_owner_keepalive = len == 1 && OWNER[0] == '\0' && data[0] == 0;
	if (len != KEEPALIVE_LEN && len != DSVT_VOICE_LEN && len != DSVT_HEADER_LEN &&
	    !empty_owner_keepalive)
		fuzz_violated("a datagram of %zu bytes to %s", len, ip);

	if (to->sa.sa_family == AF_INET && to->v4.sin_addr.s_addr == the_server_socket.toDst4.sin_addr.s_addr &&
	    to->v4.sin_port == the_server_socket.toDst4.sin_port) {
		if (len == KEEPALIVE_LEN)
			fuzz_violated("a keepalive to the gateway");
		if (!talker_active())
			fuzz_violated("a stream packet to the gateway while nobody talks");
		return;
	}

	// The text made above: this runs for every datagram the server
	// sends, and the text of a link-local address costs a system call.
	const a_user *u = station_at(ip);
	bool to_station = u && address_port(&u->sin) == address_port(to);
	if (len == KEEPALIVE_LEN || empty_owner_keepalive) {
		if (memcmp(data, OWNER, len) != 0)
			fuzz_violated("a keepalive to %s that is not OWNER", ip);
		// The link table only when the station table has no such
		// station: most keepalives go to stations.
		bool to_link = !to_station && link_at(ip) && address_port(to) == LISTEN_PORT;
		if (!to_station && !to_link)
			fuzz_violated("a keepalive to %s:%d, neither station nor link", ip,
				      address_port(to));
		return;
	}
	if (!to_station)
		fuzz_violated("a stream packet to %s:%d, no station there", ip, address_port(to));
	if (same_host(to, &the_talker.SAVED_ADDR))
		fuzz_violated("a stream packet to the active talker %s", ip);
	if (memcmp(data, "DSVT", 4) != 0)
		fuzz_violated("a stream packet to %s without its DSVT mark", ip);
}

static void check_callsign_entry(const void *nodep, VISIT which, int)
{
	if (which != postorder && which != leaf)
		return;
	const char *call = *(char *const *)nodep;
	if (strlen(call) != 6 || call[0] == ' ')
		fuzz_violated("callsign list entry [%s]", call);
}

static void check_link_entry(const void *nodep, VISIT which, int)
{
	if (which != postorder && which != leaf)
		return;
	const a_link *l = *(a_link *const *)nodep;
	if (!fuzz_is_ip_string(l->ip))
		fuzz_violated("link address [%.46s]", l->ip);
	if (strlen(l->call) != 6 || strncmp(l->call, "KVZ", 3) != 0)
		fuzz_violated("link name [%.7s]", l->call);
}

static void check_callsign_field(const char *name, const char field[7])
{
	// Bounded to the field: a missing terminator gives 7 and is refused like any length from 1 to
	// 5.
	size_t len = strnlen(field, 7);
	if (len != 0 && len != 6)
		fuzz_violated("%s [%.7s]", name, field);
}

void fuzz_check_config()
{
	check_callsign_field("OWNER", OWNER);
	check_callsign_field("LOCAL_USER", LOCAL_USER);
	// Comes before the string calls below, which need these terminators to stop inside the arrays.
	if (LISTEN_IF[16] != '\0' || LISTEN_IP[15] != '\0' || GW_IP[15] != '\0')
		fuzz_violated("a setting not terminated");
	if (GW_IP[0] != '\0' && !is_dotted_quad(GW_IP))
		fuzz_violated("GW_IP [%s]", GW_IP);
	in_addr v4;
	// inet_aton also takes short forms such as 127.1, so this is looser than the exact form asked
	// of GW_IP.
	if (LISTEN_IP[0] != '\0' && !inet_aton(LISTEN_IP, &v4) && strcmp(LISTEN_IP, "::") != 0)
		fuzz_violated("LISTEN_IP [%s]", LISTEN_IP);
	twalk(allowed_blocked, check_callsign_entry);
	twalk(links, check_link_entry);
}
