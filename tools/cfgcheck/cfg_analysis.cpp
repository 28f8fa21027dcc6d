// SPDX-License-Identifier: GPL-3.0-or-later
#include "cfg_analysis.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "logstamp.h"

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

static std::string trim(const std::string &s)
{
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string::npos)
		return "";
	size_t e = s.find_last_not_of(" \t");
	return s.substr(b, e - b + 1);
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
	for (int n : lines)
		items.push_back(std::to_string(n));
	return (lines.size() == 1 ? "line " : "lines ") + list_text(items);
}

// The callsign list in its order, trailing spaces cut.
static void collect_call(const void *nodep, VISIT which, void *calls)
{
	if (which == postorder || which == leaf) {
		std::string call = *(char *const *)nodep;
		((std::vector<std::string> *)calls)->push_back(call.substr(0, call.find_last_not_of(' ') + 1));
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

// Hands one piece alone to the server's reader and returns what it
// logged for it, without stamps and newlines. The settings and tables
// are left as that one line made them.
static std::vector<std::string> read_alone(const std::string &piece)
{
	reset_config();
	std::string copy = piece;
	std::vector<std::string> out;
	for (const std::string &line : captured_log([&] { read_config_line(&copy[0]); })) {
		std::string text = strip_stamp(line.c_str());
		if (!text.empty() && text.back() == '\n')
			text.pop_back();
		out.push_back(text);
	}
	return out;
}

// What the analysis learns about each key on its way through the file.
struct KeyUse {
	std::vector<int> counted;	// lines that the reader counted
	std::vector<int> refused;	// lines whose value it refused
	std::string last_value;		// the value of the last counted line
};

struct Analysis {
	std::vector<Finding> findings;
	std::map<std::string, KeyUse> uses;
	std::map<std::string, int> link_ips;	// address -> line of its entry
	std::map<std::string, int> users;	// callsign -> line of its entry
	int users_lines = 0, link_lines = 0;
	// Set while the rest of a long line is looked at: what the finding
	// is about, put before its text.
	std::string about;

	void add(int line, bool warning, const std::string &text)
	{
		findings.push_back({line, warning, about + text});
	}
};

// Numbers are read as atoi reads them: say so when that is not the
// number written.
static void check_number(Analysis &a, int line, const Key &k, const std::string &value)
{
	size_t i = 0;
	while (i < value.size() && isspace((unsigned char)value[i]))
		i++;
	size_t start = i;
	if (i < value.size() && (value[i] == '+' || value[i] == '-'))
		i++;
	size_t digits = i;
	while (i < value.size() && isdigit((unsigned char)value[i]))
		i++;
	if (i == digits || i != value.size() || start != 0)
		a.add(line, true,
		      std::string(k.name) + "=" + value + " is read as the number " +
			      std::to_string(atoi(value.c_str())) +
			      ": the server takes leading digits only and gives 0 for none");
}

static void check_link(Analysis &a, int line, const std::string &value,
		       const std::vector<std::string> &said)
{
	for (const std::string &msg : said) {
		std::string why;
		if (msg.rfind("Invalid LINK name", 0) == 0)
			why = "; a name is \"KVZ\" and three more characters, six in all";
		else if (msg.rfind("Failed to resolve", 0) == 0)
			why = "; the host must resolve to an IPv4 or IPv6 address at start-up";
		else if (msg.rfind("Invalid LINK address", 0) == 0)
			why = "; a link-local address (fe80::) is on one interface, written after a %";
		else if (msg.rfind("Invalid LINK entry", 0) == 0)
			why = "; a LINK line is a host, a space and the reflector's name";
		a.add(line, true, "LINK entry refused: \"" + msg + "\"" + why);
	}
	if (said.empty() && trim(value).empty())
		a.add(line, true, "an empty LINK line defines no link (it counts as the LINK line all the same)");
	if (links) {
		const a_link *entry = *(a_link *const *)links;
		auto seen = a.link_ips.find(entry->ip);
		if (seen != a.link_ips.end())
			a.add(line, true,
			      std::string("duplicate LINK ip=") + entry->ip + " discarded: line " +
				      std::to_string(seen->second) +
				      " already names that address, whatever the name");
		else
			a.link_ips[entry->ip] = line;
		// Tokens after the name are ignored: one LINK line, one link.
		char copy[1024];
		snprintf(copy, sizeof copy, "%s", value.c_str());
		int tokens = 0;
		for (char *p = strtok(copy, " "); p; p = strtok(nullptr, " "))
			tokens++;
		if (tokens > 2)
			a.add(line, true, "text after the reflector's name is ignored: one LINK line defines one link");
	}
}

static void check_users(Analysis &a, int line, const std::vector<std::string> &said)
{
	for (const std::string &msg : said)
		a.add(line, true, "USERS entry refused: \"" + msg + "\"" +
					  (msg.rfind("CALL ", 0) == 0 ? "; a callsign has 1 to 6 characters" : ""));
	for (const std::string &call : callsign_list()) {
		auto seen = a.users.find(call);
		if (seen != a.users.end())
			a.add(line, true, "duplicate USER " + call + " discarded: already on line " +
						  std::to_string(seen->second));
		else
			a.users[call] = line;
	}
}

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

// A line for a known key: the reader alone says what it makes of it.
static void check_setting(Analysis &a, int line, const Key &k, const std::string &text,
			  const std::string &value)
{
	std::vector<std::string> said = read_alone(text);
	KeyUse &use = a.uses[k.name];
	bool counted = true;
	std::string refusal;
	// Where the reader put the value of a text setting.
	const char *field = (const char *)&running_config + k.field;
	switch (k.kind) {
	case CALLSIGN:
		counted = strcmp(field, "      ") != 0;
		if (!counted)
			refusal = cut_spaces(value).empty() ? "the value is empty" : "the value is longer than 6 characters";
		break;
	case TEXT: {
		size_t max = k.size;
		counted = field[0] != 0;
		if (!counted)
			refusal = cut_spaces(value).empty() ? "the value is empty" : listen_ip_refusal(cut_spaces(value));
		else if (cut_spaces(value).size() > max)
			a.add(line, true, std::string(k.name) + " is cut to its first " + std::to_string(max) +
						  " characters: \"" + field + "\"");
		break;
	}
	case HOST:
		counted = GW_IP[0] != 0;
		if (!counted)
			refusal = "the host does not resolve to an IPv4 address";
		break;
	case NUMBER:
		check_number(a, line, k, value);
		break;
	case FLAG:
		break;
	case LINK_LIST:
		counted = a.link_lines++ == 0;
		check_link(a, line, value, said);
		break;
	case CALL_LIST:
		counted = a.users_lines++ == 0;
		check_users(a, line, said);
		break;
	case SOURCE:
		counted = field[0] != 0;
		if (!counted)
			a.add(line, true, "refused: \"" + (said.empty() ? std::string(k.name) : said.back()) +
						  "\": the value is not a numeric address (a link-local one with "
						  "its interface); link requests leave from the address the "
						  "kernel chooses");
		break;
	}
	if (counted) {
		use.counted.push_back(line);
		use.last_value = value;
	} else if (!refusal.empty()) {
		use.refused.push_back(line);
		std::string msg = said.empty() ? std::string(k.name) + " refused" : said.back();
		std::string hint;
		if (!value.empty() && value[0] == ' ')
			hint = " (a space after \"=\" leaves the value empty)";
		a.add(line, false, "refused: \"" + msg + "\": " + refusal + hint +
					   ", so the line does not count");
	}
}

// One piece of the file, taken apart as the reader takes it apart.
static void check_piece(Analysis &a, const Piece &p)
{
	std::string s = p.text;
	size_t hash = s.find('#');
	if (hash != std::string::npos) {
		if (s.substr(0, hash).find('=') != std::string::npos)
			a.add(p.line, false,
			      "ignored: the line holds a \"#\", and the server ignores every line that holds "
			      "one, so the setting on it is lost (an inline comment kills the whole line); "
			      "put comments on lines of their own");
		return;
	}
	s = s.substr(0, s.find('\r'));
	s = s.substr(0, s.find('\n'));
	if (trim(s).empty())
		return;
	size_t eq = s.find('=');
	if (eq == std::string::npos) {
		a.add(p.line, p.column > 1, "ignored: no \"=\" in " + std::string(p.column > 1 ? "it" : "the line"));
		return;
	}
	std::string key = s.substr(0, eq), value = s.substr(eq + 1);
	const Key *k = find_key(key);
	if (!k) {
		std::string bare = trim(key);
		if (find_key(bare))
			a.add(p.line, false, "ignored: spaces around the key \"" + bare +
						     "\"; write it exactly, " + bare + "=value, with no space before the \"=\"");
		else if (find_key(upper(bare)))
			a.add(p.line, false, "ignored: the key \"" + bare + "\" must be written in upper case, " +
						     upper(bare));
		else
			a.add(p.line, false, "ignored: unknown key \"" + key + "\"");
		return;
	}
	check_setting(a, p.line, *k, p.text, value);
}

// Keys missing or given more than once, and what the count comes to.
static void check_counts(Analysis &a, bool valid)
{
	int total = 0;
	std::vector<std::string> missing, repeated;
	for (const Key &k : CONFIG_KEYS) {
		// LINK_SOURCE is optional and never counted.
		if (k.kind == SOURCE)
			continue;
		KeyUse &use = a.uses[k.name];
		int n = (int)use.counted.size();
		if (is_list(k))
			n = n > 0 ? 1 : 0;
		total += n;
		if (n == 0)
			missing.push_back(k.name);
		if (n > 1)
			repeated.push_back(k.name);
	}
	if (!valid)
		a.add(0, false, "the server counts " + std::to_string(total) + " accepted setting" +
					(total == 1 ? "" : "s") + " and needs exactly 11: each of the nine "
					"single-value keys accepted once, one LINK line and one USERS line");
	for (const Key &k : CONFIG_KEYS) {
		KeyUse &use = a.uses[k.name];
		if (!use.counted.empty() || k.kind == SOURCE)
			continue;
		std::string text = std::string("missing: ") + k.name;
		if (!use.refused.empty())
			text += " (no accepted line: " + lines_text(use.refused) + " refused)";
		else if (is_list(k))
			text += std::string(" (at least one ") + k.name + " line is needed, even \"" + k.name + "=\")";
		if (valid && !is_list(k))
			text += std::string(", so it keeps its built-in value (") + builtin_text(k) + ")";
		a.add(0, valid, text);
	}
	for (const std::string &name : repeated) {
		KeyUse &use = a.uses[name];
		a.add(0, valid, name + " is given " + std::to_string(use.counted.size()) + " times (" +
					lines_text(use.counted) +
					"): the last value wins, and every accepted line counts");
	}
	if (valid && !repeated.empty())
		a.add(0, true, "the file is valid only because " + list_text(repeated) +
				       (repeated.size() == 1 ? " is" : " are") + " repeated and stand" +
				       (repeated.size() == 1 ? "s" : "") + " in for " + list_text(missing) +
				       ": the server counts accepted lines, not keys");
}

// The last line that set a key, 0 when none did.
static int last_line(Analysis &a, const char *name)
{
	KeyUse &use = a.uses[name];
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
	std::string text = std::string(name) + "=" + std::to_string(port) + " is outside 1 to 65535: ";
	if (listen)
		text += real == 0 ? "the server would bind a port that the kernel picks, which no station knows"
				  : "the server would bind port " + std::to_string(real);
	else
		text += real == 0 ? "the server would send the talker's stream to port 0, which nothing receives"
				  : "the server would send to the gateway at port " + std::to_string(real);
	a.add(line, true, text);
}

static bool host_has_address(in_addr_t addr)
{
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return true;  // cannot tell: say nothing
	bool found = false;
	for (ifaddrs *i = list; i && !found; i = i->ifa_next)
		if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
		    ((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == addr)
			found = true;
	freeifaddrs(list);
	return found;
}

// Values that the server accepts but that will almost surely not work.
static void check_values(Analysis &a, const Settings &s)
{
	if (!s.allow) {
		std::string v = a.uses["ALLOW"].last_value;
		std::string text = "ALLOW=" + v + " is not \"Y\"";
		if (!v.empty() && v[0] == 'y')
			text += " (a lower-case y does not count)";
		text += ": USERS is an allow list, so ";
		text += s.users.empty() ? "no station may connect at all" : "only " + list_text(s.users) + " may connect";
		a.add(last_line(a, "ALLOW"), true, text);
	}
	check_port(a, "LISTEN_PORT", s.listen_port, true);
	check_port(a, "GW_PORT", s.gw_port, false);
	if (!s.listen_if.empty() && if_nametoindex(s.listen_if.c_str()) == 0)
		a.add(last_line(a, "LISTEN_IF"), true,
		      "LISTEN_IF=" + s.listen_if + ": no such interface on this host (the server would log "
		      "\"SIOCGIFINDEX failed on " + s.listen_if + ", errno=19\"); fine if the file is meant for another host");
	if (!s.listen_ip.empty() && s.listen_ip != LISTEN_IP_DUAL) {
		in_addr_t addr = inet_addr(s.listen_ip.c_str());
		if (addr == INADDR_NONE)
			a.add(last_line(a, "LISTEN_IP"), true,
			      "LISTEN_IP=" + s.listen_ip + " is not an IPv4 address: the server's bind would fail");
		else if (addr != INADDR_ANY && !host_has_address(addr))
			a.add(last_line(a, "LISTEN_IP"), true,
			      "LISTEN_IP=" + s.listen_ip + " is not an address of this host: the server's bind "
			      "would fail with errno=99 (0.0.0.0 takes every address); fine if the file is meant for another host");
	}
	// The reader drops such entries only at the end of the whole file,
	// which the line-by-line analysis never reaches.
	if (!s.listen_ip.empty() && s.listen_ip != LISTEN_IP_DUAL)
		for (const auto &[ip, line] : a.link_ips)
			if (ip.find(':') != std::string::npos)
				a.add(line, true,
				      "LINK ip=" + ip + " is IPv6 and LISTEN_IP=" + s.listen_ip +
					      " is IPv4: the server discards the entry at start; LISTEN_IP=:: links "
					      "over IPv6 and IPv4");
	if (s.max_users < 1)
		a.add(last_line(a, "MAX_USERS"), true,
		      "MAX_USERS=" + std::to_string(s.max_users) + " is below 1: no station can register");
}

// The first words of a text, for a finding that quotes it.
static std::string opening(const std::string &text)
{
	return text.size() <= 24 ? text : text.substr(0, 20) + " ...";
}

// A line longer than the reader's buffer: what the server reads of it.
// The pieces of the line are first..last, two or more; the reader takes
// each for a line of its own.
static void check_long_line(Analysis &a, const std::vector<Piece> &pieces, size_t first, size_t last)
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
	      "the line has " + std::to_string(whole.size()) + " characters, and the server reads at most " +
		      std::to_string(CONFIG_PIECE - 1) + " at a time: it takes characters 1 to " +
		      std::to_string(cut) + " for this line and reads the rest, from character " +
		      std::to_string(cut + 1) + ", as a line of its own" +
		      (users ? "; split the list over several USERS lines, which add up" : ""));

	// What the reader lists from the pieces of a USERS line.
	std::vector<std::string> listed;
	if (users) {
		reset_config();
		for (size_t i = first; i < last; i++) {
			std::string copy = pieces[i].text;
			captured_log([&] { read_config_line(&copy[0]); });
		}
		listed = callsign_list();
	}
	auto is_listed = [&](const std::string &call) {
		return std::find(listed.begin(), listed.end(), call) != listed.end();
	};

	// The boundary may fall inside a word: each side is then read as a
	// word of its own.
	if (whole[cut - 1] != ' ' && whole[cut] != ' ') {
		size_t begin = whole.find_last_of(' ', cut - 1);
		begin = begin == std::string::npos ? 0 : begin + 1;
		size_t end = whole.find(' ', cut);
		std::string word = whole.substr(begin, end == std::string::npos ? end : end - begin);
		std::string head = whole.substr(begin, cut - begin), tail = word.substr(cut - begin);
		if (users && begin >= 6 && is_listed(head))
			a.add(line, true, "the boundary cuts the callsign " + word + ": the server lists " + head +
						  ", which the line does not name, and reads " + tail +
						  " at the start of the rest");
		else
			a.add(line, true, "the boundary falls inside \"" + opening(word) + "\": the server reads \"" +
						  opening(head) + "\" on this line and \"" + opening(tail) +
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
		      lost.size() == 1 ? "the callsign " + lost[0] + " is not listed"
				       : std::to_string(lost.size()) + " of its callsigns are not listed, " + lost.front() +
						 " to " + lost.back());
}

std::vector<Finding> analyse_config(const char *path, bool valid, const Settings &in_force)
{
	Analysis a;
	std::vector<Piece> pieces = read_pieces(path);
	for (size_t first = 0, last; first < pieces.size(); first = last) {
		for (last = first + 1; last < pieces.size() && pieces[last].line == pieces[first].line; last++)
			;
		if (last - first > 1)
			check_long_line(a, pieces, first, last);
		for (size_t i = first; i < last; i++) {
			if (pieces[i].column > 1)
				a.about = "the rest from character " + std::to_string(pieces[i].column) + " (\"" +
					  opening(pieces[i].text.substr(0, pieces[i].text.find_first_of("\r\n"))) +
					  "\"), read as a line of its own: ";
			check_piece(a, pieces[i]);
			a.about.clear();
		}
	}
	reset_config();

	check_counts(a, valid);
	check_values(a, in_force);
	std::stable_sort(a.findings.begin(), a.findings.end(),
			 [](const Finding &x, const Finding &y) { return x.line < y.line; });
	return a.findings;
}
