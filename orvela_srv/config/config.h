// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration layer as a whole: the file, the settings it fills
// and the two tables, each in a file of its own.
//
//   settings.h       the record of one read, and the one the server runs on
//   keys.h           the key table: names, value forms, built-in values
//   reader.h         the one pass over the file
//   findings.h       what the pass saw: ignored and refused lines, keys
//                    missing or repeated; the reasons of a refused file
//   link_table.h     the link table
//   callsign_list.h  the callsign list
//   hosts.h          the addresses of the hosts a file names
//   resolver.h       host names looked up without holding the loop
#pragma once

#include "config/callsign_list.h"
#include "config/findings.h"
#include "config/hosts.h"
#include "config/keys.h"
#include "config/link_table.h"
#include "config/reader.h"
#include "config/settings.h"
