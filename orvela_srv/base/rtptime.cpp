// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/rtptime.h"

#include <ctime>

RTPTime monotonic_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return RTPTime(uint32_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000));
}

RTPTime (*time_source)() = monotonic_now;

RTPTime RTPTime::CurrentTime()
{
	return time_source();
}

RTPTime::RTPTime(double seconds)
{
	sec = uint32_t(seconds);
	// Needs sec already set: 2.5 leaves 0.5, which becomes 500000 us.
	usec = uint32_t((seconds - double(sec)) * 1000000.0);
}

RTPTime &RTPTime::operator-=(const RTPTime &t)
{
	if (t.usec > usec) {
		// 5 s 200000 us minus 3 s 700000 us: the borrow makes 4 s 1200000 us, leaving 1 s 500000
		// us.
		sec -= 1;
		usec += 1000000;
	}
	usec -= t.usec;
	sec -= t.sec;
	return *this;
}

bool RTPTime::operator>(const RTPTime &t) const
{
	if (sec != t.sec)
		return sec > t.sec;
	return usec > t.usec;
}
