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
#include "net/sockets.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "relay/packets.h"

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

// Own search keys: the server's scratch records hold state between its
// calls (a_user_test holds the heartbeat pass's choice), so a check
// must never write them.
static const a_user *station_at(const char ip[16])
{
	a_user key = {};
	memcpy(key.ip, ip, sizeof key.ip);
	void *node = tfind(&key, &a_user_list, compare_ip);
	return node ? *(a_user **)node : nullptr;
}

static const a_link *link_at(const char *ip)
{
	a_link key = {};
	snprintf(key.ip, sizeof key.ip, "%s", ip);
	void *node = tfind(&key, &links, compare_link_ip);
	return node ? *(a_link **)node : nullptr;
}

// A dotted quad exactly as ip_text writes one.
static bool is_dotted_quad(const char *ip)
{
	in_addr addr;
	if (inet_pton(AF_INET, ip, &addr) != 1)
		return false;
	char again[16];
	ip_text(addr, again);
	return strcmp(again, ip) == 0;
}

static bool is_module(char c)
{
	return c == 'A' || c == 'B' || c == 'C';
}

static int records;

static void check_record(const void *nodep, VISIT which, int)
{
	if (which != postorder && which != leaf)
		return;
	const a_user *u = *(a_user *const *)nodep;
	records++;
	if (u->countdown < -1 || u->countdown > KEEPALIVE_PASSES)
		fuzz_violated("countdown %d of %.16s", u->countdown, u->ip);
	char ip[16];
	ip_text(u->sin.sin_addr, ip);
	if (u->sin.sin_family != AF_INET || strncmp(ip, u->ip, sizeof ip) != 0)
		fuzz_violated("record %.16s is sent to %s", u->ip, ip);
	if (u->call[6] != '\0')
		fuzz_violated("callsign of %.16s not terminated", u->ip);
}

void fuzz_check_state()
{
	records = 0;
	twalk(a_user_list, check_record);
	if (records != num_users)
		fuzz_violated("num_users %d, %d records", num_users, records);
	if (num_users > (MAX_USERS > 0 ? MAX_USERS : 0))
		fuzz_violated("num_users %d above MAX_USERS %d", num_users, MAX_USERS);

	if (SAVED_ADDR != 0) {
		in_addr addr = {SAVED_ADDR};
		char ip[16];
		ip_text(addr, ip);
		if (!fuzz_source_seen(SAVED_ADDR))
			fuzz_violated("active talker %s never sent anything", ip);
	}

	if (to_ip[0] != '\0') {
		const a_link *l = link_at(to_ip);
		if (!l)
			fuzz_violated("linked to %.16s, not in the link table", to_ip);
		if (strcmp(l->call, to_call) != 0)
			fuzz_violated("linked to %s as %.7s, the table names it %s", l->ip,
				      to_call, l->call);
		if (!is_module(to_mod) || !is_module(from_mod))
			fuzz_violated("linked from module %d to module %d", from_mod, to_mod);
	}
}

// The address text as ip_text writes it, without the C library's
// formatting: this runs for every datagram the server sends.
static void quad_text(in_addr addr, char ip[16])
{
	const unsigned char *b = (const unsigned char *)&addr.s_addr;
	char *p = ip;
	for (int i = 0; i < 4; i++) {
		if (b[i] >= 100)
			*p++ = char('0' + b[i] / 100);
		if (b[i] >= 10)
			*p++ = char('0' + b[i] / 10 % 10);
		*p++ = char('0' + b[i] % 10);
		*p++ = i < 3 ? '.' : '\0';
	}
}

void fuzz_check_send(const unsigned char *data, size_t len, const sockaddr_in *to)
{
	char ip[16];
	quad_text(to->sin_addr, ip);
	if (to->sin_family != AF_INET)
		fuzz_violated("a datagram to address family %d", to->sin_family);
	if (len != KEEPALIVE_LEN && len != DSVT_VOICE_LEN && len != DSVT_HEADER_LEN)
		fuzz_violated("a datagram of %zu bytes to %s", len, ip);

	if (to->sin_addr.s_addr == toDst4.sin_addr.s_addr && to->sin_port == toDst4.sin_port) {
		if (len == KEEPALIVE_LEN)
			fuzz_violated("a keepalive to the gateway");
		if (SAVED_ADDR == 0)
			fuzz_violated("a stream packet to the gateway while nobody talks");
		return;
	}

	const a_user *u = station_at(ip);
	bool to_station = u && u->sin.sin_port == to->sin_port;
	if (len == KEEPALIVE_LEN) {
		if (memcmp(data, OWNER, KEEPALIVE_LEN) != 0)
			fuzz_violated("a keepalive to %s that is not OWNER", ip);
		bool to_link = link_at(ip) && to->sin_port == htons(LISTEN_PORT);
		if (!to_station && !to_link)
			fuzz_violated("a keepalive to %s:%d, neither station nor link", ip,
				      ntohs(to->sin_port));
		return;
	}
	if (!to_station)
		fuzz_violated("a stream packet to %s:%d, no station there", ip,
			      ntohs(to->sin_port));
	if (to->sin_addr.s_addr == SAVED_ADDR)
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
	if (!is_dotted_quad(l->ip))
		fuzz_violated("link address [%.16s]", l->ip);
	if (strlen(l->call) != 6 || strncmp(l->call, "KVZ", 3) != 0)
		fuzz_violated("link name [%.7s]", l->call);
}

static void check_callsign_field(const char *name, const char field[7])
{
	size_t len = strnlen(field, 7);
	if (len != 0 && len != 6)
		fuzz_violated("%s [%.7s]", name, field);
}

void fuzz_check_config()
{
	check_callsign_field("OWNER", OWNER);
	check_callsign_field("LOCAL_USER", LOCAL_USER);
	if (LISTEN_IF[16] != '\0' || LISTEN_IP[15] != '\0' || GW_IP[15] != '\0')
		fuzz_violated("a setting not terminated");
	if (GW_IP[0] != '\0' && !is_dotted_quad(GW_IP))
		fuzz_violated("GW_IP [%s]", GW_IP);
	twalk(allowed_blocked, check_callsign_entry);
	twalk(links, check_link_entry);
}
