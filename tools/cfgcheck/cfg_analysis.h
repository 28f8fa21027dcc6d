// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration checker's explanation of a file. The verdict, the
// lines the server logs and what the server saw in the file (which lines
// it ignored or refused, which keys are missing or repeated) come from
// the server's reader (config/findings.h); this puts them in words for
// the operator, and adds what only this host can tell and the values
// that are accepted but almost surely mistakes. Every finding carries
// the number of its line in the file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/findings.h"

// Runs fn with the server's log going to a scratch stream and returns
// what it logged, a line an entry, stamps and newlines kept (a last line
// cut short without its newline), zero bytes left out: the log of an
// empty ALLOW value holds one. Without a scratch stream it says so on
// standard error and runs nothing.
std::vector<std::string> captured_log(const std::function<void()> &fn);

struct Finding {
	int line;      // 0 for the file as a whole
	bool warning;  // true: the file stays valid, but this is likely a mistake
	std::string text;
};

// The settings in force after the server's reader went through the whole
// file, taken before the analysis reads single lines again.
struct Settings {
	std::string listen_if, listen_ip;
	int listen_port = 0, gw_port = 0, max_users = 0;
	bool allow = true;
	int talk_limit = 0;		 // TALK_LIMIT, 0 for none
	std::vector<std::string> users;	 // the callsign list, trailing spaces cut
};

// Copies the server's settings as the reader left them.
Settings take_settings();

// Findings for the file at path, ordered: the file as a whole first,
// then by line. found is what the server's reader saw in it.
std::vector<Finding> analyse_config(const char *path, const config_findings &found,
				    const Settings &in_force);
