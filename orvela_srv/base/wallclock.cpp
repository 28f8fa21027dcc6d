// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/wallclock.h"


static time_t system_time()
{
	return time(nullptr);
}

time_t (*wall_source)() = system_time;

time_t wall_now()
{
	return wall_source();
}

void iso_time(time_t t, char out[ISO_TIME_SIZE])
{
	struct tm tm;
	gmtime_r(&t, &tm);
	// strftime cannot overflow here: the year has four digits until 9999.
	if (strftime(out, ISO_TIME_SIZE, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
		out[0] = '\0';
}
