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
#include "base/rtptime.h"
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

// The file follows the link state, but not at once: a link or unlink
// only marks it due, and link_file_tick writes the newest state at most
// once a second. A card whose fsync takes tens of milliseconds then
// costs the loop that once a second however often the link is made and
// dropped, where a write per command held every stream behind it. The
// cost: a process that dies within the second after a change leaves the
// state before it in the file.
static bool file_due = false;		// the state changed since the last write
static bool rename_due = false;		// the record is on disk under its temporary name
static bool written_once = false;
static RTPTime last_write;

// The two halves of writing a file whole: the text into path.new and
// onto the disk, then the rename over path and the directory. Each is
// false after its line "State file ... not written".
static bool write_temp(const std::string &path, const char *text, size_t len)
{
	std::string temp = path + ".new";
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
	bool written = fd >= 0 && write(fd, text, len) == ssize_t(len) && fsync(fd) == 0;
	int err = errno;
	if (fd >= 0 && close(fd) != 0 && written) {
		written = false;
		err = errno;
	}
	if (!written) {
		unlink(temp.c_str());
		traceit("State file %s not written, errno=%d\n", path.c_str(), err);
	}
	return written;
}

static bool rename_temp(const std::string &dir, const std::string &path)
{
	std::string temp = path + ".new";
	if (rename(temp.c_str(), path.c_str()) != 0) {
		int err = errno;
		unlink(temp.c_str());
		traceit("State file %s not written, errno=%d\n", path.c_str(), err);
		return false;
	}
	sync_directory(dir);
	return true;
}

bool write_state_file(const char *name, const char *text, size_t len)
{
	std::string dir = state_directory();
	if (dir.empty())
		return true;
	std::string path = dir + "/" + name;
	return write_temp(path, text, len) && rename_temp(dir, path);
}

// The link record's two halves in two iterations of the loop, so that no
// iteration waits for more than one fsync.
static void start_record()
{
	char record[RECORD_MAX];
	int len = snprintf(record, sizeof record, "%s %c %s %c\n", to_call, to_mod, to_ip, from_mod);
	if (write_temp(link_file_path(state_directory()), record, size_t(len)))
		rename_due = true;
}

static void finish_record()
{
	rename_due = false;
	std::string dir = state_directory();
	rename_temp(dir, link_file_path(dir));
}

// No link: the file goes. Where it cannot (a directory made read-only),
// it is emptied instead, and an empty file holds no link: a link the log
// shows dropped is never made again by the next start.
static void clear_record()
{
	std::string dir = state_directory();
	std::string path = link_file_path(dir);
	if (unlink(path.c_str()) == 0) {
		sync_directory(dir);
		return;
	}
	if (errno == ENOENT)
		return;
	int err = errno;
	int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
	bool emptied = fd >= 0 && fsync(fd) == 0;
	if (fd >= 0)
		close(fd);
	if (emptied)
		traceit("State file %s not removed, errno=%d; emptied instead\n", path.c_str(), err);
	else
		traceit("State file %s not removed, errno=%d\n", path.c_str(), err);
}

static void mark_due()
{
	if (!state_directory().empty())
		file_due = true;
}

void remember_link()
{
	mark_due();
}

void forget_link()
{
	mark_due();
}

// The next step of bringing the file to the link state.
static void write_step()
{
	// The directory cannot go away under a running server; a test may
	// take it, and then nothing is written anywhere.
	if (state_directory().empty()) {
		reset_link_file();
		return;
	}
	if (rename_due) {
		finish_record();
		return;
	}
	file_due = false;
	if (to_ip[0] != '\0')
		start_record();
	else
		clear_record();
}

void reset_link_file()
{
	file_due = false;
	rename_due = false;
	written_once = false;
}

void link_file_tick()
{
	if (!file_due && !rename_due)
		return;
	RTPTime now = RTPTime::CurrentTime();
	if (!rename_due && written_once) {
		RTPTime since = now;
		since -= last_write;
		if (since.GetSeconds() < 1)
			return;
	}
	if (!rename_due) {
		last_write = now;
		written_once = true;
	}
	write_step();
}

void link_file_flush()
{
	while (file_due || rename_due)
		write_step();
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
		traceit("Forgetting link to %s%c %s remembered in %s: %s\n", rec.name, rec.module, rec.ip,
			path.c_str(), "not in the link table");
		// Before the loop, off any packet path: at once.
		forget_link();
		link_file_flush();
		return;
	}
	traceit("Restoring link to %s%c %s remembered in %s\n", rec.name, rec.module, rec.ip,
		path.c_str());
	make_link(rec.name, rec.module, rec.ip, rec.local_module);
}
