// SPDX-License-Identifier: GPL-3.0-or-later
#include "json_fields.h"

// Reads fields of parsed JSON without throwing on a missing key or wrong type: member then returns
// a reference to one shared null, which the typed readers turn into "", 0 or false.
const json &member(const json &obj, const char *key)
{
	static const json none;
	return obj.is_object() && obj.contains(key) ? obj.at(key) : none;
}

std::string string_at(const json &obj, const char *key)
{
	const json &v = member(obj, key);
	return v.is_string() ? v.get<std::string>() : "";
}

long long number_at(const json &obj, const char *key)
{
	const json &v = member(obj, key);
	if (v.is_boolean())
		return v.get<bool>() ? 1 : 0;
	return v.is_number() ? v.get<long long>() : 0;
}

bool true_at(const json &obj, const char *key)
{
	const json &v = member(obj, key);
	return v.is_boolean() && v.get<bool>();
}
