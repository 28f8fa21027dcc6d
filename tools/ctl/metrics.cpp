// SPDX-License-Identifier: GPL-3.0-or-later
#include "metrics.h"

#include <cstdio>
#include <ctime>

long long iso_seconds(const std::string &text)
{
	struct tm t = {};
	char z = 0;
	if (text.size() != 20 ||
	    sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
		   &t.tm_hour, &t.tm_min, &t.tm_sec, &z) != 7 || z != 'Z')
		return -1;
	t.tm_year -= 1900;
	t.tm_mon -= 1;
	return (long long)timegm(&t);
}

// A number of the reply, or 0 where it is missing or of another type.
static long long number_at(const json &obj, const char *key)
{
	if (!obj.is_object() || !obj.contains(key))
		return 0;
	const json &v = obj.at(key);
	if (v.is_boolean())
		return v.get<bool>() ? 1 : 0;
	return v.is_number() ? v.get<long long>() : 0;
}

static const json &member(const json &obj, const char *key)
{
	static const json none;
	return obj.is_object() && obj.contains(key) ? obj.at(key) : none;
}

// A label value as the text format wants it: backslash, quote and
// newline escaped.
static std::string label_value(const std::string &v)
{
	std::string out;
	for (char ch : v) {
		if (ch == '\\' || ch == '"')
			out += '\\', out += ch;
		else if (ch == '\n')
			out += "\\n";
		else
			out += ch;
	}
	return out;
}

static void head(std::string &out, const char *name, const char *type, const char *help)
{
	out += std::string("# HELP ") + name + " " + help + "\n";
	out += std::string("# TYPE ") + name + " " + type + "\n";
}

static void sample(std::string &out, const char *name, long long value)
{
	out += std::string(name) + " " + std::to_string(value) + "\n";
}

static void one(std::string &out, const char *name, const char *type, const char *help,
		long long value)
{
	head(out, name, type, help);
	sample(out, name, value);
}

// A counter by reason, one sample per reason of the reply's object.
static void by_reason(std::string &out, const char *name, const char *help, const json &reasons)
{
	head(out, name, "counter", help);
	if (!reasons.is_object())
		return;
	for (const auto &[reason, n] : reasons.items())
		out += std::string(name) + "{reason=\"" + label_value(reason) + "\"} " +
		       std::to_string(n.is_number() ? n.get<long long>() : 0) + "\n";
}

std::string metrics_text(const json &status)
{
	const json &server = member(status, "server");
	const json &counters = member(status, "counters");
	const json &stations = member(status, "stations");
	const json &blocks = member(status, "blocks");
	const json &link = member(status, "link");
	std::string out;
	one(out, "orvela_stations", "gauge", "Stations registered now.",
	    stations.is_array() ? (long long)stations.size() : 0);
	one(out, "orvela_max_users", "gauge", "Stations the server admits at most (MAX_USERS).",
	    number_at(server, "max_users"));
	one(out, "orvela_capture_open", "gauge",
	    "Whether the capture on the gateway's interface is open (1) or lost (0).",
	    number_at(server, "capture_open"));
	one(out, "orvela_linked", "gauge", "Whether the server is linked to another reflector.",
	    link.is_object() ? 1 : 0);
	one(out, "orvela_link_registered", "gauge",
	    "Whether the linked reflector has registered with the server.",
	    number_at(link, "registered"));
	one(out, "orvela_talking", "gauge",
	    "Whether someone holds the turn now, the local repeater or a station.",
	    member(status, "talker").is_object() ? 1 : 0);
	one(out, "orvela_blocks", "gauge", "Blocks in force.",
	    blocks.is_array() ? (long long)blocks.size() : 0);
	one(out, "orvela_frames_captured_total", "counter",
	    "Gateway frames taken from the capture since the start.",
	    number_at(counters, "frames_captured"));
	one(out, "orvela_packets_to_stations_total", "counter",
	    "Packets sent to stations since the start.", number_at(counters, "packets_to_stations"));
	one(out, "orvela_packets_to_gateway_total", "counter",
	    "Packets sent to the gateway since the start.", number_at(counters, "packets_to_gateway"));
	head(out, "orvela_streams_total", "counter",
	     "Streams since the start, from the local repeater or from stations.");
	out += "orvela_streams_total{source=\"local\"} " +
	       std::to_string(number_at(counters, "streams_local")) + "\n";
	out += "orvela_streams_total{source=\"remote\"} " +
	       std::to_string(number_at(counters, "streams_remote")) + "\n";
	by_reason(out, "orvela_dropped_total", "Datagrams dropped since the start, by reason.",
		  member(counters, "dropped"));
	by_reason(out, "orvela_refused_total", "Admissions refused since the start, by reason.",
		  member(counters, "refused"));
	one(out, "orvela_log_held_back_total", "counter",
	    "Log lines the rate limit held back since the start.",
	    number_at(counters, "log_held_back"));
	const json &started = member(server, "started");
	long long start = started.is_string() ? iso_seconds(started.get<std::string>()) : -1;
	one(out, "orvela_start_time_seconds", "gauge",
	    "When the server started, in seconds since 1970.", start < 0 ? 0 : start);
	return out;
}
