// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration checker's own analysis. The verdict and the lines the
// server logs come from the server's reader; this explains them. It goes
// through the file line by line, split as the reader splits it, hands
// every line that the reader would handle to the reader alone, and says
// which lines are ignored, refused, repeated or missing, and which
// accepted values are almost surely mistakes. Every finding carries the
// number of its line in the file.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs fn with the server's log going to a scratch stream and returns
// what it logged, a line an entry, stamps and newlines kept (a last line
// cut short without its newline), zero bytes left out: the log of an
// empty ALLOW value holds one. Without a scratch stream it says so on
// standard error and runs nothing.
std::vector<std::string> captured_log(const std::function<void()> &fn);

struct Finding {
	int line;		// 0 for the file as a whole
	bool warning;		// true: the file stays valid, but this is likely a mistake
	std::string text;
};

// The settings in force after the server's reader went through the whole
// file, taken before the analysis reads single lines again.
struct Settings {
	std::string listen_if, listen_ip;
	int listen_port = 0, gw_port = 0, max_users = 0;
	bool allow = true;
	std::vector<std::string> users;	// the callsign list, trailing spaces cut
};

// Copies the server's settings as the reader left them.
Settings take_settings();

// Findings for the file at path, ordered: the file as a whole first,
// then by line. valid is the reader's verdict on the whole file.
std::vector<Finding> analyse_config(const char *path, bool valid, const Settings &in_force);
