// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the control sockets' request parser and dispatch.
//
// The input is a series of request lines, each ended by a newline. The
// first byte of each line picks the socket it comes in on (bit 0 set:
// the read-only status socket) and, with bit 1, moves the virtual clock
// by the next byte in minutes, so that blocks expire between requests;
// the rest of the line is the request itself, any bytes at all. Before
// the first line three stations register (DL1ABC, DL2ABC and the
// reflector KVZ002, which may be linked by a request).
//
// Each request must get exactly one reply: one line of valid JSON, an
// object whose "ok" is true or false, and on the status socket never
// true for a command that changes something. After each request the
// state must hold (fuzz_checks.h), and the blocks must be at most
// MAX_BLOCKS, each of a valid WHO.
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fresh_state.h"
#include "fuzz_checks.h"
#include "fuzz_support.h"
#include "registry/blocks.h"
#include "registry/users.h"
#include "shell/control.h"
#include "shell/control_commands.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_configure();
	return 0;
}

static void register_station(int source, const char *call)
{
	ip_address from = fuzz_source(source);
	ip_address to = {};
	unsigned char pkt[7] = {};
	memcpy(pkt, call, strlen(call));
	process_keepalive(pkt, &from, &to);
}

static bool changes_something(const std::string &request)
{
	for (const char *name : {"block", "unblock", "kick", "link", "unlink", "reload"}) {
		size_t n = strlen(name);
		size_t at = request.find_first_not_of(' ');
		if (at != std::string::npos && request.compare(at, n, name) == 0 &&
		    (request.size() == at + n || request[at + n] == ' '))
			return true;
	}
	return false;
}

static void check_reply(const std::string &request, bool read_only, const std::string &reply)
{
	// A reload asked within a second of the last is answered when it
	// runs, the second after: its reply comes later, not now.
	if (reply.empty() && !read_only && request.find("reload") != std::string::npos)
		return;
	if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1)
		fuzz_violated("a reply is not one line: %s", reply.c_str());
	nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
	if (j.is_discarded() || !j.is_object() || !j.contains("ok") || !j["ok"].is_boolean())
		fuzz_violated("a reply is not a JSON object with ok: %s", reply.c_str());
	if (j["ok"] == false && (!j.contains("error") || !j["error"].is_string()))
		fuzz_violated("a refusal without its error: %s", reply.c_str());
	if (read_only && j["ok"] == true && changes_something(request))
		fuzz_violated("the status socket carried out: %s", request.c_str());
}

static void check_blocks()
{
	if (blocks.size() > size_t(MAX_BLOCKS))
		fuzz_violated("%zu blocks", blocks.size());
	for (const a_block &b : blocks) {
		a_block again;
		if (!parse_block_who(b.who, &again) || !same_block(&b, &again))
			fuzz_violated("a block of a WHO it cannot read: %s", b.who);
		if (b.is_call && strcmp(b.who, b.call) != 0)
			fuzz_violated("a callsign block not in upper case: %s", b.who);
		size_t n = strnlen(b.reason, sizeof b.reason);
		if (n > size_t(MAX_BLOCK_REASON) || (n > 0 && b.reason[n - 1] == ' '))
			fuzz_violated("a reason out of its bounds: %s", b.reason);
		for (size_t i = 0; i < n; i++)
			if (b.reason[i] < ' ' || b.reason[i] > '~')
				fuzz_violated("a reason with a byte not printable: %s", b.who);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_reset();
	reset_users();
	register_station(0, "DL1ABC");
	register_station(1, "DL2ABC");
	register_station(3, "KVZ002");

	size_t pos = 0;
	while (pos < size) {
		const uint8_t *end = (const uint8_t *)memchr(data + pos, '\n', size - pos);
		size_t len = (end ? size_t(end - data) : size) - pos;
		const uint8_t *line = data + pos;
		pos += len + 1;
		if (len == 0)
			continue;
		uint8_t how = line[0];
		line++;
		len--;
		if ((how & 2) && len > 0) {
			advance_clock(60u * line[0]);
			line++;
			len--;
		}
		bool read_only = how & 1;
		bool watch = false;
		std::string request((const char *)line, len);
		std::string reply = control_request(request.data(), int(len), read_only, "fuzz",
						    &watch);
		check_reply(request, read_only, reply);
		fuzz_check_state();
		check_blocks();
		expire_blocks();
	}
	return 0;
}
