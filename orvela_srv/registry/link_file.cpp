// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/link_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "net/sockets.h"
#include "registry/link.h"

// A record is far shorter; a longer file is not one.
static const int RECORD_MAX = 64;

std::string first_directory(const char *variable)
{
	const char *dirs = getenv(variable);
	if (!dirs)
		return "";
	std::string dir = dirs;
	return dir.substr(0, dir.find(':'));
}

std::string state_directory()
{
	return first_directory("STATE_DIRECTORY");
}

static std::string link_file_path(const std::string &dir)
{
	return dir + "/" + LINK_FILE_NAME;
}

// So that a rename or a removal survives a power cut as well.
static void sync_directory(const std::string &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

bool write_state_file(const char *name, const char *text, size_t len)
{
	std::string dir = state_directory();
	if (dir.empty())
		return true;
	std::string path = dir + "/" + name;
	std::string temp = path + ".new";
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
	bool written = fd >= 0 && write(fd, text, len) == ssize_t(len) && fsync(fd) == 0;
	int err = errno;
	if (fd >= 0 && close(fd) != 0 && written) {
		written = false;
		err = errno;
	}
	if (written && rename(temp.c_str(), path.c_str()) != 0) {
		written = false;
		err = errno;
	}
	if (!written) {
		unlink(temp.c_str());
		traceit("State file %s not written, errno=%d\n", path.c_str(), err);
		return false;
	}
	sync_directory(dir);
	return true;
}

void remember_link()
{
	char record[RECORD_MAX];
	int len = snprintf(record, sizeof record, "%s %c %s %c\n", to_call, to_mod, to_ip, from_mod);
	write_state_file(LINK_FILE_NAME, record, size_t(len));
}

void forget_link()
{
	std::string dir = state_directory();
	if (dir.empty())
		return;
	std::string path = link_file_path(dir);
	if (unlink(path.c_str()) != 0) {
		if (errno != ENOENT)
			traceit("State file %s not removed, errno=%d\n", path.c_str(), errno);
		return;
	}
	sync_directory(dir);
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
	if (strlen(module) != 1 || !is_module(module[0]) || strlen(local) != 1 || !is_module(local[0]))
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

int read_state_file(const std::string &path, char *buf, int room, bool *missing)
{
	*missing = false;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0) {
		*missing = errno == ENOENT;
		return -1;
	}
	struct stat st;
	int len = 0;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		len = -1;
	} else {
		while (len < room) {
			ssize_t n = read(fd, buf + len, room - len);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0) {
				len = -1;
				break;
			}
			if (n == 0)
				break;
			len += int(n);
		}
	}
	close(fd);
	return len;
}

void restore_link()
{
	std::string dir = state_directory();
	if (dir.empty())
		return;
	std::string path = link_file_path(dir);
	char buf[RECORD_MAX + 1];
	bool missing;
	int len = read_state_file(path, buf, sizeof buf, &missing);
	if (missing)
		return;
	link_record rec;
	const char *why = len < 0 ? "unreadable" : parse_record(buf, len, &rec);
	if (why) {
		traceit("State file %s ignored: %s\n", path.c_str(), why);
		return;
	}
	if (!link_listed(rec.name, rec.ip)) {
		traceit("Forgetting link to %s%c %s remembered in %s: %s\n", rec.name, rec.module, rec.ip,
			path.c_str(), "not in the link table");
		forget_link();
		return;
	}
	traceit("Restoring link to %s%c %s remembered in %s\n", rec.name, rec.module, rec.ip,
		path.c_str());
	make_link(rec.name, rec.module, rec.ip, rec.local_module);
}
