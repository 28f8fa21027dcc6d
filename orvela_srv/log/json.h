// SPDX-License-Identifier: GPL-3.0-or-later
// The few JSON objects the server writes (control socket replies and
// events), composed into a string.
//
// Every byte the server did not choose itself is escaped, so the text
// is valid JSON whatever a station put into its packets. The writer
// puts the commas itself: a key or an array element after anything but
// an opening brace or bracket gets one first.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// "key": with the comma before it where one is due; a null key only
// puts the comma, for an element of an array.
void json_key(std::string &out, const char *key);

// An object or an array under key (null inside an array): '{' or '['.
void json_open(std::string &out, const char *key, char brace);
void json_close(std::string &out, char brace);

// A text: '"' and '\' escaped, and every byte outside 0x20-0x7E as
// \u00XX.
void json_text(std::string &out, const char *key, const char *text);

// A field off the air or off the network (a callsign, rpt1, ur): at
// most len bytes, up to the first zero byte, trailing spaces trimmed,
// and each byte outside 0x20-0x7E shown as '.', as the log shows it.
void json_field(std::string &out, const char *key, const char *field, int len);

void json_number(std::string &out, const char *key, int64_t n);
void json_bool(std::string &out, const char *key, bool b);
void json_null(std::string &out, const char *key);

// An array of texts under key.
void json_texts(std::string &out, const char *key, const std::vector<std::string> &texts);

// A time as UTC ISO 8601 text; 0 is null, no time.
void json_time(std::string &out, const char *key, time_t t);
