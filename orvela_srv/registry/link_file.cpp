// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/link_file.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/trace.h"
#include "registry/link.h"

// A record is far shorter; a longer file is not one.
static const int RECORD_MAX = 64;

// The record of the link in force; none while not linked, and the
// file goes.
static bool link_text(std::string &out)
{
	if (!linked())
		return false;
	char record[RECORD_MAX];
	snprintf(record, sizeof record, "%s %c %s %c\n", the_link.to_call, the_link.to_mod,
		 the_link.to_ip, the_link.from_mod);
	out = record;
	return true;
}

static state_file link_file = {LINK_FILE_NAME, link_text, false, false, false, RTPTime()};

void remember_link()
{
	state_file_due(&link_file);
}

void forget_link()
{
	state_file_due(&link_file);
}

// A remembered link, its fields as the file gave them.
struct link_record {
	char name[7];
	char module;
	char ip[IP_TEXT_SIZE];
	char local_module;
};

// Why the len bytes at text are not a record, or null when they are one
// (then in *rec).
static const char *parse_record(const char *text, int len, link_record *rec)
{
	if (len > RECORD_MAX)
		return "not a link record";
	for (int i = 0; i < len; i++)
		if ((text[i] < ' ' || text[i] > '~') && !(text[i] == '\n' && i == len - 1))
			return "not a link record";
	// A write cut short leaves a record without its newline.
	if (len == 0 || text[len - 1] != '\n')
		return "truncated";

	char line[RECORD_MAX + 1];
	memcpy(line, text, len - 1);
	line[len - 1] = '\0';
	// Four fields, a single space after each but the last.
	char *fields[4];
	char *p = line;
	for (int i = 0; i < 4; i++) {
		fields[i] = p;
		char *space = strchr(p, ' ');
		if ((i < 3) != (space != nullptr))
			return "not a link record";
		if (space) {
			*space = '\0';
			p = space + 1;
		}
	}
	const char *name = fields[0], *module = fields[1], *ip = fields[2], *local = fields[3];
	if (strlen(name) != 6 || strncmp(name, "KVZ", 3) != 0)
		return "not a link record";
	if (strlen(module) != 1 || !is_module(module[0]) || strlen(local) != 1 ||
	    !is_module(local[0]))
		return "not a link record";
	// The address exactly as the server writes IP strings.
	ip_address addr;
	char again[IP_TEXT_SIZE];
	if (!address_parse(ip, &addr) || !address_text(&addr, again) || strcmp(again, ip) != 0)
		return "not a link record";

	memcpy(rec->name, name, 7);
	rec->module = module[0];
	memcpy(rec->ip, again, sizeof rec->ip);
	rec->local_module = local[0];
	return nullptr;
}

void restore_link()
{
	std::string dir = state_directory();
	if (dir.empty())
		return;
	std::string path = dir + "/" + LINK_FILE_NAME;
	char buf[RECORD_MAX + 1];
	bool missing;
	int len = read_state_file(path, buf, sizeof buf, &missing);
	if (missing)
		return;
	// An empty file is one the server could not remove: no link.
	if (len == 0)
		return;
	link_record rec;
	const char *why = len < 0 ? "unreadable" : parse_record(buf, len, &rec);
	if (why) {
		traceit("State file %s ignored: %s\n", path.c_str(), why);
		return;
	}
	// Its LINK host did not resolve at this start (the network not up
	// yet): the link is made to the address it had, and the requests
	// go again every 30 s until the other side answers.
	if (!link_listed(rec.name, rec.ip) && link_unresolved(&running_config, rec.name) &&
	    keep_link_entry(&running_config, rec.name, rec.ip))
		traceit("LINK %s kept at %s: its host did not resolve\n", rec.name, rec.ip);
	if (!link_listed(rec.name, rec.ip)) {
		traceit("Forgetting link to %s%c %s remembered in %s: %s\n", rec.name, rec.module,
			rec.ip, path.c_str(), "not in the link table");
		// Before the loop, off any packet path: at once.
		forget_link();
		state_files_flush();
		return;
	}
	traceit("Restoring link to %s%c %s remembered in %s\n", rec.name, rec.module, rec.ip,
		path.c_str());
	make_link(rec.name, rec.module, rec.ip, rec.local_module);
}
