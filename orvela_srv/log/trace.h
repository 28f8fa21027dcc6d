// The trace log: one time-stamped line per event, appended to the log file.
#pragma once

#include <cstdio>

// The log stream. Null until main has created the log file; then
// line-buffered, so every line reaches the file at its newline.
// Only traceit writes to it.
extern FILE *logfp;

// Size of traceit's line buffer; a composed line holds at most BFSZ - 2
// characters, its newline included.
constexpr int BFSZ = 256;

// Appends "MMDDYY at H:MM:SS:" and the formatted message as one line.
// A line that would be longer is cut and still ends with its newline.
// Bytes outside printable ASCII (other than that newline) are written
// as '.', because much of what is logged comes off the network.
void traceit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
