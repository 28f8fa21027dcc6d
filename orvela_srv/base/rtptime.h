// SPDX-License-Identifier: GPL-3.0-or-later
// Time values of the loop timers: unsigned whole seconds and microseconds.
//
// The clock is the monotonic one, so a step of the wall clock can neither
// fire nor stall a timer. Tests replace time_source to run the loop in
// virtual time.
#pragma once

#include <cstdint>

struct RTPTime {
	uint32_t sec = 0;
	uint32_t usec = 0;

	RTPTime() = default;
	RTPTime(uint32_t s, uint32_t us) : sec(s), usec(us) {}
	// Whole seconds truncated, microseconds the fraction truncated:
	// RTPTime(0.02) is 0 s and 20000 us.
	explicit RTPTime(double seconds);

	static RTPTime CurrentTime();

	uint32_t GetSeconds() const { return sec; }
	uint32_t GetMicroSeconds() const { return usec; }

	// Borrows one second when the microseconds to subtract exceed those
	// present; the seconds wrap as unsigned numbers do.
	RTPTime &operator-=(const RTPTime &t);
	// Strictly greater: seconds decide, microseconds only between equal
	// seconds.
	bool operator>(const RTPTime &t) const;
};

// Where CurrentTime reads the clock; the monotonic clock by default.
extern RTPTime (*time_source)();
RTPTime monotonic_now();
