// SPDX-License-Identifier: GPL-3.0-or-later
// Events for whoever watches the server: one JSON object a line, as
// things happen (a station joins or leaves, a stream starts or ends,
// the link goes up or down, a reload, a block).
//
// The modules that change the state compose their events here and hand
// them to event_sink, which the control socket sets while somebody
// watches and clears when nobody does. While it is null nothing is
// composed: the one cost is the test of a pointer where the state
// changes, never per frame.
#pragma once

#include <string>

// Takes one event, its text without the newline.
extern void (*event_sink)(const std::string &event);

inline bool watched()
{
	return event_sink != nullptr;
}

// {"event":"name","time":"..." : the fields follow (log/json.h).
void event_begin(std::string &e, const char *name);

// Closes the object and hands it to the sink.
void event_send(std::string &e);
