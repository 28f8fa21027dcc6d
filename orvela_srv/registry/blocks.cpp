// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/blocks.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/wallclock.h"
#include "log/events.h"
#include "log/json.h"
#include "log/trace.h"
#include "registry/link_file.h"

std::vector<a_block> blocks;

// A line of the file is far shorter: WHO is at most 63 bytes.
static const int LINE_MAX_LEN = 96;

static bool parse_call(const char *who, a_block *b)
{
	int n = int(strlen(who));
	if (n < 1 || n > 6)
		return false;
	memset(b->call, 0, sizeof b->call);
	for (int i = 0; i < n; i++) {
		if (!isalnum((unsigned char)who[i]))
			return false;
		b->call[i] = char(toupper((unsigned char)who[i]));
	}
	b->is_call = true;
	return true;
}

// Clears the bits of the address past the prefix.
static void mask_address(ip_address *a, int prefix)
{
	unsigned char *bytes;
	int size;
	if (a->sa.sa_family == AF_INET) {
		bytes = (unsigned char *)&a->v4.sin_addr;
		size = 4;
	} else {
		bytes = a->v6.sin6_addr.s6_addr;
		size = 16;
	}
	for (int i = 0; i < size; i++) {
		int keep = prefix - 8 * i;
		if (keep >= 8)
			continue;
		bytes[i] &= keep <= 0 ? 0 : (unsigned char)(0xFF << (8 - keep));
	}
}

static bool parse_address(const char *who, a_block *b)
{
	char text[64];
	snprintf(text, sizeof text, "%s", who);
	char *slash = strchr(text, '/');
	if (slash)
		*slash = '\0';
	// No scope: a block names addresses, not interfaces.
	if (strchr(text, '%') || !address_parse(text, &b->net))
		return false;
	int bits = b->net.sa.sa_family == AF_INET ? 32 : 128;
	b->prefix = bits;
	if (slash) {
		const char *digits = slash + 1;
		int n = int(strlen(digits));
		if (n < 1 || n > 3 || strspn(digits, "0123456789") != size_t(n))
			return false;
		b->prefix = atoi(digits);
		if (b->prefix > bits)
			return false;
	}
	mask_address(&b->net, b->prefix);
	b->is_call = false;
	return true;
}

bool parse_block_who(const char *who, a_block *b)
{
	memset(b, 0, sizeof *b);
	if (strlen(who) >= sizeof b->who)
		return false;
	snprintf(b->who, sizeof b->who, "%s", who);
	return parse_call(who, b) || parse_address(who, b);
}

static bool same_network(const ip_address *a, const ip_address *b)
{
	if (a->sa.sa_family != b->sa.sa_family)
		return false;
	if (a->sa.sa_family == AF_INET)
		return a->v4.sin_addr.s_addr == b->v4.sin_addr.s_addr;
	return memcmp(&a->v6.sin6_addr, &b->v6.sin6_addr, 16) == 0;
}

bool same_block(const a_block *a, const a_block *b)
{
	if (a->is_call != b->is_call)
		return false;
	if (a->is_call)
		return strcmp(a->call, b->call) == 0;
	return a->prefix == b->prefix && same_network(&a->net, &b->net);
}

bool block_matches(const a_block *b, const ip_address *addr, const char call[7])
{
	if (b->is_call) {
		// The station's field, its padding left out, in any case.
		int n = 0;
		while (n < 6 && call[n] != '\0' && call[n] != ' ')
			n++;
		return int(strlen(b->call)) == n && strncasecmp(b->call, call, n) == 0;
	}
	if (addr->sa.sa_family != b->net.sa.sa_family)
		return false;
	ip_address masked = *addr;
	mask_address(&masked, b->prefix);
	return same_network(&masked, &b->net);
}

static bool in_force(const a_block *b, time_t now)
{
	return b->until == 0 || b->until > now;
}

bool is_blocked(const ip_address *addr, const char call[7])
{
	if (blocks.empty())
		return false;
	time_t now = wall_now();
	for (const a_block &b : blocks)
		if (in_force(&b, now) && block_matches(&b, addr, call))
			return true;
	return false;
}

// The whole list into the file, as one write.
static void save_blocks()
{
	std::string text;
	for (const a_block &b : blocks)
		text += std::string(b.who) + " " + std::to_string((long long)b.until) + "\n";
	write_state_file(BLOCKS_FILE_NAME, text.data(), text.size());
}

void block_event(const char *name, const a_block *b)
{
	if (!watched())
		return;
	std::string e;
	event_begin(e, name);
	json_text(e, "who", b->who);
	json_time(e, "until", b->until);
	event_send(e);
}

bool add_block(const a_block *b)
{
	for (a_block &old : blocks) {
		if (same_block(&old, b)) {
			old = *b;
			save_blocks();
			return true;
		}
	}
	if (int(blocks.size()) >= MAX_BLOCKS)
		return false;
	blocks.push_back(*b);
	save_blocks();
	return true;
}

bool remove_block(const a_block *b)
{
	for (size_t i = 0; i < blocks.size(); i++) {
		if (same_block(&blocks[i], b)) {
			blocks.erase(blocks.begin() + long(i));
			save_blocks();
			return true;
		}
	}
	return false;
}

// Takes out the blocks that have ended by now; true when there were any.
static bool drop_expired(time_t now)
{
	bool any = false;
	for (size_t i = 0; i < blocks.size();) {
		if (in_force(&blocks[i], now)) {
			i++;
			continue;
		}
		traceit("Block on %s expired\n", blocks[i].who);
		block_event("unblock", &blocks[i]);
		blocks.erase(blocks.begin() + long(i));
		any = true;
	}
	return any;
}

void expire_blocks()
{
	if (!blocks.empty() && drop_expired(wall_now()))
		save_blocks();
}

// One line of the file, its newline taken off, into *b; false when it
// is out of its form.
static bool parse_line(char *line, a_block *b)
{
	char *space = strrchr(line, ' ');
	if (!space || space == line)
		return false;
	*space = '\0';
	const char *digits = space + 1;
	size_t n = strlen(digits);
	if (n < 1 || n > 19 || strspn(digits, "0123456789") != n)
		return false;
	if (!parse_block_who(line, b))
		return false;
	b->until = time_t(strtoll(digits, nullptr, 10));
	return true;
}

void restore_blocks()
{
	std::string dir = state_directory();
	if (dir.empty())
		return;
	std::string path = dir + "/" + BLOCKS_FILE_NAME;
	static char buf[MAX_BLOCKS * LINE_MAX_LEN + 1];
	bool missing;
	int len = read_state_file(path, buf, sizeof buf - 1, &missing);
	if (missing)
		return;
	if (len < 0) {
		traceit("State file %s ignored: %s\n", path.c_str(), "unreadable");
		return;
	}
	buf[len] = '\0';
	int line_no = 0;
	bool left_out = false;
	for (char *line = buf; *line != '\0';) {
		char *end = strchr(line, '\n');
		line_no++;
		// A write cut short leaves a last line without its newline.
		if (!end) {
			traceit("State file %s: line %d left out: %s\n", path.c_str(), line_no,
				"truncated");
			left_out = true;
			break;
		}
		*end = '\0';
		a_block b;
		bool printable = true;
		for (char *p = line; *p; p++)
			printable = printable && *p >= ' ' && *p <= '~';
		if (!printable || end - line > LINE_MAX_LEN || !parse_line(line, &b) ||
		    int(blocks.size()) >= MAX_BLOCKS) {
			traceit("State file %s: line %d left out: %s\n", path.c_str(), line_no,
				"not a block");
			left_out = true;
		} else {
			blocks.push_back(b);
		}
		line = end + 1;
	}
	// A file with a line left out stays as it is, for whoever looks
	// into it; the next change of the blocks writes it anew.
	if (drop_expired(wall_now()) && !left_out)
		save_blocks();
	if (!blocks.empty())
		traceit("Restored %d blocks from %s\n", int(blocks.size()), path.c_str());
}

void reset_blocks()
{
	blocks.clear();
}
