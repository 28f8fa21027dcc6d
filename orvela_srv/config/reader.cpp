// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/reader.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/callsign_list.h"
#include "config/hosts.h"
#include "config/keys.h"
#include "config/link_table.h"
#include "config/resolver.h"
#include "log/trace.h"

// One piece of the file being read: the record it fills and, when the
// caller wants them, the findings, with the place of the piece.
struct reading {
	configuration *c;
	config_findings *found;	 // null: nothing is noted
	int line;
	int column;
};

// Notes a finding about the piece; logged is the line the reader wrote
// for it just before, if it wrote one.
static config_finding *note(reading &r, finding_kind kind, const char *key, const char *value,
			    bool logged = false)
{
	if (!r.found)
		return nullptr;
	config_finding f = {r.line, r.column, kind, false, key, value, "", "", "", 0};
	if (logged)
		f.logged = last_message();
	r.found->list.push_back(f);
	return &r.found->list.back();
}

// Notes why a value was refused, after the line that refuses it.
static void note_refused(reading &r, const config_key &k, const char *value, const char *why)
{
	config_finding *f = note(r, VALUE_REFUSED, k.name, value, true);
	if (f)
		f->why = why;
}

// Logs that an entry of a LINK or USERS line is refused, and notes it.
#define REFUSE_ENTRY(r, k, value, ...)                                                             \
	do {                                                                                       \
		traceit(__VA_ARGS__);                                                              \
		note(r, ENTRY_REFUSED, (k).name, value, true);                                     \
	} while (0)

// LISTEN_IP is an IPv4 address (as inet_aton, which the server socket
// uses, reads its first 15 characters) or "::", the IPv6 socket that
// serves both families. Anything else is refused here, so that neither a
// start nor a reload nor the checker takes a text the socket cannot be
// bound to as it was meant.
static bool listen_ip_accepted(reading &r, const config_key &k, const char *value)
{
	char kept[16];
	snprintf(kept, sizeof kept, "%s", value);
	in_addr v4;
	if (inet_aton(kept, &v4) || is_dual_listen_ip(value))
		return true;
	char host[64];
	snprintf(host, sizeof host, "%.*s", int(strcspn(value, "%")), value);
	in6_addr v6;
	if (inet_pton(AF_INET6, host, &v6) == 1) {
		traceit("LISTEN_IP value %s invalid: a socket on one IPv6 address cannot reach the "
			"IPv4 gateway. Use :: for IPv6 and IPv4 stations...\n",
			value);
		note_refused(r, k, value, "one IPv6 address cannot reach the IPv4 gateway, :: can");
	} else {
		traceit("LISTEN_IP value %s invalid\n", value);
		note_refused(r, k, value, "neither an IPv4 address nor ::");
	}
	return false;
}

// The value up to its first space; a value that begins with a space is
// empty. Only the space character counts.
static void cut_at_space(char *value)
{
	char *space = strchr(value, ' ');
	if (space)
		*space = '\0';
}

// OWNER and LOCAL_USER: six spaces first, so a refused value leaves
// them blank, then 1 to 6 characters padded with spaces.
static void set_callsign(reading &r, const config_key &k, char *value)
{
	char *field = text_field(r.c, k);
	memcpy(field, "      ", 7);
	cut_at_space(value);
	size_t len = strlen(value);
	if (len == 0 || len > 6) {
		traceit("%s value %s invalid\n", k.name, value);
		note_refused(r, k, value,
			     len == 0 ? "the value is empty"
				      : "the value is longer than 6 characters");
		return;
	}
	memcpy(field, value, len);
	traceit("%s=%s\n", k.name, field);
	r.c->params++;
}

// LISTEN_IF and LISTEN_IP: not empty, cut to the field's size.
static void set_text(reading &r, const config_key &k, char *value)
{
	char *field = text_field(r.c, k);
	cut_at_space(value);
	if (*value == '\0') {
		traceit("%s value %s invalid\n", k.name, value);
		note_refused(r, k, value, "the value is empty");
		return;
	}
	if (field == r.c->LISTEN_IP && !listen_ip_accepted(r, k, value))
		return;
	// Every way of writing the IPv6 address of no host ("::0",
	// "0:0:0:0:0:0:0:0") is kept as "::", the one text the rest of the
	// server tests for.
	const char *kept = field == r.c->LISTEN_IP && is_dual_listen_ip(value) ? LISTEN_IP_DUAL
									       : value;
	strncpy(field, kept, k.size);
	field[k.size] = '\0';
	traceit("%s=%s\n", k.name, field);
	r.c->params++;
	if (strlen(value) > k.size) {
		config_finding *f = note(r, VALUE_CUT, k.name, value);
		if (f)
			f->why = field;
	}
}

// True when atoi reads value as the number written: digits, an optional
// sign before them, nothing else.
static bool plain_number(const char *value)
{
	const char *p = value;
	if (*p == '+' || *p == '-')
		p++;
	if (!isdigit((unsigned char)*p))
		return false;
	while (isdigit((unsigned char)*p))
		p++;
	return *p == '\0';
}

static void set_number(reading &r, const config_key &k, const char *value)
{
	int *setting = number_field(r.c, k);
	*setting = atoi(value);
	traceit("%s=%d\n", k.name, *setting);
	r.c->params++;
	if (!plain_number(value)) {
		config_finding *f = note(r, NUMBER_READ, k.name, value);
		if (f)
			f->why = std::to_string(*setting);
	}
}

// GW_IP: the whole value, spaces included, resolved now.
static void set_host(reading &r, const config_key &k, const char *value)
{
	traceit("%s=%s\n", k.name, value);
	char ip[16] = {};
	if (!resolve_ipv4(value, ip)) {
		traceit("Failed to resolve %s\n", value);
		note_refused(r, k, value, "the host does not resolve to an IPv4 address");
		return;
	}
	memcpy(text_field(r.c, k), ip, sizeof ip);
	traceit("%s resolved to %s\n", k.name, text_field(r.c, k));
	r.c->params++;
}

// LINK_SOURCE: a numeric address, kept as its IP string; a refused value
// leaves it empty, and the file valid as before.
static void set_source(reading &r, const config_key &k, char *value)
{
	char *field = text_field(r.c, k);
	field[0] = '\0';
	cut_at_space(value);
	ip_address addr;
	if (*value == '\0' || !address_parse(value, &addr) ||
	    (is_link_local(&addr) && addr.v6.sin6_scope_id == 0) || !address_text(&addr, field)) {
		field[0] = '\0';
		traceit("%s value %s invalid\n", k.name, value);
		note_refused(r, k, value, "not a numeric address of this host");
		return;
	}
	traceit("%s=%s\n", k.name, field);
}

// TALK_LIMIT: whole seconds, 0 to a day, digits alone: "3 min" is
// refused rather than taken for 3 s. A refused value leaves no limit,
// and the file valid as before.
static void set_seconds(reading &r, const config_key &k, const char *value)
{
	int *setting = number_field(r.c, k);
	*setting = 0;
	size_t digits = strspn(value, "0123456789");
	if (digits == 0 || value[digits] != '\0' || digits > 9 || atoi(value) > TALK_LIMIT_MAX) {
		traceit("%s value %s invalid\n", k.name, value);
		note_refused(r, k, value, "not a whole number of seconds from 0 to 86400");
		return;
	}
	*setting = atoi(value);
	traceit("%s=%d\n", k.name, *setting);
}

static void set_flag(reading &r, const config_key &k, const char *value)
{
	*flag_field(r.c, k) = (value[0] == 'Y');
	traceit("%s=%c\n", k.name, value[0]);
	r.c->params++;
}

// Splits at runs of spaces; returns the next token or null.
static char *next_token(char **rest)
{
	char *p = *rest;
	while (*p == ' ')
		p++;
	if (*p == '\0')
		return nullptr;
	char *token = p;
	while (*p && *p != ' ')
		p++;
	if (*p)
		*p++ = '\0';
	*rest = p;
	return token;
}

// Notes an entry that repeats the one of an earlier line.
static void note_duplicate(reading &r, const config_key &k, const char *entry, int earlier)
{
	config_finding *f = note(r, ENTRY_DUPLICATE, k.name, entry, true);
	if (f) {
		f->entry = entry;
		f->earlier = earlier;
	}
}

static void add_link(reading &r, const config_key &k, char *value)
{
	configuration *c = r.c;
	if (!c->links_found) {
		c->links_found = true;
		c->params++;
	}
	std::string whole = value;
	void **table = table_field(c, k);
	char *rest = value;
	char *host = next_token(&rest);
	if (!host) {
		note(r, LINK_EMPTY, k.name, whole.c_str());
		return;
	}
	ip_address addr;
	if (!resolve_link(host, &addr)) {
		REFUSE_ENTRY(r, k, whole.c_str(), "Failed to resolve %s\n", host);
		note_unresolved(c, host, next_token(&rest));
		return;
	}
	// A link-local address means nothing without the interface it is on:
	// nothing could be sent to it, and its IP string would not name it.
	char ip[IP_TEXT_SIZE] = {};
	if (is_link_local(&addr) && addr.v6.sin6_scope_id == 0) {
		REFUSE_ENTRY(
			r, k, whole.c_str(),
			"Invalid LINK address %s: link-local, give its interface as in fe80::1%%eth0\n",
			host);
		return;
	}
	if (!address_text(&addr, ip)) {
		REFUSE_ENTRY(r, k, whole.c_str(),
			     "Invalid LINK address %s: too long with its interface\n", host);
		return;
	}
	memset(&a_link_test, 0, sizeof a_link_test);
	memcpy(a_link_test.ip, ip, sizeof a_link_test.ip);
	if (tfind(&a_link_test, table, compare_link_ip)) {
		traceit("duplicate LINK ip=%s...discarding\n", a_link_test.ip);
		note_duplicate(r, k, a_link_test.ip,
			       r.found ? r.found->link_lines[a_link_test.ip] : 0);
		return;
	}
	char *name = next_token(&rest);
	if (!name) {
		REFUSE_ENTRY(r, k, whole.c_str(), "Invalid LINK entry %s without name\n",
			     a_link_test.ip);
		return;
	}
	if (strlen(name) != 6) {
		REFUSE_ENTRY(r, k, whole.c_str(), "Invalid LINK name %s\n", name);
		return;
	}
	if (strncmp(name, "KVZ", 3) != 0) {
		REFUSE_ENTRY(r, k, whole.c_str(),
			     "Invalid LINK name %s. Use KVZ001 or KVZ002 and so on...\n", name);
		return;
	}
	a_link *link = (a_link *)malloc(sizeof *link);
	if (!link) {
		REFUSE_ENTRY(r, k, whole.c_str(), "malloc() failed for new link %s ip %s\n", name,
			     a_link_test.ip);
		return;
	}
	memcpy(link->ip, a_link_test.ip, sizeof link->ip);
	memcpy(link->call, name, 7);
	if (!tsearch(link, table, compare_link_ip)) {
		REFUSE_ENTRY(r, k, whole.c_str(), "Failed to add link name=%s, ip=%s\n", link->call,
			     link->ip);
		free(link);
		return;
	}
	if (r.found)
		r.found->link_lines[link->ip] = r.line;
	// Tokens after the name are ignored: one LINK line, one link.
	if (next_token(&rest))
		note(r, LINK_EXTRA, k.name, whole.c_str());
}

static void add_users(reading &r, const config_key &k, char *value)
{
	configuration *c = r.c;
	if (!c->users_found) {
		c->users_found = true;
		c->params++;
	}
	void **table = table_field(c, k);
	char *rest = value;
	char *token;
	while ((token = next_token(&rest)) != nullptr) {
		memcpy(call_test, "      ", 7);
		size_t len = strlen(token);
		if (len > 6) {
			REFUSE_ENTRY(r, k, token, "CALL %s invalid, dropping it\n", token);
			continue;
		}
		memcpy(call_test, token, len);
		if (tfind(call_test, table, compare_call)) {
			traceit("duplicate USER=%s...discarding\n", call_test);
			note_duplicate(r, k, call_test,
				       r.found ? r.found->call_lines[call_test] : 0);
			continue;
		}
		char *call = (char *)malloc(7);
		if (!call) {
			REFUSE_ENTRY(r, k, token, "Failed to allocate memory for USER %s\n",
				     call_test);
			continue;
		}
		memcpy(call, call_test, 7);
		if (!tsearch(call, table, compare_call)) {
			REFUSE_ENTRY(r, k, token, "tsearch() failed to add USER=%s\n", call_test);
			free(call);
			continue;
		}
		if (r.found)
			r.found->call_lines[call] = r.line;
	}
}

static bool blank(const char *s)
{
	return s[strspn(s, " \t")] == '\0';
}

// Why a line without a known key is ignored: a known key with spaces
// around it, or in another case, or none at all.
static void note_unknown_key(reading &r, const char *key)
{
	std::string bare = key;
	bare.erase(0, bare.find_first_not_of(" \t"));
	bare.erase(bare.find_last_not_of(" \t") + 1);
	std::string upper = bare;
	for (char &ch : upper)
		ch = (char)toupper((unsigned char)ch);
	if (find_config_key(bare.c_str()))
		note(r, IGNORED_KEY_SPACES, bare.c_str(), "");
	else if (find_config_key(upper.c_str()))
		note(r, IGNORED_KEY_CASE, bare.c_str(), "");
	else
		note(r, IGNORED_UNKNOWN_KEY, key, "");
}

// The key of one line of the file, compared exactly, and its value in
// *value; null for a comment, a line without '=' or an unknown key, and
// why is noted in r.
static const config_key *split_config_line(reading &r, char *line, char **value)
{
	char *hash = strchr(line, '#');
	if (hash) {
		// A '#' after a setting loses the setting: a line that holds
		// one is ignored as a whole.
		if (memchr(line, '=', hash - line))
			note(r, IGNORED_HASH, "", "");
		return nullptr;
	}
	line[strcspn(line, "\r")] = '\0';
	line[strcspn(line, "\n")] = '\0';
	char *eq = strchr(line, '=');
	if (!eq) {
		if (!blank(line))
			note(r, IGNORED_NO_EQUALS, "", "");
		return nullptr;
	}
	*eq = '\0';
	*value = eq + 1;
	const config_key *k = find_config_key(line);
	if (!k)
		note_unknown_key(r, line);
	return k;
}

// The value as the line gives it, and what the key's lines come to.
static void note_key_line(reading &r, const config_key &k, const char *value, int params_before)
{
	if (!r.found)
		return;
	key_lines &lines = r.found->keys[k.name];
	bool refused = !r.found->list.empty() && r.found->list.back().kind == VALUE_REFUSED &&
		       r.found->list.back().line == r.line;
	if (r.c->params > params_before) {
		lines.counted.push_back(r.line);
		lines.last_value = value;
	} else if (refused && key_counted(k)) {
		lines.refused.push_back(r.line);
	}
	if (!refused)
		lines.last_set = r.line;
}

// One piece of the file: logs what it sets or refuses, counts it, and
// with found notes there what it saw.
static void read_config_line(char *line, configuration *into, config_findings *found, int line_no,
			     int column)
{
	reading r = {into, found, line_no, column};
	char *value;
	const config_key *k = split_config_line(r, line, &value);
	if (!k)
		return;
	std::string given = found ? value : "";
	int params_before = into->params;
	size_t noted_before = found ? found->list.size() : 0;
	switch (k->kind) {
	case CALLSIGN:
		set_callsign(r, *k, value);
		break;
	case TEXT:
		set_text(r, *k, value);
		break;
	case NUMBER:
		set_number(r, *k, value);
		break;
	case HOST:
		set_host(r, *k, value);
		break;
	case FLAG:
		set_flag(r, *k, value);
		break;
	case LINK_LIST:
		add_link(r, *k, value);
		break;
	case CALL_LIST:
		add_users(r, *k, value);
		break;
	case SOURCE:
		set_source(r, *k, value);
		break;
	case SECONDS:
		set_seconds(r, *k, value);
		break;
	}
	// The findings show the value as the line gives it, before the
	// reader cut it.
	if (found)
		for (size_t i = noted_before; i < found->list.size(); i++)
			if (found->list[i].kind == VALUE_REFUSED ||
			    found->list[i].kind == VALUE_CUT || found->list[i].kind == NUMBER_READ)
				found->list[i].value = given;
	note_key_line(r, *k, given.c_str(), params_before);
}

// The host of a line that names one: the whole value of GW_IP, the
// first token of LINK; null for every other line.
static const char *line_host(char *line)
{
	reading r = {nullptr, nullptr, 0, 1};
	char *value;
	const config_key *k = split_config_line(r, line, &value);
	if (k && k->kind == HOST)
		return value;
	if (k && k->kind == LINK_LIST)
		return next_token(&value);
	return nullptr;
}

bool ask_config_names(const char *cfgFile)
{
	FILE *fp = fopen(cfgFile, "r");
	if (!fp)
		return false;
	char inbuf[1024];
	ip_address addr;
	while (fgets(inbuf, CONFIG_PIECE, fp)) {
		const char *host = line_host(inbuf);
		// A numeric address needs no answer: it is read as it stands.
		if (host && !numeric_address(host, AF_INET, &addr) &&
		    !numeric_address(host, AF_INET6, &addr))
			resolver_ask(host);
	}
	fclose(fp);
	return resolver_busy();
}

int read_config(const char *cfgFile, configuration *into, const char *serving_ip,
		config_findings *found)
{
	// Before the loop, every name of the file is asked at once, so that
	// names that do not answer cost one timeout together, not one each.
	if (the_resolver.may_wait) {
		resolver_forget();
		ask_config_names(cfgFile);
		resolver_wait();
	}
	FILE *fp = fopen(cfgFile, "r");
	if (!fp) {
		traceit("Failed to open file %s\n", cfgFile);
		return 1;
	}
	traceit("Reading file %s\n", cfgFile);

	// A line longer than 1019 characters is read in pieces, and each
	// piece is handled as a line of its own, noted under the number of
	// its line and the character it begins at.
	char inbuf[1024];
	int line = 1, column = 1;
	while (fgets(inbuf, CONFIG_PIECE, fp)) {
		size_t n = strlen(inbuf);
		bool ends_line = n > 0 && inbuf[n - 1] == '\n';
		read_config_line(inbuf, into, found, line, column);
		column += (int)n;
		if (ends_line) {
			line++;
			column = 1;
		}
	}
	fclose(fp);
	if (found) {
		found->opened = true;
		finish_findings(found, into->params);
	}

	if (into->params != CONFIG_VALID_PARAMS) {
		traceit("Configuration file %s invalid\n", cfgFile);
		return 1;
	}
	drop_unreachable_links(into, serving_ip ? serving_ip : into->LISTEN_IP);
	traceit("The following USERS have been defined\n");
	twalk(into->allowed_blocked, print_users);
	traceit("The following LINK(s) have been defined\n");
	twalk(into->links, print_links);
	return 0;
}
