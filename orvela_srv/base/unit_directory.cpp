// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/unit_directory.h"

#include <cstdlib>

std::string first_directory(const char *variable)
{
	const char *dirs = getenv(variable);
	if (!dirs)
		return "";
	std::string dir = dirs;
	// Without a ':' find gives npos, and substr then takes the whole string.
	return dir.substr(0, dir.find(':'));
}
