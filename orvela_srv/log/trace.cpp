// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/trace.h"

#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/types.h>

// A 32-bit time_t would stamp the log in 1901 from January 2038 on, and
// 32-bit file offsets would stop the log from growing at 2 GiB; on a
// 32-bit system the build asks for 64 bits of both (CMakeLists.txt).
static_assert(sizeof(time_t) >= 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

FILE *logfp = nullptr;

// The name the log was created under, for log_reopen.
static std::string log_name;

// The last write left part of a line in the file, without its newline.
static bool line_cut = false;

// A copy of the last message, for last_message: one short copy per line
// written, next to the write itself.
static char last_msg[BFSZ];

// Two digits of n, 0 to 99.
static char *two_digits(char *p, int n)
{
	*p++ = char('0' + n / 10);
	*p++ = char('0' + n % 10);
	return p;
}

// Writes "MMDDYY at H:MM:SS:" for the local time now and returns its
// length, at most 20. Composed digit by digit: through snprintf the
// stamp cost as much as the whole message after it.
static int write_stamp(char *buf)
{
	time_t now = time(nullptr);
	struct tm tm;
	localtime_r(&now, &tm);
	char *p = buf;
	p = two_digits(p, tm.tm_mon + 1);
	p = two_digits(p, tm.tm_mday);
	p = two_digits(p, tm.tm_year % 100);
	memcpy(p, " at ", 4);
	p += 4;
	if (tm.tm_hour >= 10)
		*p++ = char('0' + tm.tm_hour / 10);
	*p++ = char('0' + tm.tm_hour % 10);
	*p++ = ':';
	p = two_digits(p, tm.tm_min);
	*p++ = ':';
	p = two_digits(p, tm.tm_sec);
	*p++ = ':';
	return int(p - buf);
}

void traceit(const char *fmt, ...)
{
	// out[0] is the newline that heals a line cut short; the line
	// itself is composed from out + 1.
	char out[1 + BFSZ];
	out[0] = '\n';
	char *buf = out + 1;
	// The stamp and the message share a limit of 255 bytes with the
	// terminator, so a line holds at most 254 characters.
	int len = write_stamp(buf);

	va_list ap;
	va_start(ap, fmt);
	int msg = vsnprintf(buf + len, BFSZ - 1 - len, fmt, ap);
	va_end(ap);
	if (msg < 0)
		msg = 0;

	// A message that did not fit is cut, but keeps its newline: an event
	// must never run into the next line of the log.
	if (msg > BFSZ - 2 - len) {
		msg = BFSZ - 2 - len;
		buf[BFSZ - 3] = '\n';
	}
	int total = len + msg;

	// Callsigns and header fields come from the network. Nothing in them
	// may split a line, forge one, or reach an operator's terminal as a
	// control sequence; a '%' in them is plain data and stays.
	for (int i = 0; i < total; i++) {
		bool closing_newline = (i == total - 1 && buf[i] == '\n');
		if (!closing_newline)
			buf[i] = shown_byte((unsigned char)buf[i]);
	}
	int kept = msg > 0 && buf[total - 1] == '\n' ? msg - 1 : msg;
	memcpy(last_msg, buf + len, kept);
	last_msg[kept] = '\0';
	if (!logfp)
		return;

	// One write per line. A failed write is not reported (there is no
	// other place to report it), but a write that put only part of the
	// line into the file is remembered, and the next line begins with
	// the newline this one lacks.
	const char *start = line_cut ? out : buf;
	int size = total + (line_cut ? 1 : 0);
	ssize_t n = write(fileno(logfp), start, size);
	if (n > 0)
		line_cut = start[n - 1] != '\n';
}

const char *last_message()
{
	return last_msg;
}

// The log file's own open: create-exclusive and appending.
static FILE *open_log(const char *name)
{
	int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
	if (fd < 0)
		return nullptr;
	FILE *fp = fdopen(fd, "a");
	if (!fp) {
		int err = errno;
		close(fd);
		unlink(name);
		errno = err;
	}
	return fp;
}

FILE *log_create(const char *name)
{
	FILE *fp = open_log(name);
	if (fp)
		log_name = name;
	return fp;
}

void log_attach(FILE *fp)
{
	logfp = fp;
	log_name.clear();
	line_cut = false;
}

// True when the file under the log's name is no longer the one being
// written: it was moved aside, or removed. When that cannot be told
// (the name cannot be looked at for another reason), it is not.
static bool log_moved()
{
	struct stat open_file, named;
	if (fstat(fileno(logfp), &open_file) != 0)
		return false;
	if (stat(log_name.c_str(), &named) != 0)
		return errno == ENOENT;
	return named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino;
}

bool log_reopen()
{
	if (!logfp || log_name.empty() || !log_moved())
		return false;
	FILE *fp = open_log(log_name.c_str());
	if (!fp) {
		traceit("Cannot reopen log %s, errno=%d: writing on in this file\n",
			log_name.c_str(), errno);
		return false;
	}
	traceit("Log reopened: later lines are in a new %s\n", log_name.c_str());
	fclose(logfp);
	logfp = fp;
	line_cut = false;
	traceit("Log reopened: earlier lines are in the file moved aside from %s\n",
		log_name.c_str());
	return true;
}
