// SPDX-License-Identifier: GPL-3.0-or-later
#include "metrics.h"

#include <cstdio>
#include <ctime>

// Builds the Prometheus text from a parsed status reply in one forward pass. metrics_text looks up
// the reply's sections, then appends metric after metric to the one string held in samples, so the
// order of its calls is the order of the output. Each metric gets its HELP and TYPE lines from
// head before its samples, and add puts the instance label on them. iso_seconds serves the start
// time, which the reply gives as text.
long long iso_seconds(const std::string &text)
{
	struct tm t = {};
	char z = 0;
	// The length is tested because the conversions also take fewer digits: "27-1-2T6:40:00Z" fills
	// all seven fields, but has 15 characters instead of 20.
	if (text.size() != 20 ||
	    sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
		   &t.tm_hour, &t.tm_min, &t.tm_sec, &z) != 7 ||
	    z != 'Z')
		return -1;
	// struct tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0.
	t.tm_year -= 1900;
	t.tm_mon -= 1;
	// timegm reads the fields as UTC, as the Z says; mktime would shift them by the local time
	// zone.
	return (long long)timegm(&t);
}

// A label value as the text format wants it: backslash, quote and
// newline escaped.
static std::string label_value(const std::string &v)
{
	std::string out;
	for (char ch : v) {
		// A raw quote would end the value early and a raw newline would end the sample's line: a"b
		// comes out as a\"b.
		if (ch == '\\' || ch == '"')
			out += '\\', out += ch;
		else if (ch == '\n')
			out += "\\n";
		else
			out += ch;
	}
	return out;
}

// Call it once per metric name, before the samples of that name.
static void head(std::string &out, const char *name, const char *type, const char *help)
{
	out += std::string("# HELP ") + name + " " + help + "\n";
	out += std::string("# TYPE ") + name + " " + type + "\n";
}

// The samples of one server: each carries its instance label, if any,
// before its own labels.
struct samples {
	std::string out;
	std::string instance;  // "": no instance label

	// labels comes ready made, its values already escaped by the caller. Instance a with
	// source="local" gives {instance="a",source="local"}; with neither, the braces are left out as
	// well.
	void add(const char *name, const std::string &labels, long long value)
	{
		std::string all = instance.empty() ? ""
						   : "instance=\"" + label_value(instance) + "\"";
		if (!labels.empty())
			all += (all.empty() ? "" : ",") + labels;
		out += std::string(name) + (all.empty() ? "" : "{" + all + "}") + " " +
		       std::to_string(value) + "\n";
	}
	void one(const char *name, const char *type, const char *help, long long value)
	{
		head(out, name, type, help);
		add(name, "", value);
	}
	// A counter by reason, one sample per reason of the reply's object.
	void by_reason(const char *name, const char *help, const json &reasons)
	{
		// The head is written before the type check, so a reply without the object still declares
		// the metric, with no samples.
		head(out, name, "counter", help);
		if (!reasons.is_object())
			return;
		for (const auto &[reason, n] : reasons.items())
			add(name, "reason=\"" + label_value(reason) + "\"",
			    n.is_number() ? n.get<long long>() : 0);
	}
};

std::string metrics_text(const json &status, const std::string &instance)
{
	// A missing section reads as null, and looking up a field in null gives null or 0 again, so
	// nothing below needs to test for a missing section.
	const json &server = member(status, "server");
	const json &counters = member(status, "counters");
	const json &stations = member(status, "stations");
	const json &blocks = member(status, "blocks");
	const json &link = member(status, "link");
	samples m;
	m.instance = instance;
	// Only an array is counted, since size() of a JSON object would give its number of members.
	m.one("orvela_stations", "gauge", "Stations registered now.",
	      stations.is_array() ? (long long)stations.size() : 0);
	m.one("orvela_max_users", "gauge", "Stations the server admits at most (MAX_USERS).",
	      number_at(server, "max_users"));
	m.one("orvela_capture_open", "gauge",
	      "Whether the capture on the gateway's interface is open (1) or lost (0).",
	      number_at(server, "capture_open"));
	m.one("orvela_linked", "gauge", "Whether the server is linked to another reflector.",
	      link.is_object() ? 1 : 0);
	m.one("orvela_link_registered", "gauge",
	      "Whether the linked reflector has registered with the server.",
	      number_at(link, "registered"));
	m.one("orvela_talking", "gauge",
	      "Whether someone holds the turn now, the local repeater or a station.",
	      member(status, "talker").is_object() ? 1 : 0);
	m.one("orvela_blocks", "gauge", "Blocks in force.",
	      blocks.is_array() ? (long long)blocks.size() : 0);
	m.one("orvela_frames_captured_total", "counter",
	      "Gateway frames taken from the capture since the start.",
	      number_at(counters, "frames_captured"));
	m.one("orvela_packets_to_stations_total", "counter",
	      "Packets sent to stations since the start.",
	      number_at(counters, "packets_to_stations"));
	m.one("orvela_packets_to_gateway_total", "counter",
	      "Packets sent to the gateway since the start.",
	      number_at(counters, "packets_to_gateway"));
	// Two samples share this name, so the head is written by hand; one() would repeat it for the
	// second.
	head(m.out, "orvela_streams_total", "counter",
	     "Streams since the start, from the local repeater or from stations.");
	m.add("orvela_streams_total", "source=\"local\"", number_at(counters, "streams_local"));
	m.add("orvela_streams_total", "source=\"remote\"", number_at(counters, "streams_remote"));
	m.by_reason("orvela_dropped_total", "Datagrams dropped since the start, by reason.",
		    member(counters, "dropped"));
	m.by_reason("orvela_refused_total", "Admissions refused since the start, by reason.",
		    member(counters, "refused"));
	m.one("orvela_log_held_back_total", "counter",
	      "Log lines the rate limit held back since the start.",
	      number_at(counters, "log_held_back"));
	const json &started = member(server, "started");
	// -1 stands for a missing or unreadable time and is printed as 0.
	long long start = started.is_string() ? iso_seconds(started.get<std::string>()) : -1;
	m.one("orvela_start_time_seconds", "gauge",
	      "When the server started, in seconds since 1970.", start < 0 ? 0 : start);
	return m.out;
}
