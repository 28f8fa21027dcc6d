// SPDX-License-Identifier: GPL-3.0-or-later
// The fields of the server's JSON replies as the tools read them: a
// field that is missing or of another type reads as nothing, so that a
// reply of an older or newer server never stops a tool.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::ordered_json;

// The member key of obj; null when obj is no object or has no such member.
const json &member(const json &obj, const char *key);

// A string member as it stands; "" when it is missing or no string.
std::string string_at(const json &obj, const char *key);

// A number member, a boolean as 1 or 0; 0 when it is missing or neither.
long long number_at(const json &obj, const char *key);

// Whether the member is the boolean true.
bool true_at(const json &obj, const char *key);
