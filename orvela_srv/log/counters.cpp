// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/counters.h"

// Defines the counters, zero from the start, and their names, which must keep the order of the
// enums.
server_counters counters = {};

const char *const DROP_NAMES[DROP_REASONS] = {"length", "not_dsvt",   "unregistered",
					      "busy",	"not_talker", "talk_limit"};
const char *const REFUSAL_NAMES[REFUSAL_REASONS] = {
	"full", "reflector_not_linked", "listed_in_users", "not_listed_in_users", "blocked"};
