// SPDX-License-Identifier: GPL-3.0-or-later
#include "log/json.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/wallclock.h"
#include "log/trace.h"

// Appends JSON to the caller's string, where the last character alone tells whether a comma is
// due, so no nesting is tracked. Each value passes through json_key first. A text ends in its
// closing quote, so a brace inside it is not taken for an opening one. Keys are written unescaped
// and must need no escaping.
void json_key(std::string &out, const char *key)
{
	if (!out.empty() && out.back() != '{' && out.back() != '[')
		out += ',';
	if (!key)
		return;
	out += '"';
	out += key;
	out += "\":";
}

void json_open(std::string &out, const char *key, char brace)
{
	json_key(out, key);
	out += brace;
}

void json_close(std::string &out, char brace)
{
	out += brace;
}

void json_text(std::string &out, const char *key, const char *text)
{
	json_key(out, key);
	out += '"';
	for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
		if (*p == '"' || *p == '\\') {
			out += '\\';
			out += char(*p);
		} else if (*p < 0x20 || *p > 0x7e) {
			char esc[8];
			snprintf(esc, sizeof esc, "\\u%04x", *p);
			out += esc;
		} else {
			out += char(*p);
		}
	}
	out += '"';
}

void json_field(std::string &out, const char *key, const char *field, int len)
{
	int n = 0;
	// The length is tested first, so a field that fills all len bytes needs no zero byte.
	while (n < len && field[n] != '\0')
		n++;
	while (n > 0 && field[n - 1] == ' ')
		n--;
	char shown[64];
	if (n > int(sizeof shown) - 1)
		n = int(sizeof shown) - 1;
	for (int i = 0; i < n; i++)
		shown[i] = shown_byte((unsigned char)field[i]);
	shown[n] = '\0';
	json_text(out, key, shown);
}

void json_number(std::string &out, const char *key, int64_t n)
{
	json_key(out, key);
	// The longest value, -9223372036854775808, takes 20 characters and the zero.
	char digits[24];
	snprintf(digits, sizeof digits, "%" PRId64, n);
	out += digits;
}

void json_bool(std::string &out, const char *key, bool b)
{
	json_key(out, key);
	out += b ? "true" : "false";
}

void json_null(std::string &out, const char *key)
{
	json_key(out, key);
	out += "null";
}

void json_time(std::string &out, const char *key, time_t t)
{
	if (t == 0) {
		json_null(out, key);
		return;
	}
	char text[ISO_TIME_SIZE];
	iso_time(t, text);
	json_text(out, key, text);
}

void json_texts(std::string &out, const char *key, const std::vector<std::string> &texts)
{
	json_open(out, key, '[');
	for (const std::string &t : texts)
		json_text(out, nullptr, t.c_str());
	json_close(out, ']');
}
