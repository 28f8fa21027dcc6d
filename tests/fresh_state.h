// SPDX-License-Identifier: GPL-3.0-or-later
// What the unit tests and the fuzz targets share: the loop's clock moved
// by hand, and the server's run-time state put back to that of a fresh
// start before each test or input.
#pragma once

#include <cstdint>

#include "base/rtptime.h"

// The loop's clock, moved by hand, and the wall clock with it (from
// 2027-01-01T00:00:00Z on, plus the virtual seconds). Installing it also
// resets the loop's timers to the virtual start time.
extern RTPTime virtual_now;
void use_virtual_clock(uint32_t sec = 1000, uint32_t usec = 0);
void advance_clock(uint32_t sec, uint32_t usec = 0);

// Not linked, nobody talking, no converted packet and no frame being
// handled, every counter 0, no local stream on the air, no stream heard,
// no block, every log allowance full, no reload run or waiting, the
// virtual clock at its start. The settings and the user table are left
// alone: the tests read or set their own, the fuzz targets keep one
// configuration and reuse a table between inputs.
void reset_run_state();

// Every setting back to its built-in value and both tables empty, then
// everything reset_run_state does, and the user table emptied.
void reset_server_state();
