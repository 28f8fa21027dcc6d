// SPDX-License-Identifier: GPL-3.0-or-later
// The phrases the views of the status tool share (status_text.cpp,
// status_json.cpp, status_html.cpp): each fact said once, in the same
// words everywhere.
#pragma once

#include <string>

#include "status_output.h"

// The log's stamps limit what the views can claim about time.
extern const char *const TIME_NOTE;

std::string module_text(char m);
long long duration_seconds(const Heard &h);
std::string duration_text(const Heard &h);
const char *heard_state(const Heard &h);
std::string heard_from(const Heard &h, bool show_ip);
std::string call_heard_where(const HeardCall &c, bool show_ip);
const char *server_state(const StatusState &st);
std::string server_text(const StatusState &st);
std::string reload_text(const StatusState &st, const std::string &sep);
std::string held_back_text(const StatusState &st);
std::string link_text(const Link &l, const std::string &at, bool show_ip);
const Heard *local_on_air(const StatusState &st);
std::string talking_text(const StatusState &st, bool show_ip, const std::string &at);
LogTime talking_since(const StatusState &st);
std::string capacity_text(const StatusState &st);
std::string incomplete_note(const StatusState &st);
std::string reading_text(const StatusState &st);
std::string unread_note(const StatusState &st);
std::string owner_of(const StatusState &st);
std::string health_text(const StatusState &st, const Origin &o);
