// SPDX-License-Identifier: GPL-3.0-or-later
// The trace log: one time-stamped line per event, appended to the log file.
#pragma once

#include <cstdio>

// The log stream. Null until main has created the log file. It only
// holds the file: traceit hands each line to the kernel in one write of
// its own, so that every line reaches the file at once and a line cut
// short (a full disk) is known. Only traceit and log_reopen use it.
extern FILE *logfp;

// Size of traceit's line buffer; a composed line holds at most BFSZ - 2
// characters, its newline included.
constexpr int BFSZ = 256;

// Appends "MMDDYY at H:MM:SS:" and the formatted message as one line.
// A line that would be longer is cut and still ends with its newline.
// Bytes outside printable ASCII (other than that newline) are written
// as '.', because much of what is logged comes off the network. After a
// line that reached the file only in part, the next line starts with a
// newline of its own, so that no two events ever share a line.
void traceit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A byte as the log shows it: printable ASCII as it is, anything else
// as '.'. The control sockets show the header fields the same way.
inline char shown_byte(unsigned char c)
{
	return (c < 0x20 || c > 0x7e) ? '.' : char(c);
}

// The message of the last line traceit composed, as it went to the file
// but without its stamp and newline; empty before the first line. A
// start that fails repeats it where systemd looks.
const char *last_message();

// Creates the log file under name: create-exclusive, so a file, a
// directory or a symbolic link (even a dangling one) already there is
// refused with errno EEXIST and nothing is created at a link's target;
// opened for appending, so a truncation from outside never leaves a
// hole before the next line. Remembers the name for log_reopen. Null,
// with errno set, on failure.
FILE *log_create(const char *name);

// Writes on in fp, a stream under no name (a test's scratch log), which
// log_reopen leaves alone.
void log_attach(FILE *fp);

// When the file under the log's name is no longer the one being written
// (moved aside or removed, told by device and inode): creates it anew
// under its name, as log_create does, and goes on in the new file. The
// last line of the old file and the first of the new one say so. True
// when a new file was opened. Otherwise nothing is done and nothing
// logged, unless the new file cannot be created: then the server keeps
// writing the old one and logs why there.
bool log_reopen();
