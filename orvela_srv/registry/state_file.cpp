// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/unit_directory.h"
#include "log/trace.h"

std::string state_directory()
{
	return first_directory("STATE_DIRECTORY");
}

// Every file that has been due once, in the order they first were.
static std::vector<state_file *> files;

static std::string path_of(const state_file *f)
{
	return state_directory() + "/" + f->name;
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

// The two halves of writing a file whole: the text into path.new and
// onto the disk, then the rename over path and the directory. Each is
// false after its line "State file ... not written".
static bool write_temp(const std::string &path, const std::string &text)
{
	std::string temp = path + ".new";
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
	bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
		       fsync(fd) == 0;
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

static void rename_temp(const std::string &path)
{
	std::string temp = path + ".new";
	if (rename(temp.c_str(), path.c_str()) != 0) {
		int err = errno;
		unlink(temp.c_str());
		traceit("State file %s not written, errno=%d\n", path.c_str(), err);
		return;
	}
	sync_directory(state_directory());
}

// No state: the file goes. Where it cannot (a directory made
// read-only), it is emptied instead, and an empty file holds no state:
// what the log shows gone is never made again by the next start.
static void remove_file(const std::string &path)
{
	if (unlink(path.c_str()) == 0) {
		sync_directory(state_directory());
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
		traceit("State file %s not removed, errno=%d; emptied instead\n", path.c_str(),
			err);
	else
		traceit("State file %s not removed, errno=%d\n", path.c_str(), err);
}

void state_file_due(state_file *f)
{
	if (state_directory().empty())
		return;
	f->due = true;
	for (state_file *known : files)
		if (known == f)
			return;
	files.push_back(f);
}

static void forget(state_file *f)
{
	f->due = false;
	f->rename_due = false;
	f->written_once = false;
}

// The next step of bringing the file to its state.
static void write_step(state_file *f)
{
	// The directory cannot go away under a running server; a test may
	// take it, and then nothing is written anywhere.
	if (state_directory().empty()) {
		forget(f);
		return;
	}
	std::string path = path_of(f);
	if (f->rename_due) {
		f->rename_due = false;
		rename_temp(path);
		return;
	}
	f->due = false;
	std::string text;
	if (!f->text(text))
		remove_file(path);
	else if (write_temp(path, text))
		f->rename_due = true;
}

// A rename goes in the iteration after its fsync; a new text once a
// second has passed since the file's last one.
static bool step_ready(const state_file *f, const RTPTime &now)
{
	if (f->rename_due)
		return true;
	if (!f->due)
		return false;
	if (!f->written_once)
		return true;
	RTPTime since = now;
	since -= f->last_write;
	return since.GetSeconds() >= 1;
}

void state_files_tick()
{
	if (files.empty())
		return;
	RTPTime now = RTPTime::CurrentTime();
	for (state_file *f : files) {
		if (!step_ready(f, now))
			continue;
		if (!f->rename_due) {
			f->last_write = now;
			f->written_once = true;
		}
		write_step(f);
		return;
	}
}

void state_files_flush()
{
	for (state_file *f : files)
		while (f->due || f->rename_due)
			write_step(f);
}

void reset_state_files()
{
	for (state_file *f : files)
		forget(f);
	files.clear();
}

int state_file_probe(const state_file *f)
{
	std::string dir = state_directory();
	if (dir.empty())
		return 0;
	std::string path = path_of(f);
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		return EISDIR;
	// A rename over a symbolic link replaces the link, but the
	// temporary file is opened only where it is a file or nothing.
	std::string temp = path + ".new";
	if (lstat(temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
		return S_ISDIR(st.st_mode) ? EISDIR : ELOOP;
	if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
		return errno;
	return 0;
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
