// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/callsign_list.h"

#include <cstring>

#include "log/trace.h"

char call_test[7];

int compare_call(const void *pa, const void *pb)
{
	return strcmp((const char *)pa, (const char *)pb);
}

void print_users(const void *nodep, VISIT which, int)
{
	// twalk visits an inner node three times; postorder, the middle visit, prints each call once,
	// in sorted order.
	if (which == postorder || which == leaf)
		traceit("--->[%s]\n", *(char *const *)nodep);
}
