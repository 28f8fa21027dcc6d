// SPDX-License-Identifier: GPL-3.0-or-later
// The time stamp at the start of every line of the server's log.
#pragma once

// The text after the stamp "MMDDYY at H:MM:SS:" at the start of line,
// or line itself when it does not begin with such a stamp.
const char *strip_stamp(const char *line);
