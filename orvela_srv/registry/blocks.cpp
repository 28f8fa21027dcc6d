// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/blocks.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <algorithm>
#include <arpa/inet.h>
#include <string>
#include <unordered_map>

#include "base/wallclock.h"
#include "log/events.h"
#include "log/json.h"
#include "log/trace.h"
#include "registry/state_file.h"

std::vector<a_block> blocks;

// A line of the file is shorter: WHO is at most 63 bytes, the two times
// 19 digits each, the user 39 bytes and the reason MAX_BLOCK_REASON.
static const int LINE_MAX_LEN = 160 + MAX_BLOCK_REASON;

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
	*b = a_block{};
	if (strlen(who) >= sizeof b->who)
		return false;
	snprintf(b->who, sizeof b->who, "%s", who);
	if (parse_call(who, b)) {
		// One form for a callsign in the list, the file and the log,
		// whatever case it was typed in.
		snprintf(b->who, sizeof b->who, "%s", b->call);
		return true;
	}
	return parse_address(who, b);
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

// --- The index --------------------------------------------------------
//
// Every block under a 64-bit key: a callsign's upper-case letters, or a
// network's family, prefix length and address. A keepalive looks up the
// key of its callsign and that of its address cut to each prefix
// length in use in its family, so its cost grows with those lengths (a
// handful) and not with the blocks. A filter of one bit per key's top
// 16 bits, 8 KiB that stay in the cache, answers the common case (no
// block) before the map is touched. The index is built anew at every
// change of the list, which is rare; a key found is checked against its
// block, so two blocks on one key cost nothing but a second look.

static std::unordered_multimap<uint64_t, int> by_key;
static uint64_t filter[1024];
static std::vector<int> lengths_v4, lengths_v6;	 // longest first

static uint64_t spread(uint64_t x)
{
	return x * 0x9E3779B97F4A7C15ull;
}

static bool in_filter(uint64_t key)
{
	unsigned bit = unsigned(key >> 48);
	return filter[bit >> 6] >> (bit & 63) & 1;
}

// The station's callsign field, its padding left out, in upper case, as
// block_matches compares it.
static uint64_t call_key(const char call[7])
{
	uint64_t packed = 0;
	for (int i = 0; i < 6; i++) {
		unsigned char c = (unsigned char)call[i];
		if (c == '\0' || c == ' ')
			break;
		if (unsigned(c - 'a') < 26)
			c = (unsigned char)(c - 'a' + 'A');
		packed |= uint64_t(c) << (8 * i);
	}
	return spread(packed);
}

static uint64_t v4_key(uint32_t host_order, int prefix)
{
	uint32_t kept = prefix == 0 ? 0 : host_order & ~uint32_t(0) << (32 - prefix);
	return spread(uint64_t(1) << 62 | uint64_t(prefix) << 32 | kept);
}

static uint64_t v6_key(const unsigned char bytes[16], int prefix)
{
	uint64_t half[2];
	memcpy(half, bytes, 16);
	for (int i = 0; i < 2; i++) {
		int keep = prefix - 64 * i;
		uint64_t be = __builtin_bswap64(half[i]);
		half[i] = keep >= 64 ? be : keep <= 0 ? 0 : be & ~uint64_t(0) << (64 - keep);
	}
	return spread(spread(half[0] ^ uint64_t(prefix) << 56 ^ uint64_t(2) << 62) ^ half[1]);
}

static uint64_t address_key(const ip_address *a, int prefix)
{
	if (a->sa.sa_family == AF_INET)
		return v4_key(ntohl(a->v4.sin_addr.s_addr), prefix);
	return v6_key(a->v6.sin6_addr.s6_addr, prefix);
}

static void add_length(std::vector<int> &lengths, int prefix)
{
	auto at = std::find(lengths.begin(), lengths.end(), prefix);
	if (at == lengths.end()) {
		lengths.push_back(prefix);
		std::sort(lengths.begin(), lengths.end(), std::greater<int>());
	}
}

static void rebuild_index()
{
	by_key.clear();
	memset(filter, 0, sizeof filter);
	lengths_v4.clear();
	lengths_v6.clear();
	for (int i = 0; i < int(blocks.size()); i++) {
		const a_block *b = &blocks[i];
		uint64_t key = b->is_call ? call_key(b->call) : address_key(&b->net, b->prefix);
		by_key.emplace(key, i);
		unsigned bit = unsigned(key >> 48);
		filter[bit >> 6] |= uint64_t(1) << (bit & 63);
		if (!b->is_call)
			add_length(b->net.sa.sa_family == AF_INET ? lengths_v4 : lengths_v6,
				   b->prefix);
	}
}

static bool in_force(const a_block *b, const RTPTime &now)
{
	return b->until == 0 || b->ends > now;
}

// A block in force under this key that matches the station.
static bool found(uint64_t key, const ip_address *addr, const char call[7])
{
	if (!in_filter(key))
		return false;
	RTPTime now = RTPTime::CurrentTime();
	auto range = by_key.equal_range(key);
	for (auto it = range.first; it != range.second; ++it) {
		const a_block *b = &blocks[size_t(it->second)];
		if (in_force(b, now) && block_matches(b, addr, call))
			return true;
	}
	return false;
}

bool is_blocked(const ip_address *addr, const char call[7])
{
	if (blocks.empty())
		return false;
	if (found(call_key(call), addr, call))
		return true;
	const std::vector<int> &lengths = addr->sa.sa_family == AF_INET ? lengths_v4 : lengths_v6;
	for (int prefix : lengths)
		if (found(address_key(addr, prefix), addr, call))
			return true;
	return false;
}

// --- The file -----------------------------------------------------------

static bool blocks_text(std::string &out)
{
	for (const a_block &b : blocks) {
		out += std::string(b.who) + " " + std::to_string((long long)b.until);
		if (b.at)
			out += " at=" + std::to_string((long long)b.at);
		if (b.by[0])
			out += std::string(" by=") + b.by;
		if (b.reason[0])
			out += std::string(" reason=") + b.reason;
		out += "\n";
	}
	return true;
}

static state_file blocks_file = {BLOCKS_FILE_NAME, blocks_text, false, false, false, RTPTime()};

// The list changed: a new index now, the file later.
static void changed()
{
	rebuild_index();
	state_file_due(&blocks_file);
}

int blocks_file_trouble()
{
	return state_file_probe(&blocks_file);
}

std::string blocks_file_path()
{
	std::string dir = state_directory();
	return dir.empty() ? dir : dir + "/" + BLOCKS_FILE_NAME;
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

void block_made_by(a_block *b, const char *user, const char *reason)
{
	b->at = wall_now();
	snprintf(b->by, sizeof b->by, "%s", user);
	snprintf(b->reason, sizeof b->reason, "%s", reason);
}

void block_for_minutes(a_block *b, int minutes)
{
	b->until = wall_now() + time_t(minutes) * 60;
	b->ends = RTPTime::CurrentTime();
	b->ends.sec += uint32_t(minutes) * 60;
}

// Puts b in the place of a block on the same callsign or network; false
// when there is none.
static bool replace_block(const a_block *b)
{
	for (a_block &old : blocks) {
		if (same_block(&old, b)) {
			old = *b;
			return true;
		}
	}
	return false;
}

bool add_block(const a_block *b)
{
	if (!replace_block(b)) {
		if (int(blocks.size()) >= MAX_BLOCKS)
			return false;
		blocks.push_back(*b);
	}
	changed();
	return true;
}

bool remove_block(const a_block *b)
{
	for (size_t i = 0; i < blocks.size(); i++) {
		if (same_block(&blocks[i], b)) {
			blocks.erase(blocks.begin() + long(i));
			changed();
			return true;
		}
	}
	return false;
}

// Takes out the blocks that have ended by now; true when there were any.
static bool drop_expired(const RTPTime &now)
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

// Whole seconds from now to the block's end, rounded.
static time_t seconds_left(const a_block *b, const RTPTime &now)
{
	RTPTime left = b->ends;
	left -= now;
	return time_t(left.GetSeconds()) + (left.GetMicroSeconds() >= 500000 ? 1 : 0);
}

// The wall clock ends of the timed blocks follow a step of the wall
// clock (more than the two seconds the two clocks' ticks may differ);
// true when one moved.
static bool follow_wall_clock(const RTPTime &now)
{
	time_t wall = wall_now();
	bool any = false;
	for (a_block &b : blocks) {
		if (b.until == 0)
			continue;
		time_t until = wall + seconds_left(&b, now);
		if (until - b.until > 2 || b.until - until > 2) {
			b.until = until;
			any = true;
		}
	}
	return any;
}

void expire_blocks()
{
	if (blocks.empty())
		return;
	RTPTime now = RTPTime::CurrentTime();
	bool expired = drop_expired(now);
	if (follow_wall_clock(now) || expired)
		changed();
}

// A second as the file writes it: 1 to 19 digits; ERANGE past the
// largest time, which is then taken as the largest.
static bool parse_second(const char *digits, time_t *t)
{
	size_t n = strlen(digits);
	if (n < 1 || n > 19 || strspn(digits, "0123456789") != n)
		return false;
	errno = 0;
	long long v = strtoll(digits, nullptr, 10);
	*t = errno == ERANGE ? LLONG_MAX : time_t(v);
	return true;
}

// A user as the control socket names its peer: a name without spaces,
// or "uid N" for a user without one.
static bool user_text(const char *user)
{
	size_t n = strlen(user);
	if (n == 0 || n >= sizeof a_block().by)
		return false;
	if (strncmp(user, "uid ", 4) == 0)
		return n > 4 && strspn(user + 4, "0123456789") == n - 4;
	return strchr(user, ' ') == nullptr;
}

// The optional fields after the end, in their order: " at=SECOND",
// " by=USER" (up to " reason=" or the end), " reason=TEXT" (the rest).
static bool parse_made_by(char *rest, a_block *b)
{
	if (strncmp(rest, " at=", 4) == 0) {
		size_t n = strcspn(rest + 4, " ");
		if (!parse_second(std::string(rest + 4, n).c_str(), &b->at))
			return false;
		rest += 4 + n;
	}
	char *reason = strstr(rest, " reason=");
	if (reason)
		*reason = '\0';
	if (strncmp(rest, " by=", 4) == 0) {
		if (!user_text(rest + 4))
			return false;
		snprintf(b->by, sizeof b->by, "%s", rest + 4);
	} else if (*rest != '\0') {
		return false;
	}
	if (reason) {
		const char *text = reason + 8;
		if (text[0] == '\0' || strlen(text) > size_t(MAX_BLOCK_REASON))
			return false;
		snprintf(b->reason, sizeof b->reason, "%s", text);
	}
	return true;
}

// One line of the file, its newline taken off, into *b with the wall
// clock end it gives; false when it is out of its form.
static bool parse_line(char *line, a_block *b)
{
	char *space = strchr(line, ' ');
	if (!space || space == line)
		return false;
	*space = '\0';
	if (!parse_block_who(line, b))
		return false;
	char *digits = space + 1;
	char *rest = strchr(digits, ' ');
	std::string end = rest ? std::string(digits, rest) : std::string(digits);
	return parse_second(end.c_str(), &b->until) &&
	       parse_made_by(rest ? rest : digits + end.size(), b);
}

// The command's bounds on a block read at wall clock second wall and
// monotonic time now: an end at most a week on, on both clocks. True
// when its end was cut to the week. An end already past leaves the
// block to expire.
static bool bound_end(a_block *b, time_t wall, const RTPTime &now)
{
	if (b->until == 0)
		return false;
	const time_t week = time_t(MAX_BLOCK_MINUTES) * 60;
	bool capped = b->until - wall > week;
	if (capped)
		b->until = wall + week;
	time_t left = b->until - wall;
	b->ends = now;
	if (left > 0)
		b->ends.sec += uint32_t(left);
	else
		b->ends = RTPTime(0, 0);
	return capped;
}

// A line that is printable and not longer than any the server writes.
static bool plain_line(const char *line, const char *end)
{
	if (end - line > LINE_MAX_LEN)
		return false;
	for (const char *p = line; p < end; p++)
		if (*p < ' ' || *p > '~')
			return false;
	return true;
}

void restore_blocks()
{
	std::string path = blocks_file_path();
	if (path.empty())
		return;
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
	time_t wall = wall_now();
	RTPTime now = RTPTime::CurrentTime();
	int line_no = 0;
	bool left_out = false, rewritten = false;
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
		if (!plain_line(line, end) || !parse_line(line, &b)) {
			traceit("State file %s: line %d left out: %s\n", path.c_str(), line_no,
				"not a block");
			left_out = true;
		} else {
			rewritten = bound_end(&b, wall, now) || rewritten;
			// A second line on the same WHO replaces the first, as a
			// second block command would.
			if (replace_block(&b)) {
				rewritten = true;
			} else if (int(blocks.size()) < MAX_BLOCKS) {
				blocks.push_back(b);
			} else {
				traceit("State file %s: line %d left out: %s\n", path.c_str(),
					line_no, "not a block");
				left_out = true;
			}
		}
		line = end + 1;
	}
	rewritten = drop_expired(now) || rewritten;
	rebuild_index();
	// A file with a line left out stays as it is, for whoever looks
	// into it; the next change of the blocks writes it anew. Otherwise
	// it is made to hold what was taken from it, before the loop.
	if (rewritten && !left_out) {
		state_file_due(&blocks_file);
		state_files_flush();
	}
	if (!blocks.empty())
		traceit("Restored %d blocks from %s\n", int(blocks.size()), path.c_str());
}

void reset_blocks()
{
	blocks.clear();
	rebuild_index();
	blocks_file.due = false;
	blocks_file.rename_due = false;
}
