// SPDX-License-Identifier: GPL-3.0-or-later
#include "logstamp.h"

#include <cctype>
#include <cstring>

// Skips exactly n digits; null if they are not there.
static const char *digits(const char *p, int n)
{
	for (int i = 0; i < n; i++)
		if (!isdigit((unsigned char)*p++))
			return nullptr;
	return p;
}

const char *strip_stamp(const char *line)
{
	const char *p = digits(line, 6);
	if (!p || strncmp(p, " at ", 4) != 0)
		return line;
	p += 4;
	// The hour has one or two digits, minute and second two each.
	const char *h = digits(p, 2);
	if (!h || *h != ':')
		h = digits(p, 1);
	if (!h || *h != ':')
		return line;
	const char *m = digits(h + 1, 2);
	if (!m || *m != ':')
		return line;
	const char *s = digits(m + 1, 2);
	if (!s || *s != ':')
		return line;
	return s + 1;
}
