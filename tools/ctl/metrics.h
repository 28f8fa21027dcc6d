// SPDX-License-Identifier: GPL-3.0-or-later
// The server's state as Prometheus metrics, in the text format that
// node_exporter's textfile collector and a scrape both read.
#pragma once

#include <string>

#include "json_fields.h"

// The metrics of the object under "status" of a status reply: gauges
// for the state now, counters since the server's start. Fields the
// reply lacks count as zero; a label value is escaped as the format
// wants. With an instance name every sample carries the label
// instance="NAME", so that the metrics of several servers on one host
// stand side by side; without one (the plain unit's server) no sample
// has it, as before instances existed.
std::string metrics_text(const json &status, const std::string &instance = "");

// Seconds since 1970 of a time as the server writes it,
// "2027-01-02T06:40:00Z"; -1 when it is not such a time.
long long iso_seconds(const std::string &text);
