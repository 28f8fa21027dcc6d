// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/config.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

#include "log/trace.h"

char OWNER[7];
char LOCAL_USER[7];
char LISTEN_IF[17];
char LISTEN_IP[16];
int LISTEN_PORT = 30001;
char GW_IP[16];
int GW_PORT = 40000;
bool ALLOW = true;
int MAX_USERS = 20;

void *allowed_blocked = nullptr;
char call_test[7];
void *links = nullptr;
a_link a_link_test;

// A valid file yields exactly this many counted settings: one for each
// of the nine single-value keys and one each for the first LINK and
// the first USERS line.
static const int valid_params = 11;
static int params = 0;
static bool users_found = false;
static bool links_found = false;

int compare_call(const void *pa, const void *pb)
{
	return strcmp((const char *)pa, (const char *)pb);
}

int compare_link_ip(const void *pa, const void *pb)
{
	return strncmp(((const a_link *)pa)->ip, ((const a_link *)pb)->ip, 15);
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

// The first IPv4 address of host as dotted quad; false if it does not
// resolve.
static bool resolve(const char *host, char ip[16])
{
	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_DGRAM;
	struct addrinfo *res = nullptr;
	if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
		return false;
	in_addr addr = ((sockaddr_in *)res->ai_addr)->sin_addr;
	freeaddrinfo(res);
	inet_ntop(AF_INET, &addr, ip, 16);
	return true;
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
static void set_callsign(const char *key, char field[7], char *value)
{
	memcpy(field, "      ", 7);
	cut_at_space(value);
	size_t len = strlen(value);
	if (len == 0 || len > 6) {
		traceit("%s value %s invalid\n", key, value);
		return;
	}
	memcpy(field, value, len);
	traceit("%s=%s\n", key, field);
	params++;
}

// LISTEN_IF and LISTEN_IP: not empty, cut to the field's size.
static void set_text(const char *key, char *field, size_t max, char *value)
{
	cut_at_space(value);
	if (*value == '\0') {
		traceit("%s value %s invalid\n", key, value);
		return;
	}
	strncpy(field, value, max);
	field[max] = '\0';
	traceit("%s=%s\n", key, field);
	params++;
}

static void set_number(const char *key, int *setting, const char *value)
{
	*setting = atoi(value);
	traceit("%s=%d\n", key, *setting);
	params++;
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

static void add_link(char *value)
{
	if (!links_found) {
		links_found = true;
		params++;
	}
	char *rest = value;
	char *host = next_token(&rest);
	if (!host)
		return;
	char ip[16];
	if (!resolve(host, ip)) {
		traceit("Failed to resolve %s\n", host);
		return;
	}
	memset(&a_link_test, 0, sizeof a_link_test);
	memcpy(a_link_test.ip, ip, sizeof a_link_test.ip);
	if (tfind(&a_link_test, &links, compare_link_ip)) {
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
	if (!tsearch(link, &links, compare_link_ip)) {
		traceit("Failed to add link name=%s, ip=%s\n", link->call, link->ip);
		free(link);
	}
}

static void add_users(char *value)
{
	if (!users_found) {
		users_found = true;
		params++;
	}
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
		if (tfind(call_test, &allowed_blocked, compare_call)) {
			traceit("duplicate USER=%s...discarding\n", call_test);
			continue;
		}
		char *call = (char *)malloc(7);
		if (!call) {
			traceit("Failed to allocate memory for USER %s\n", call_test);
			continue;
		}
		memcpy(call, call_test, 7);
		if (!tsearch(call, &allowed_blocked, compare_call)) {
			traceit("tsearch() failed to add USER=%s\n", call_test);
			free(call);
		}
	}
}

// One line of the file, its key compared exactly.
void read_config_line(char *line)
{
	if (strchr(line, '#'))
		return;
	line[strcspn(line, "\r")] = '\0';
	line[strcspn(line, "\n")] = '\0';
	char *eq = strchr(line, '=');
	if (!eq)
		return;
	*eq = '\0';
	const char *key = line;
	char *value = eq + 1;

	if (strcmp(key, "OWNER") == 0) {
		set_callsign("OWNER", OWNER, value);
	} else if (strcmp(key, "LOCAL_USER") == 0) {
		set_callsign("LOCAL_USER", LOCAL_USER, value);
	} else if (strcmp(key, "LISTEN_IF") == 0) {
		set_text("LISTEN_IF", LISTEN_IF, 16, value);
	} else if (strcmp(key, "LISTEN_IP") == 0) {
		set_text("LISTEN_IP", LISTEN_IP, 15, value);
	} else if (strcmp(key, "LISTEN_PORT") == 0) {
		set_number("LISTEN_PORT", &LISTEN_PORT, value);
	} else if (strcmp(key, "GW_IP") == 0) {
		traceit("GW_IP=%s\n", value);
		char ip[16];
		if (resolve(value, ip)) {
			memcpy(GW_IP, ip, sizeof GW_IP);
			traceit("GW_IP resolved to %s\n", GW_IP);
			params++;
		} else {
			traceit("Failed to resolve %s\n", value);
		}
	} else if (strcmp(key, "GW_PORT") == 0) {
		set_number("GW_PORT", &GW_PORT, value);
	} else if (strcmp(key, "ALLOW") == 0) {
		ALLOW = (value[0] == 'Y');
		traceit("ALLOW=%c\n", value[0]);
		params++;
	} else if (strcmp(key, "MAX_USERS") == 0) {
		set_number("MAX_USERS", &MAX_USERS, value);
	} else if (strcmp(key, "LINK") == 0) {
		add_link(value);
	} else if (strcmp(key, "USERS") == 0) {
		add_users(value);
	}
}

int read_config(const char *cfgFile)
{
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
		read_config_line(inbuf);
	fclose(fp);

	if (params != valid_params) {
		traceit("Configuration file %s invalid\n", cfgFile);
		return 1;
	}
	traceit("The following USERS have been defined\n");
	twalk(allowed_blocked, print_users);
	traceit("The following LINK(s) have been defined\n");
	twalk(links, print_links);
	return 0;
}

void reset_config()
{
	memset(OWNER, 0, sizeof OWNER);
	memset(LOCAL_USER, 0, sizeof LOCAL_USER);
	memset(LISTEN_IF, 0, sizeof LISTEN_IF);
	memset(LISTEN_IP, 0, sizeof LISTEN_IP);
	LISTEN_PORT = 30001;
	memset(GW_IP, 0, sizeof GW_IP);
	GW_PORT = 40000;
	ALLOW = true;
	MAX_USERS = 20;
	tdestroy(allowed_blocked, free);
	allowed_blocked = nullptr;
	tdestroy(links, free);
	links = nullptr;
	params = 0;
	users_found = false;
	links_found = false;
}
