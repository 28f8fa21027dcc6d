// SPDX-License-Identifier: GPL-3.0-or-later
// The wall clock: the times the server reports and keeps on disk (when
// a station registered, when a block ends). The loop's timers run on
// the monotonic clock (rtptime.h); these are the calendar times a
// person reads, and they survive a restart.
//
// Tests replace wall_source to move the calendar by hand.
#pragma once

#include <ctime>

extern time_t (*wall_source)();
time_t wall_now();

// "2027-01-02T06:40:00Z": UTC, ISO 8601 with seconds.
constexpr int ISO_TIME_SIZE = 21;
void iso_time(time_t t, char out[ISO_TIME_SIZE]);
