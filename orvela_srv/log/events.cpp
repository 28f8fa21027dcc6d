// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/events.h"

#include "base/wallclock.h"
#include "log/json.h"

// Frames an event in the caller's string: event_begin empties it, the caller adds fields, and
// event_send closes it and delivers it if a sink is set.
void (*event_sink)(const std::string &event) = nullptr;

void event_begin(std::string &e, const char *name)
{
	e.clear();
	json_open(e, nullptr, '{');
	json_text(e, "event", name);
	json_time(e, "time", wall_now());
}

void event_send(std::string &e)
{
	json_close(e, '}');
	if (event_sink)
		event_sink(e);
}
