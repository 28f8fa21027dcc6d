#include "log/trace.h"

#include <cstdarg>
#include <ctime>
#include <sys/types.h>

// A 32-bit time_t would stamp the log in 1901 from January 2038 on, and
// 32-bit file offsets would stop the log from growing at 2 GiB; on a
// 32-bit system the build asks for 64 bits of both (CMakeLists.txt).
static_assert(sizeof(time_t) >= 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

FILE *logfp = nullptr;

void traceit(const char *fmt, ...)
{
	char buf[BFSZ];
	time_t now = time(nullptr);
	struct tm tm;
	localtime_r(&now, &tm);

	// The stamp and the message share a limit of 255 bytes with the
	// terminator, so a line holds at most 254 characters.
	int len = snprintf(buf, BFSZ - 1, "%02d%02d%02d at %d:%02d:%02d:",
			   tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
			   tm.tm_hour, tm.tm_min, tm.tm_sec);
	if (len < 0)
		return;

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
		unsigned char c = buf[i];
		bool closing_newline = (i == total - 1 && c == '\n');
		if ((c < 0x20 || c > 0x7e) && !closing_newline)
			buf[i] = '.';
	}
	if (logfp)
		fwrite(buf, 1, total, logfp);
}
