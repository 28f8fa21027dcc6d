// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "config/config.h"
#include "config/resolver.h"
#include "fresh_state.h"
#include "fuzz_io.h"
#include "log/trace.h"
#include "shell/loop.h"
#include "base/rtptime.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "wire/packets.h"

ip_address fuzz_source(int index)
{
	int host = index % FUZZ_SOURCES;
	int form = the_server_socket.srv_family == AF_INET6 ? index / FUZZ_SOURCES % 3 : 0;
	ip_address a = {};
	if (form == 0) {
		a.v4.sin_family = AF_INET;
		a.v4.sin_addr.s_addr = htonl(0x7F000002 + host);
	} else {
		a.v6.sin6_family = AF_INET6;
		static const unsigned char prefix[2][4] = {{0x20, 0x01, 0x0d, 0xb8},
							   {0xfe, 0x80, 0, 0}};
		memcpy(a.v6.sin6_addr.s6_addr, prefix[form - 1], 4);
		a.v6.sin6_addr.s6_addr[15] = (unsigned char)(2 + host);
		if (form == 2)
			a.v6.sin6_scope_id = 1;		// lo
	}
	address_set_port(&a, 40100 + host);
	return a;
}

void fuzz_quiet_log()
{
	if (!logfp)
		logfp = fdopen(fuzz_log_fd(), "w");
	if (!logfp)
		abort();
}

// LISTEN_IP "::" keeps the IPv6 link; which socket the server has is
// the targets' choice (srv_family), as the stand-ins take either.
static const char fixed_config[] =
	"OWNER=KVZ001\n"
	"LOCAL_USER=LOCAL\n"
	"LISTEN_IF=lo\n"
	"LISTEN_IP=::\n"
	"LISTEN_PORT=30001\n"
	"GW_IP=127.0.0.1\n"
	"GW_PORT=9\n"
	"ALLOW=Y\n"
	"MAX_USERS=4\n"
	"LINK=127.0.0.5 KVZ002\n"
	"LINK=127.0.0.6 KVZ003\n"
	"LINK=2001:db8::5 KVZ004\n"
	"USERS=BLOCKD\n";

[[noreturn]] static void stand_ins_unused(const char *what)
{
	fprintf(stderr, "==fuzz== the server no longer %s through the stand-ins of fuzz_io.cpp\n",
		what);
	abort();
}

// A server that reads or sends some other way than the stand-ins know
// would leave every input unread or every send unchecked, and no fuzzer
// would notice: one keepalive in through the loop and one heartbeat
// pass out must go through them.
static void check_stand_ins()
{
	fuzz_reset();
	ip_address from = fuzz_source(0);
	fuzz_queue_datagram(&from, "DL1ABC", KEEPALIVE_LEN);
	run_iteration();
	if (station_count() != 1)
		stand_ins_unused("reads its datagrams");
	uint64_t before = fuzz_sent;
	run_heartbeat_pass();
	if (fuzz_sent != before + 1)
		stand_ins_unused("sends its datagrams");
	reset_users();
	fuzz_reset();
}

void fuzz_restore_config()
{
	fuzz_config_input(fixed_config, sizeof fixed_config - 1);
	reset_config();
	if (read_config(FUZZ_CONFIG_NAME) != 0)
		stand_ins_unused("reads its configuration");
	memset(&the_server_socket.toDst4, 0, sizeof the_server_socket.toDst4);
	the_server_socket.toDst4.sin_family = AF_INET;
	the_server_socket.toDst4.sin_port = htons(GW_PORT);
	the_server_socket.toDst4.sin_addr.s_addr = inet_addr(GW_IP);
}

void fuzz_configure()
{
	fuzz_quiet_log();
	// No random name may leave the host: only numeric addresses resolve.
	the_resolver.offline = true;
	fuzz_restore_config();
	the_server_socket.srv_sock = fuzz_server_fd();
	check_stand_ins();
}

void fuzz_reset()
{
	reset_run_state();
	the_server_socket.srv_family = AF_INET;
	fuzz_clear_queue();
	fuzz_forget_sources();
}

// The records in table order, at most FUZZ_SOURCES of them; the count
// goes on past that, so a larger table never compares equal.
static fuzz_table *walk_into;

static void copy_record(const a_user *user, void *)
{
	if (walk_into->count < FUZZ_SOURCES)
		walk_into->users[walk_into->count] = *user;
	walk_into->count++;
}

void fuzz_table_save(fuzz_table *t)
{
	memset(t, 0, sizeof *t);
	t->num_users = station_count();
	walk_into = t;
	for_each_station(copy_record, nullptr);
}

// Field by field: the padding of a record is nobody's state.
static bool same_record(const a_user *a, const a_user *b)
{
	return memcmp(a->ip, b->ip, sizeof a->ip) == 0 &&
	       memcmp(a->call, b->call, sizeof a->call) == 0 &&
	       same_host(&a->sin, &b->sin) && address_port(&a->sin) == address_port(&b->sin) &&
	       a->countdown == b->countdown;
}

bool fuzz_table_same(const fuzz_table *t)
{
	fuzz_table now;
	fuzz_table_save(&now);
	if (now.num_users != t->num_users || now.count != t->count)
		return false;
	for (int i = 0; i < now.count && i < FUZZ_SOURCES; i++)
		if (!same_record(&now.users[i], &t->users[i]))
			return false;
	return true;
}

size_t fuzz_gateway_frame(unsigned char *frame, const void *payload, size_t len)
{
	unsigned char *f = frame;
	memset(f, 0, FUZZ_FRAME_HEADERS);
	auto put16 = [&](int off, size_t v) {
		f[off] = (unsigned char)(v >> 8);
		f[off + 1] = (unsigned char)(v & 0xff);
	};
	memcpy(&f[0], "\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02", 12);
	put16(12, 0x0800);
	f[14] = 0x45;
	put16(16, 20 + 8 + len);
	put16(20, 0x4000);
	f[22] = 64;
	f[23] = 17;
	memcpy(&f[26], "\xc6\x12\x00\x01\xc6\x12\x00\x02", 8);
	put16(34, 20000);
	put16(36, 20000);
	put16(38, 8 + len);
	memcpy(f + FUZZ_FRAME_HEADERS, payload, len);
	return FUZZ_FRAME_HEADERS + len;
}

std::string fuzz_gateway_frame(const std::string &payload)
{
	std::string f(FUZZ_FRAME_HEADERS + payload.size(), '\0');
	fuzz_gateway_frame((unsigned char *)&f[0], payload.data(), payload.size());
	return f;
}
