// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration reader: one pass over the file, top to bottom, that
// fills a configuration, logs every setting and refusal as it goes and
// notes what it saw (config/findings.h).
#pragma once

#include "config/findings.h"
#include "config/settings.h"

// Reads the file into *into, which must hold what reset_config left.
// Returns 0 when it was read and yields exactly eleven counted settings,
// 1 otherwise; logs every setting and refusal as it goes, and with found
// notes in it what it ignored, refused, missed or saw twice. The link
// table is judged against serving_ip, the LISTEN_IP of the socket that
// will carry the links: the file's own at start (null), the running one
// at a reload, whose socket stays as it was.
//
// Host names are resolved by config/resolver.h. Before the loop
// (the_resolver.may_wait) the reader asks for every name of the file itself
// and waits, at most RESOLVE_TIMEOUT_MS for all of them together. While
// the loop runs it waits for none: whoever reads then asks first
// (ask_config_names) and reads once the resolver is no longer busy.
int read_config(const char *cfgFile, configuration *into = &running_config,
		const char *serving_ip = nullptr, config_findings *found = nullptr);

// Asks the resolver for every host name of the file (GW_IP and LINK);
// true when any of them is still out, false when all are answered (a
// hosts file answers at once) or there are none.
bool ask_config_names(const char *cfgFile);

// read_config reads the file in pieces with a buffer of CONFIG_PIECE
// characters, so a line longer than CONFIG_PIECE - 1 is several pieces,
// each handled as a line of its own and noted under the number of its
// line and the character it begins at.
constexpr int CONFIG_PIECE = 1020;
