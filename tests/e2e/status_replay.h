// SPDX-License-Identifier: GPL-3.0-or-later
// What the status tool derives from the real server's log files, read in
// turn as its watcher reads them across a rotation.
#pragma once

#include <string>
#include <vector>

#include "netns_fixture.h"
#include "status_log.h"

inline StatusState derive(const std::vector<std::string> &logs)
{
	StatusState st;
	for (const std::string &log : logs) {
		std::string text = read_file(log);
		status_feed_bytes(st, text.data(), text.size());
	}
	return st;
}
