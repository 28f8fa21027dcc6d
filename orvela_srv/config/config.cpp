// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/config.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

#include "config/resolver.h"
#include "log/trace.h"

configuration running_config;

char (&OWNER)[7] = running_config.OWNER;
char (&LOCAL_USER)[7] = running_config.LOCAL_USER;
char (&LISTEN_IF)[17] = running_config.LISTEN_IF;
char (&LISTEN_IP)[16] = running_config.LISTEN_IP;
int &LISTEN_PORT = running_config.LISTEN_PORT;
char (&GW_IP)[16] = running_config.GW_IP;
int &GW_PORT = running_config.GW_PORT;
bool &ALLOW = running_config.ALLOW;
int &MAX_USERS = running_config.MAX_USERS;
char (&LINK_SOURCE)[IP_TEXT_SIZE] = running_config.LINK_SOURCE;
void *&allowed_blocked = running_config.allowed_blocked;
void *&links = running_config.links;

char call_test[7];
a_link a_link_test;

// Where a setting is, and for a text the characters it holds before its
// terminating zero.
#define TEXT_FIELD(name) offsetof(configuration, name), sizeof(configuration::name) - 1
#define FIELD(name) offsetof(configuration, name), 0

const config_key CONFIG_KEYS[CONFIG_KEY_COUNT] = {
	{"OWNER", CALLSIGN, "", TEXT_FIELD(OWNER)},
	{"LOCAL_USER", CALLSIGN, "", TEXT_FIELD(LOCAL_USER)},
	{"LISTEN_IF", TEXT, "", TEXT_FIELD(LISTEN_IF)},
	{"LISTEN_IP", TEXT, "", TEXT_FIELD(LISTEN_IP)},
	{"LISTEN_PORT", NUMBER, "30001", FIELD(LISTEN_PORT)},
	{"GW_IP", HOST, "", TEXT_FIELD(GW_IP)},
	{"GW_PORT", NUMBER, "40000", FIELD(GW_PORT)},
	{"ALLOW", FLAG, "Y", FIELD(ALLOW)},
	{"MAX_USERS", NUMBER, "20", FIELD(MAX_USERS)},
	{"LINK", LINK_LIST, "", FIELD(links)},
	{"USERS", CALL_LIST, "", FIELD(allowed_blocked)},
	{"LINK_SOURCE", SOURCE, "", TEXT_FIELD(LINK_SOURCE)},
};

#undef TEXT_FIELD
#undef FIELD

// The built-in values are in force before main runs.
static struct builtin_values {
	builtin_values() { reset_config(&running_config); }
} builtin_values_at_start;

const config_key *find_config_key(const char *name)
{
	for (const config_key &k : CONFIG_KEYS)
		if (strcmp(name, k.name) == 0)
			return &k;
	return nullptr;
}

// The setting of key k in configuration c. A text field holds k.size
// characters and a zero.
static char *text_field(configuration *c, const config_key &k)
{
	return (char *)c + k.field;
}

static int *number_field(configuration *c, const config_key &k)
{
	return (int *)((char *)c + k.field);
}

static bool *flag_field(configuration *c, const config_key &k)
{
	return (bool *)((char *)c + k.field);
}

static void **table_field(configuration *c, const config_key &k)
{
	return (void **)((char *)c + k.field);
}

int compare_call(const void *pa, const void *pb)
{
	return strcmp((const char *)pa, (const char *)pb);
}

int compare_link_ip(const void *pa, const void *pb)
{
	return strcmp(((const a_link *)pa)->ip, ((const a_link *)pb)->ip);
}

void print_users(const void *nodep, VISIT which, int)
{
	if (which == postorder || which == leaf)
		traceit("--->[%s]\n", *(char *const *)nodep);
}

void print_links(const void *nodep, VISIT which, int)
{
	if (which == postorder || which == leaf) {
		const a_link *link = *(a_link *const *)nodep;
		traceit("--->[%s,%s]\n", link->call, link->ip);
	}
}

// A numeric address of this family, in *addr; false for anything else.
// It never asks a name server.
static bool numeric_address(const char *host, int family, ip_address *addr)
{
	struct addrinfo hints = {};
	hints.ai_family = family;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_NUMERICHOST;
	struct addrinfo *res = nullptr;
	if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
		return false;
	*addr = {};
	memcpy(addr, res->ai_addr, res->ai_addrlen < sizeof *addr ? res->ai_addrlen : sizeof *addr);
	freeaddrinfo(res);
	return true;
}

// The first address of host in this family, in *addr; false if it has
// none. A name is taken from the resolver's answers (resolver.h).
static bool resolve_address(const char *host, int family, ip_address *addr)
{
	return numeric_address(host, family, addr) || resolver_get(host, family, addr);
}

// The IP string of the first address of host in this family; false if
// it has none.
static bool resolve_family(const char *host, int family, char ip[IP_TEXT_SIZE])
{
	ip_address addr;
	return resolve_address(host, family, &addr) && address_text(&addr, ip);
}

// The first IPv4 address of host as dotted quad; false if it does not
// resolve.
static bool resolve(const char *host, char ip[16])
{
	char text[IP_TEXT_SIZE];
	if (!resolve_family(host, AF_INET, text))
		return false;
	snprintf(ip, 16, "%.15s", text);
	return true;
}

// A link's host: its first IPv4 address, or for a host that has none
// (an IPv6 address written in the entry is such a host) its first IPv6
// address.
bool resolve_link(const char *host, ip_address *addr)
{
	return resolve_address(host, AF_INET, addr) || resolve_address(host, AF_INET6, addr);
}

// LISTEN_IP is an IPv4 address (as inet_aton, which the server socket
// uses, reads its first 15 characters) or "::", the IPv6 socket that
// serves both families. Anything else is refused here, so that neither a
// start nor a reload nor the checker takes a text the socket cannot be
// bound to as it was meant.
static bool listen_ip_accepted(const char *value)
{
	char kept[16];
	snprintf(kept, sizeof kept, "%s", value);
	in_addr v4;
	if (inet_aton(kept, &v4) || is_dual_listen_ip(value))
		return true;
	char host[64];
	snprintf(host, sizeof host, "%.*s", int(strcspn(value, "%")), value);
	in6_addr v6;
	if (inet_pton(AF_INET6, host, &v6) == 1)
		traceit("LISTEN_IP value %s invalid: a socket on one IPv6 address cannot reach the "
			"IPv4 gateway. Use :: for IPv6 and IPv4 stations...\n", value);
	else
		traceit("LISTEN_IP value %s invalid\n", value);
	return false;
}

bool is_dual_listen_ip(const char *value)
{
	in6_addr v6;
	return inet_pton(AF_INET6, value, &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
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
static void set_callsign(configuration *c, const config_key &k, char *value)
{
	char *field = text_field(c, k);
	memcpy(field, "      ", 7);
	cut_at_space(value);
	size_t len = strlen(value);
	if (len == 0 || len > 6) {
		traceit("%s value %s invalid\n", k.name, value);
		return;
	}
	memcpy(field, value, len);
	traceit("%s=%s\n", k.name, field);
	c->params++;
}

// LISTEN_IF and LISTEN_IP: not empty, cut to the field's size.
static void set_text(configuration *c, const config_key &k, char *value)
{
	char *field = text_field(c, k);
	cut_at_space(value);
	if (*value == '\0') {
		traceit("%s value %s invalid\n", k.name, value);
		return;
	}
	if (field == c->LISTEN_IP && !listen_ip_accepted(value))
		return;
	// Every way of writing the IPv6 address of no host ("::0",
	// "0:0:0:0:0:0:0:0") is kept as "::", the one text the rest of the
	// server tests for.
	const char *kept = field == c->LISTEN_IP && is_dual_listen_ip(value) ? LISTEN_IP_DUAL : value;
	strncpy(field, kept, k.size);
	field[k.size] = '\0';
	traceit("%s=%s\n", k.name, field);
	c->params++;
}

static void set_number(configuration *c, const config_key &k, const char *value)
{
	int *setting = number_field(c, k);
	*setting = atoi(value);
	traceit("%s=%d\n", k.name, *setting);
	c->params++;
}

// GW_IP: the whole value, spaces included, resolved now.
static void set_host(configuration *c, const config_key &k, const char *value)
{
	traceit("%s=%s\n", k.name, value);
	char ip[16] = {};
	if (!resolve(value, ip)) {
		traceit("Failed to resolve %s\n", value);
		return;
	}
	memcpy(text_field(c, k), ip, sizeof ip);
	traceit("%s resolved to %s\n", k.name, text_field(c, k));
	c->params++;
}

// LINK_SOURCE: a numeric address, kept as its IP string; a refused value
// leaves it empty, and the file valid as before.
static void set_source(configuration *c, const config_key &k, char *value)
{
	char *field = text_field(c, k);
	field[0] = '\0';
	cut_at_space(value);
	ip_address addr;
	if (*value == '\0' || !address_parse(value, &addr) ||
	    (is_link_local(&addr) && addr.v6.sin6_scope_id == 0) || !address_text(&addr, field)) {
		field[0] = '\0';
		traceit("%s value %s invalid\n", k.name, value);
		return;
	}
	traceit("%s=%s\n", k.name, field);
}

static void set_flag(configuration *c, const config_key &k, const char *value)
{
	*flag_field(c, k) = (value[0] == 'Y');
	traceit("%s=%c\n", k.name, value[0]);
	c->params++;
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

// A LINK line whose host did not resolve, by its name, if it has one,
// and its host, to be asked again.
static void note_unresolved(configuration *c, const char *host, const char *name)
{
	if (!name || strlen(name) != 6 || strlen(host) >= sizeof c->unresolved[0].host ||
	    c->unresolved_count == configuration::UNRESOLVED_MAX)
		return;
	unresolved_link &u = c->unresolved[c->unresolved_count++];
	memcpy(u.name, name, 7);
	memcpy(u.host, host, strlen(host) + 1);
}

bool link_unresolved(const configuration *c, const char *name)
{
	for (int i = 0; i < c->unresolved_count; i++)
		if (strcmp(c->unresolved[i].name, name) == 0)
			return true;
	return false;
}

bool keep_link_entry(configuration *c, const char *name, const char *ip)
{
	if (find_link_by_ip(c, ip))
		return false;
	a_link *link = (a_link *)calloc(1, sizeof *link);
	if (!link)
		return false;
	snprintf(link->ip, sizeof link->ip, "%s", ip);
	snprintf(link->call, sizeof link->call, "%s", name);
	if (!tsearch(link, &c->links, compare_link_ip)) {
		free(link);
		return false;
	}
	return true;
}

static void add_link(configuration *c, const config_key &k, char *value)
{
	if (!c->links_found) {
		c->links_found = true;
		c->params++;
	}
	void **table = table_field(c, k);
	char *rest = value;
	char *host = next_token(&rest);
	if (!host)
		return;
	ip_address addr;
	if (!resolve_link(host, &addr)) {
		traceit("Failed to resolve %s\n", host);
		note_unresolved(c, host, next_token(&rest));
		return;
	}
	// A link-local address means nothing without the interface it is on:
	// nothing could be sent to it, and its IP string would not name it.
	char ip[IP_TEXT_SIZE] = {};
	if (is_link_local(&addr) && addr.v6.sin6_scope_id == 0) {
		traceit("Invalid LINK address %s: link-local, give its interface as in fe80::1%%eth0\n",
			host);
		return;
	}
	if (!address_text(&addr, ip)) {
		traceit("Invalid LINK address %s: too long with its interface\n", host);
		return;
	}
	memset(&a_link_test, 0, sizeof a_link_test);
	memcpy(a_link_test.ip, ip, sizeof a_link_test.ip);
	if (tfind(&a_link_test, table, compare_link_ip)) {
		traceit("duplicate LINK ip=%s...discarding\n", a_link_test.ip);
		return;
	}
	char *name = next_token(&rest);
	if (!name) {
		traceit("Invalid LINK entry %s without name\n", a_link_test.ip);
		return;
	}
	if (strlen(name) != 6) {
		traceit("Invalid LINK name %s\n", name);
		return;
	}
	if (strncmp(name, "KVZ", 3) != 0) {
		traceit("Invalid LINK name %s. Use KVZ001 or KVZ002 and so on...\n", name);
		return;
	}
	a_link *link = (a_link *)malloc(sizeof *link);
	if (!link) {
		traceit("malloc() failed for new link %s ip %s\n", name, a_link_test.ip);
		return;
	}
	memcpy(link->ip, a_link_test.ip, sizeof link->ip);
	memcpy(link->call, name, 7);
	if (!tsearch(link, table, compare_link_ip)) {
		traceit("Failed to add link name=%s, ip=%s\n", link->call, link->ip);
		free(link);
	}
}

static void add_users(configuration *c, const config_key &k, char *value)
{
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
			traceit("CALL %s invalid, dropping it\n", token);
			continue;
		}
		memcpy(call_test, token, len);
		if (tfind(call_test, table, compare_call)) {
			traceit("duplicate USER=%s...discarding\n", call_test);
			continue;
		}
		char *call = (char *)malloc(7);
		if (!call) {
			traceit("Failed to allocate memory for USER %s\n", call_test);
			continue;
		}
		memcpy(call, call_test, 7);
		if (!tsearch(call, table, compare_call)) {
			traceit("tsearch() failed to add USER=%s\n", call_test);
			free(call);
		}
	}
}

// The key of one line of the file, compared exactly, and its value in
// *value; null for a comment, a line without '=' or an unknown key.
static const config_key *split_config_line(char *line, char **value)
{
	if (strchr(line, '#'))
		return nullptr;
	line[strcspn(line, "\r")] = '\0';
	line[strcspn(line, "\n")] = '\0';
	char *eq = strchr(line, '=');
	if (!eq)
		return nullptr;
	*eq = '\0';
	*value = eq + 1;
	return find_config_key(line);
}

void read_config_line(char *line, configuration *into)
{
	char *value;
	const config_key *k = split_config_line(line, &value);
	if (!k)
		return;
	switch (k->kind) {
	case CALLSIGN:
		set_callsign(into, *k, value);
		break;
	case TEXT:
		set_text(into, *k, value);
		break;
	case NUMBER:
		set_number(into, *k, value);
		break;
	case HOST:
		set_host(into, *k, value);
		break;
	case FLAG:
		set_flag(into, *k, value);
		break;
	case LINK_LIST:
		add_link(into, *k, value);
		break;
	case CALL_LIST:
		add_users(into, *k, value);
		break;
	case SOURCE:
		set_source(into, *k, value);
		break;
	}
}

// The host of a line that names one: the whole value of GW_IP, the
// first token of LINK; null for every other line.
static const char *line_host(char *line)
{
	char *value;
	const config_key *k = split_config_line(line, &value);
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

int read_config(const char *cfgFile, configuration *into, const char *serving_ip)
{
	// Before the loop, every name of the file is asked at once, so that
	// names that do not answer cost one timeout together, not one each.
	if (resolver_may_wait) {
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
	// piece is handled as a line of its own.
	char inbuf[1024];
	while (fgets(inbuf, CONFIG_PIECE, fp))
		read_config_line(inbuf, into);
	fclose(fp);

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

void reset_config(configuration *c)
{
	for (const config_key &k : CONFIG_KEYS) {
		switch (k.kind) {
		case CALLSIGN:
		case TEXT:
		case HOST:
		case SOURCE:
			// size characters and a terminating zero.
			memset(text_field(c, k), 0, k.size + 1);
			strncpy(text_field(c, k), k.builtin, k.size);
			break;
		case NUMBER:
			*number_field(c, k) = atoi(k.builtin);
			break;
		case FLAG:
			*flag_field(c, k) = (k.builtin[0] == 'Y');
			break;
		case LINK_LIST:
		case CALL_LIST:
			tdestroy(*table_field(c, k), free);
			*table_field(c, k) = nullptr;
			break;
		}
	}
	c->params = 0;
	c->users_found = false;
	c->links_found = false;
	c->unresolved_count = 0;
}

static const a_link *ipv6_link;

static void find_ipv6_link(const void *nodep, VISIT which, int)
{
	const a_link *link = *(a_link *const *)nodep;
	if ((which == postorder || which == leaf) && !ipv6_link && strchr(link->ip, ':'))
		ipv6_link = link;
}

void drop_unreachable_links(configuration *c, const char *listen_ip)
{
	if (strcmp(listen_ip, LISTEN_IP_DUAL) == 0)
		return;
	// A walk cannot take entries out of the tree it walks: one entry
	// per walk, and the table holds a handful.
	for (;;) {
		ipv6_link = nullptr;
		twalk(c->links, find_ipv6_link);
		if (!ipv6_link)
			return;
		a_link *link = (a_link *)ipv6_link;
		traceit("LINK %s ip=%s discarded: an IPv6 address needs LISTEN_IP=::\n", link->call,
			link->ip);
		tdelete(link, &c->links, compare_link_ip);
		free(link);
	}
}

const a_link *find_link_by_ip(const configuration *c, const char *ip)
{
	a_link key = {};
	strncpy(key.ip, ip, sizeof key.ip - 1);	// key is zeroed: the copy ends in a zero
	void *node = tfind(&key, &c->links, compare_link_ip);
	return node ? *(a_link **)node : nullptr;
}
