// SPDX-License-Identifier: GPL-3.0-or-later
// The callsign list: callsign fields of 6 characters padded with spaces
// and a zero, kept in a search tree. It blocks or allows, as ALLOW says.
#pragma once

#include <search.h>

extern char call_test[7];  // scratch search key of the callsign list

int compare_call(const void *pa, const void *pb);
void print_users(const void *nodep, VISIT which, int depth);
