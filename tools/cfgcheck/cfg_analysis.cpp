// SPDX-License-Identifier: GPL-3.0-or-later
#include "cfg_analysis.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "logstamp.h"
#include "neighbours.h"

// The keys, how the reader takes each value and the value a key keeps
// when the file does not set it: the server's own key table.
using Key = config_key;

static const Key *find_key(const std::string &name)
{
	return find_config_key(name.c_str());
}

static bool is_list(const Key &k)
{
	return k.kind == LINK_LIST || k.kind == CALL_LIST;
}

// The built-in value as the findings show it.
static const char *builtin_text(const Key &k)
{
	return k.builtin[0] ? k.builtin : "empty";
}

static std::string upper(std::string s)
{
	for (char &c : s)
		c = (char)toupper((unsigned char)c);
	return s;
}

static std::string cut_spaces(const std::string &s)
{
	return s.substr(0, s.find(' '));
}

// "a, b and c"
static std::string list_text(const std::vector<std::string> &items)
{
	std::string out;
	for (size_t i = 0; i < items.size(); i++) {
		if (i > 0)
			out += i + 1 == items.size() ? " and " : ", ";
		out += items[i];
	}
	return out;
}

static std::string lines_text(const std::vector<int> &lines)
{
	std::vector<std::string> items;
	items.reserve(lines.size());
	for (int n : lines)
		items.push_back(std::to_string(n));
	return (lines.size() == 1 ? "line " : "lines ") + list_text(items);
}

// The callsign list in its order, trailing spaces cut.
static void collect_call(const void *nodep, VISIT which, void *calls)
{
	if (which == postorder || which == leaf) {
		std::string call = *(char *const *)nodep;
		((std::vector<std::string> *)calls)
			->push_back(call.substr(0, call.find_last_not_of(' ') + 1));
	}
}

static std::vector<std::string> callsign_list()
{
	std::vector<std::string> calls;
	twalk_r(allowed_blocked, collect_call, &calls);
	return calls;
}

Settings take_settings()
{
	Settings s;
	s.listen_if = LISTEN_IF;
	s.listen_ip = LISTEN_IP;
	s.listen_port = LISTEN_PORT;
	s.gw_port = GW_PORT;
	s.max_users = MAX_USERS;
	s.allow = ALLOW;
	s.talk_limit = TALK_LIMIT;
	s.users = callsign_list();
	return s;
}

std::vector<std::string> captured_log(const std::function<void()> &fn)
{
	std::vector<std::string> lines;
	FILE *log = tmpfile();
	if (!log) {
		perror("orvela_cfgcheck: tmpfile");
		return lines;
	}
	FILE *saved = logfp;
	logfp = log;
	fn();
	logfp = saved;
	rewind(log);
	std::string line;
	for (int c; (c = fgetc(log)) != EOF;) {
		if (c != 0)
			line += (char)c;
		if (c == '\n') {
			lines.push_back(line);
			line.clear();
		}
	}
	if (!line.empty())
		lines.push_back(line);
	fclose(log);
	return lines;
}

// One piece of the file as the reader takes it: a line, or a part of a
// line longer than the reader's buffer, with the number of its line and
// the character of the line it begins with (1 for a line's first piece).
struct Piece {
	int line;
	int column;
	std::string text;
};

static std::vector<Piece> read_pieces(const char *path)
{
	std::vector<Piece> pieces;
	FILE *fp = fopen(path, "r");
	if (!fp)
		return pieces;
	char buf[CONFIG_PIECE];
	int line = 1, column = 1;
	while (fgets(buf, CONFIG_PIECE, fp)) {
		size_t n = strlen(buf);
		pieces.push_back({line, column, std::string(buf, n)});
		column += (int)n;
		if (n > 0 && buf[n - 1] == '\n') {
			line++;
			column = 1;
		}
	}
	fclose(fp);
	return pieces;
}

// What the analysis keeps on its way through the findings.
struct Analysis {
	const config_findings &found;
	std::vector<Finding> findings;
	// Set while the rest of a long line is looked at: what the finding
	// is about, put before its text.
	std::string about;

	void add(int line, bool warning, const std::string &text)
	{
		findings.push_back({line, warning, about + text});
	}
};

// Why the reader refuses a LISTEN_IP that is not empty. The one server
// socket serves the stations and also sends to the gateway, which is
// IPv4: a socket bound to a single IPv6 address cannot do that, "::"
// (every address, IPv6 and IPv4) can.
static std::string listen_ip_refusal(const std::string &value)
{
	in6_addr v6;
	if (inet_pton(AF_INET6, value.substr(0, value.find('%')).c_str(), &v6) == 1)
		return "the server's one socket must also reach the gateway (GW_IP), which is IPv4, and a "
		       "socket bound to a single IPv6 address cannot; write LISTEN_IP=:: to serve IPv6 and "
		       "IPv4 stations alike (and open LISTEN_PORT for IPv6 in the firewall too)";
	return "the value is neither an IPv4 address (0.0.0.0 for every one) nor \"::\" (every IPv6 "
	       "and IPv4 address); a host name is not looked up";
}

// A hint for a LINK entry the reader refused, by what it logged.
static std::string link_hint(const std::string &msg)
{
	if (msg.rfind("Invalid LINK name", 0) == 0)
		return "; a name is \"KVZ\" and three more characters, six in all";
	if (msg.rfind("Failed to resolve", 0) == 0)
		return "; the host must resolve to an IPv4 or IPv6 address at start-up";
	if (msg.rfind("Invalid LINK address", 0) == 0)
		return "; a link-local address (fe80::) is on one interface, written after a %";
	if (msg.rfind("Invalid LINK entry", 0) == 0)
		return "; a LINK line is a host, a space and the reflector's name";
	return "";
}

static std::string callsign_cut(const std::string &field)
{
	return field.substr(0, field.find_last_not_of(' ') + 1);
}

// A refused value: the reader's own line, and why.
static void explain_refusal(Analysis &a, const config_finding &f, const Key &k)
{
	if (k.kind == SOURCE) {
		a.add(f.line, true,
		      "refused: \"" + f.logged +
			      "\": the value is not a numeric address (a "
			      "link-local one with its interface); link requests leave from the "
			      "address the kernel chooses");
		return;
	}
	if (k.kind == SECONDS) {
		a.add(f.line, true,
		      "refused: \"" + f.logged +
			      "\": the value is not a whole number of "
			      "seconds from 0 to " +
			      std::to_string(TALK_LIMIT_MAX) +
			      "; a turn has no "
			      "limit until a line gives one");
		return;
	}
	std::string refusal = f.why;
	if (k.kind == TEXT && !cut_spaces(f.value).empty())
		refusal = listen_ip_refusal(cut_spaces(f.value));
	std::string hint;
	if (!f.value.empty() && f.value[0] == ' ')
		hint = " (a space after \"=\" leaves the value empty)";
	a.add(f.line, false,
	      "refused: \"" + f.logged + "\": " + refusal + hint + ", so the line does not count");
}

// One finding of the reader about a line, in the checker's words.
static void explain(Analysis &a, const config_finding &f)
{
	const Key *k = find_key(f.key);
	bool users = k && k->kind == CALL_LIST;
	switch (f.kind) {
	case IGNORED_HASH:
		a.add(f.line, false,
		      "ignored: the line holds a \"#\", and the server ignores every line that holds "
		      "one, so the setting on it is lost (an inline comment kills the whole line); "
		      "put comments on lines of their own");
		break;
	case IGNORED_NO_EQUALS:
		a.add(f.line, f.column > 1,
		      "ignored: no \"=\" in " + std::string(f.column > 1 ? "it" : "the line"));
		break;
	case IGNORED_KEY_SPACES:
		a.add(f.line, false,
		      "ignored: spaces around the key \"" + f.key + "\"; write it exactly, " +
			      f.key + "=value, with no space before the \"=\"");
		break;
	case IGNORED_KEY_CASE:
		a.add(f.line, false,
		      "ignored: the key \"" + f.key + "\" must be written in upper case, " +
			      upper(f.key));
		break;
	case IGNORED_UNKNOWN_KEY:
		a.add(f.line, false, "ignored: unknown key \"" + f.key + "\"");
		break;
	case VALUE_REFUSED:
		if (k)
			explain_refusal(a, f, *k);
		break;
	case VALUE_CUT:
		a.add(f.line, true,
		      f.key + " is cut to its first " + std::to_string(k ? k->size : 0) +
			      " characters: \"" + f.why + "\"");
		break;
	case NUMBER_READ:
		a.add(f.line, true,
		      f.key + "=" + f.value + " is read as the number " + f.why +
			      ": the server takes leading digits only and gives 0 for none");
		break;
	case LINK_EMPTY:
		a.add(f.line, true,
		      "an empty LINK line defines no link (it counts as the LINK line all the same)");
		break;
	case LINK_EXTRA:
		a.add(f.line, true,
		      "text after the reflector's name is ignored: one LINK line defines one link");
		break;
	case ENTRY_REFUSED:
		if (users)
			a.add(f.line, true,
			      "USERS entry refused: \"" + f.logged + "\"" +
				      (f.logged.rfind("CALL ", 0) == 0
					       ? "; a callsign has 1 to 6 characters"
					       : ""));
		else
			a.add(f.line, true,
			      "LINK entry refused: \"" + f.logged + "\"" + link_hint(f.logged));
		break;
	case ENTRY_DUPLICATE:
		if (!users)
			a.add(f.line, true,
			      "duplicate LINK ip=" + f.entry + " discarded: line " +
				      std::to_string(f.earlier) +
				      " already names that address, whatever the name");
		else if (f.earlier != f.line)
			a.add(f.line, true,
			      "duplicate USER " + callsign_cut(f.entry) +
				      " discarded: already on line " + std::to_string(f.earlier));
		else
			a.add(f.line, true, "USERS entry refused: \"" + f.logged + "\"");
		break;
	case KEY_MISSING:
	case KEY_REPEATED:
		break;
	}
}

// The findings of one piece of the file, in the order the reader made them.
static void explain_piece(Analysis &a, const Piece &p)
{
	for (const config_finding &f : a.found.list)
		if (f.line == p.line && f.column == p.column)
			explain(a, f);
}

// Keys missing or given more than once, and what the count comes to.
static void check_counts(Analysis &a, bool valid)
{
	int total = a.found.params;
	std::vector<std::string> missing, repeated;
	for (const config_finding &f : a.found.list) {
		if (f.kind == KEY_MISSING)
			missing.push_back(f.key);
		if (f.kind == KEY_REPEATED)
			repeated.push_back(f.key);
	}
	if (!valid)
		a.add(0, false,
		      "the server counts " + std::to_string(total) + " accepted setting" +
			      (total == 1 ? "" : "s") +
			      " and needs exactly 11: each of the nine "
			      "single-value keys accepted once, one LINK line and one USERS line");
	for (const std::string &name : missing) {
		const Key &k = *find_key(name);
		const key_lines &use = a.found.keys.at(name);
		std::string text = "missing: " + name;
		if (!use.refused.empty())
			text += " (no accepted line: " + lines_text(use.refused) + " refused)";
		else if (is_list(k))
			text.append(" (at least one ")
				.append(name)
				.append(" line is needed, even \"")
				.append(name)
				.append("=\")");
		if (valid && !is_list(k))
			text += std::string(", so it keeps its built-in value (") +
				builtin_text(k) + ")";
		a.add(0, valid, text);
	}
	for (const std::string &name : repeated) {
		const key_lines &use = a.found.keys.at(name);
		a.add(0, valid,
		      name + " is given " + std::to_string(use.counted.size()) + " times (" +
			      lines_text(use.counted) +
			      "): the last value wins, and every accepted line counts");
	}
	if (valid && !repeated.empty())
		a.add(0, true,
		      "the file is valid only because " + list_text(repeated) +
			      (repeated.size() == 1 ? " is" : " are") + " repeated and stand" +
			      (repeated.size() == 1 ? "s" : "") + " in for " + list_text(missing) +
			      ": the server counts accepted lines, not keys");
}

// The key's lines as the reader noted them.
static const key_lines &lines_of(Analysis &a, const char *name)
{
	static const key_lines none;
	auto it = a.found.keys.find(name);
	return it == a.found.keys.end() ? none : it->second;
}

// The last line that set a key, 0 when none did.
static int last_line(Analysis &a, const char *name)
{
	const key_lines &use = lines_of(a, name);
	return use.counted.empty() ? 0 : use.counted.back();
}

// The port the server really uses: its socket takes the number modulo
// 65536.
static void check_port(Analysis &a, const char *name, int port, bool listen)
{
	if (port >= 1 && port <= 65535)
		return;
	int line = last_line(a, name);
	int real = (int)((unsigned)port & 0xFFFF);
	std::string text = std::string(name) + "=" + std::to_string(port) +
			   " is outside 1 to 65535: ";
	if (listen)
		text += real == 0
				? "the server would bind a port that the kernel picks, which no station knows"
				: "the server would bind port " + std::to_string(real);
	else
		text += real == 0
				? "the server would send the talker's stream to port 0, which nothing receives"
				: "the server would send to the gateway at port " +
					  std::to_string(real);
	a.add(line, true, text);
}

// Whether the server could bind its socket to addr: the kernel is asked
// as the server asks it, with a UDP socket bound to the address on port
// 0, which sends nothing. Every address of 127.0.0.0/8 is this host's,
// for one. Returns 0 when it could, else the errno of the bind; 0 too
// when no socket can be had to ask with.
static int bind_errno(in_addr_t addr)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;  // cannot tell: say nothing
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	int err = bind(fd, (sockaddr *)&sin, sizeof sin) == 0 ? 0 : errno;
	close(fd);
	return err;
}

// A talk limit shorter than this cuts ordinary overs.
static const int TALK_LIMIT_SHORT = 30;

// Values that the server accepts but that will almost surely not work.
static void check_values(Analysis &a, const Settings &s)
{
	if (!s.allow) {
		std::string v = lines_of(a, "ALLOW").last_value;
		std::string text = "ALLOW=" + v + " is not \"Y\"";
		if (!v.empty() && v[0] == 'y')
			text += " (a lower-case y does not count)";
		text += ": USERS is an allow list, so ";
		text += s.users.empty() ? "no station may connect at all"
					: "only " + list_text(s.users) + " may connect";
		a.add(last_line(a, "ALLOW"), true, text);
	}
	check_port(a, "LISTEN_PORT", s.listen_port, true);
	check_port(a, "GW_PORT", s.gw_port, false);
	if (!s.listen_if.empty() && if_nametoindex(s.listen_if.c_str()) == 0)
		a.add(last_line(a, "LISTEN_IF"), true,
		      "LISTEN_IF=" + s.listen_if +
			      ": no such interface on this host (the server would log "
			      "\"SIOCGIFINDEX failed on " +
			      s.listen_if +
			      ", errno=19\"); fine if the file is meant for another host");
	if (!s.listen_ip.empty() && s.listen_ip != LISTEN_IP_DUAL) {
		in_addr_t addr = inet_addr(s.listen_ip.c_str());
		if (addr == INADDR_NONE)
			a.add(last_line(a, "LISTEN_IP"), true,
			      "LISTEN_IP=" + s.listen_ip +
				      " is not an IPv4 address: the server's bind would fail");
		else if (int err = addr == INADDR_ANY ? 0 : bind_errno(addr); err == EADDRNOTAVAIL)
			a.add(last_line(a, "LISTEN_IP"), true,
			      "LISTEN_IP=" + s.listen_ip +
				      " is not an address of this host: the server's bind "
				      "would fail with errno=" +
				      std::to_string(err) +
				      " (0.0.0.0 takes every address); fine if the file is meant for another host");
		else if (err != 0)
			a.add(last_line(a, "LISTEN_IP"), true,
			      "LISTEN_IP=" + s.listen_ip +
				      ": the server's bind would fail with errno=" +
				      std::to_string(err) + " (" + strerror(err) + ")");
	}
	// The reader drops such entries only at the end of the whole file,
	// which the line-by-line analysis never reaches.
	if (!s.listen_ip.empty() && s.listen_ip != LISTEN_IP_DUAL)
		for (const auto &[ip, line] : a.found.link_lines)
			if (ip.find(':') != std::string::npos)
				a.add(line, true,
				      "LINK ip=" + ip + " is IPv6 and LISTEN_IP=" + s.listen_ip +
					      " is IPv4: the server discards the entry at start; LISTEN_IP=:: links "
					      "over IPv6 and IPv4");
	if (s.max_users < 1)
		a.add(last_line(a, "MAX_USERS"), true,
		      "MAX_USERS=" + std::to_string(s.max_users) +
			      " is below 1: no station can register");
	if (s.talk_limit > 0 && s.talk_limit < TALK_LIMIT_SHORT)
		a.add(lines_of(a, "TALK_LIMIT").last_set, true,
		      "TALK_LIMIT=" + std::to_string(s.talk_limit) +
			      " ends every station's turn after " + std::to_string(s.talk_limit) +
			      " s, too short for most overs (180 is usual)");
}

// The other servers' files beside this one: two servers that capture on
// one interface each take the other's repeater frames for their own (the
// second refuses to start), and two that bind one port on one address
// cannot both start.
static void check_neighbours(Analysis &a, const char *path, const Settings &s)
{
	for (const Neighbour &n : neighbours(path)) {
		if (!s.listen_if.empty() && n.listen_if == s.listen_if)
			a.add(last_line(a, "LISTEN_IF"), true,
			      "LISTEN_IF=" + s.listen_if + " is also in " + n.path +
				      ": two servers on one interface each capture the other's repeater; "
				      "give each its own LISTEN_IF");
		if (n.listen_port == s.listen_port && !s.listen_ip.empty() &&
		    !n.listen_ip.empty() && listen_ips_overlap(s.listen_ip, n.listen_ip))
			a.add(last_line(a, "LISTEN_PORT"), true,
			      "LISTEN_PORT=" + std::to_string(s.listen_port) + " is also in " +
				      n.path + " (LISTEN_IP=" + n.listen_ip +
				      "): two servers cannot bind one port on one address (0.0.0.0 and :: "
				      "take every address), so the second would not start; give each its "
				      "own LISTEN_PORT or LISTEN_IP");
	}
}

// The first words of a text, for a finding that quotes it.
static std::string opening(const std::string &text)
{
	return text.size() <= 24 ? text : text.substr(0, 20) + " ...";
}

// A line longer than the reader's buffer: what the server reads of it.
// The pieces of the line are first..last, two or more; the reader takes
// each for a line of its own.
static void check_long_line(Analysis &a, const std::vector<Piece> &pieces, size_t first,
			    size_t last)
{
	std::string whole;
	for (size_t i = first; i < last; i++)
		whole += pieces[i].text;
	whole = whole.substr(0, whole.find_first_of("\r\n"));
	size_t cut = pieces[first].text.size();
	// A line that only its newline (or carriage return) pushes over
	// the buffer loses nothing.
	if (whole.size() <= cut)
		return;
	int line = pieces[first].line;
	bool users = whole.rfind("USERS=", 0) == 0;
	a.add(line, true,
	      "the line has " + std::to_string(whole.size()) +
		      " characters, and the server reads at most " +
		      std::to_string(CONFIG_PIECE - 1) + " at a time: it takes characters 1 to " +
		      std::to_string(cut) + " for this line and reads the rest, from character " +
		      std::to_string(cut + 1) + ", as a line of its own" +
		      (users ? "; split the list over several USERS lines, which add up" : ""));

	// What the server lists, as the reader left the list.
	std::vector<std::string> listed = users ? callsign_list() : std::vector<std::string>();
	auto is_listed = [&](const std::string &call) {
		return std::find(listed.begin(), listed.end(), call) != listed.end();
	};

	// The boundary may fall inside a word: each side is then read as a
	// word of its own.
	if (whole[cut - 1] != ' ' && whole[cut] != ' ') {
		size_t begin = whole.find_last_of(' ', cut - 1);
		begin = begin == std::string::npos ? 0 : begin + 1;
		size_t end = whole.find(' ', cut);
		std::string word = whole.substr(begin,
						end == std::string::npos ? end : end - begin);
		std::string head = whole.substr(begin, cut - begin),
			    tail = word.substr(cut - begin);
		if (users && begin >= 6 && is_listed(head))
			a.add(line, true,
			      "the boundary cuts the callsign " + word + ": the server lists " +
				      head + ", which the line does not name, and reads " + tail +
				      " at the start of the rest");
		else
			a.add(line, true,
			      "the boundary falls inside \"" + opening(word) +
				      "\": the server reads \"" + opening(head) +
				      "\" on this line and \"" + opening(tail) +
				      "\" at the start of the rest");
	}

	// The callsigns of the line that the reader does not list.
	std::vector<std::string> lost;
	std::string calls = users ? whole.substr(6) : "";
	for (char *p = &calls[0], *word; users && (word = strtok(p, " ")) != nullptr; p = nullptr)
		if (strlen(word) <= 6 && !is_listed(word))
			lost.push_back(word);
	if (!lost.empty())
		a.add(line, true,
		      lost.size() == 1
			      ? "the callsign " + lost[0] + " is not listed"
			      : std::to_string(lost.size()) + " of its callsigns are not listed, " +
					lost.front() + " to " + lost.back());
}

std::vector<Finding> analyse_config(const char *path, const config_findings &found,
				    const Settings &in_force)
{
	Analysis a = {found, {}, ""};
	std::vector<Piece> pieces = read_pieces(path);
	for (size_t first = 0, last; first < pieces.size(); first = last) {
		for (last = first + 1;
		     last < pieces.size() && pieces[last].line == pieces[first].line; last++)
			;
		if (last - first > 1)
			check_long_line(a, pieces, first, last);
		for (size_t i = first; i < last; i++) {
			if (pieces[i].column > 1)
				a.about = "the rest from character " +
					  std::to_string(pieces[i].column) + " (\"" +
					  opening(pieces[i].text.substr(
						  0, pieces[i].text.find_first_of("\r\n"))) +
					  "\"), read as a line of its own: ";
			explain_piece(a, pieces[i]);
			a.about.clear();
		}
	}

	check_counts(a, found.valid);
	check_values(a, in_force);
	check_neighbours(a, path, in_force);
	std::stable_sort(a.findings.begin(), a.findings.end(),
			 [](const Finding &x, const Finding &y) { return x.line < y.line; });
	return a.findings;
}
