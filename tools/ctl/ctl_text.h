// SPDX-License-Identifier: GPL-3.0-or-later
// The readable text of the server's replies and events, as orvela_ctl
// prints them without --json.
#pragma once

#include <string>

#include "metrics.h"

// The state under "status" as a summary of a few dozen lines.
std::string status_summary(const json &status);

// One event of a watch as one line: its time, its name, then its other
// fields as name=value in the server's order.
std::string event_line(const json &event);

// The result of a command that succeeded (block, unblock, kick, link,
// unlink, reload, help), one or a few lines.
std::string result_text(const std::string &command, const json &reply);

// The streams and callsigns heard, from the state under "status"; with
// a CALL (any case) the entry of that callsign and its streams alone.
std::string heard_text(const json &status, const std::string &call);

// The configuration the server runs on, from the state under "status":
// the settings by key, which list USERS is and its callsigns, the link
// table and the LINK hosts still being looked up.
std::string config_text(const json &status);

// Text from the server for a terminal: bytes outside printable ASCII
// shown as '.', as the log shows them. The server sends them so
// already; this keeps a terminal safe whatever it sends.
std::string shown(const std::string &s);
