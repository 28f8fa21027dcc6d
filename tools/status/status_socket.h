// SPDX-License-Identifier: GPL-3.0-or-later
// The status tool's other source: the server's own state, from the
// status reply of its status socket, in the form the views take.
#pragma once

#include <ctime>

#include "metrics.h"
#include "status_log.h"

// A time of this host's clock as the log writes its stamps: local time,
// two-digit year, whole seconds.
LogTime log_time_at(time_t when);

// Sets the server, the stations, the link, the talker and the last heard
// list of st from the object under "status" of a status reply. What the
// reply does not tell (when the repeater was last heard before the last
// 25 streams, the reading statistics) stays as the log gave it. False
// when the object is not a status.
bool status_from_reply(const json &status, StatusState &st);

// The most streams taken from the server's list of those heard, which
// it keeps across a restart.
constexpr size_t SERVER_HEARD_MAX = 100;

// The most callsigns taken from the server's list of those heard (it
// keeps up to 1000): the page lists the most recent.
constexpr size_t SERVER_CALLS_MAX = 100;
