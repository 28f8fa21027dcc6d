// SPDX-License-Identifier: GPL-3.0-or-later
#include "status_socket.h"

LogTime log_time_at(time_t when)
{
	struct tm tmv;
	localtime_r(&when, &tmv);
	LogTime t;
	t.valid = true;
	t.month = tmv.tm_mon + 1;
	t.day = tmv.tm_mday;
	t.year2 = tmv.tm_year % 100;
	t.hour = tmv.tm_hour;
	t.minute = tmv.tm_min;
	t.second = tmv.tm_sec;
	return t;
}

// A time of the reply ("2027-01-02T06:40:00Z") in the log's form; not
// valid when it is null or no such time.
static LogTime time_at(const json &obj, const char *key)
{
	long long s = iso_seconds(string_at(obj, key));
	return s < 0 ? LogTime() : log_time_at((time_t)s);
}

static char module_at(const json &obj, const char *key)
{
	std::string m = string_at(obj, key);
	return m.size() == 1 ? m[0] : 0;
}

static Heard heard_of(const json &h)
{
	Heard e;
	e.remote = string_at(h, "source") == "station";
	e.my = string_at(h, "my");
	e.sfx = string_at(h, "sfx");
	e.ur = string_at(h, "ur");
	e.rpt1 = string_at(h, "rpt1");
	e.rpt2 = string_at(h, "rpt2");
	e.ip = string_at(h, "ip");
	e.station = string_at(h, "call");
	e.start = time_at(h, "start");
	e.end = time_at(h, "end");
	e.open = !e.end.valid;
	e.end_seen = e.end.valid;
	return e;
}

// The last reload while the server says it was refused: when, and its
// reasons, or the error alone when it lists none (a file it could not
// open); none when its last reload applied the file.
static void reload_refused_of(const json &refused, StatusState &st)
{
	st.reload_refused_at = time_at(refused, "at");
	st.reload_reasons.clear();
	const json &reasons = member(refused, "reasons");
	if (reasons.is_array())
		for (const json &r : reasons)
			if (r.is_string() && st.reload_reasons.size() < MAX_REASONS)
				st.reload_reasons.push_back(r.get<std::string>());
	if (st.reload_reasons.empty() && !string_at(refused, "error").empty())
		st.reload_reasons.push_back(string_at(refused, "error"));
}

static void heard_calls_of(const json &calls, StatusState &st)
{
	st.heard_calls.clear();
	if (!calls.is_array())
		return;
	for (const json &c : calls) {
		if (st.heard_calls.size() >= SERVER_CALLS_MAX)
			break;
		HeardCall e;
		e.my = string_at(c, "my");
		e.last = time_at(c, "last");
		e.remote = string_at(c, "source") == "station";
		e.station = string_at(c, "call");
		e.ip = string_at(c, "ip");
		st.heard_calls.push_back(e);
	}
}

bool status_from_reply(const json &status, StatusState &st)
{
	if (!status.is_object() || !status.contains("server") || !status.at("server").is_object())
		return false;
	const json &server = status.at("server");
	st.started = true;
	st.exited = st.stopped = st.resumed = false;
	st.version = string_at(server, "version");
	st.started_at = time_at(server, "started");
	st.reloaded_at = time_at(server, "reloaded");
	reload_refused_of(member(server, "reload_refused"), st);
	st.reloading = false;
	st.owner = st.config_owner = string_at(server, "owner");
	st.max_users = server.contains("max_users") && server.at("max_users").is_number()
			       ? server.at("max_users").get<int>()
			       : 0;

	// The server's table is whole: no rate limit stands between it and
	// this reply.
	st.stations.clear();
	if (status.contains("stations") && status.at("stations").is_array())
		for (const json &s : status.at("stations")) {
			Station e;
			e.call = string_at(s, "call");
			e.ip = string_at(s, "ip");
			e.since = time_at(s, "since");
			st.stations[e.ip] = e;
		}
	st.users = (int)st.stations.size();
	st.list_incomplete = false;
	st.in_state_block = false;

	st.link = Link();
	const json &link = member(status, "link");
	if (link.is_object()) {
		st.link.up = true;
		st.link.answered = true_at(link, "registered");
		st.link.reflector = string_at(link, "reflector");
		st.link.module = module_at(link, "module");
		st.link.local_module = module_at(link, "local_module");
		st.link.ip = string_at(link, "ip");
		st.link.since = time_at(link, "since");
	}

	st.talker_ip.clear();
	st.talker_call.clear();
	st.talker_since = LogTime();
	st.talker_left = -1;
	const json &talker = member(status, "talker");
	if (talker.is_object() && string_at(talker, "source") == "station") {
		st.talker_ip = string_at(talker, "ip");
		st.talker_call = string_at(talker, "call");
		st.talker_since = time_at(talker, "start");
		if (talker.contains("talk_left") && talker.at("talk_left").is_number_integer())
			st.talker_left = talker.at("talk_left").get<int>();
	}

	// The streams the server remembers across its restarts where it
	// tells them, else the ones since its start.
	st.heard.clear();
	const char *list = status.contains("heard_streams") ? "heard_streams" : "last_heard";
	size_t most = status.contains("heard_streams") ? SERVER_HEARD_MAX : MAX_HEARD;
	if (status.contains(list) && status.at(list).is_array())
		for (const json &h : status.at(list)) {
			if (st.heard.size() >= most)
				break;
			st.heard.push_back(heard_of(h));
			const Heard &e = st.heard.back();
			LogTime heard = e.open ? e.start : e.end;
			if (!e.remote && heard.valid &&
			    (!st.last_local.valid ||
			     log_seconds(heard) > log_seconds(st.last_local)))
				st.last_local = heard;
		}
	heard_calls_of(member(status, "heard_calls"), st);
	// A local stream on the air is the talker the page names.
	if (talker.is_object() && string_at(talker, "source") == "local" &&
	    (st.heard.empty() || st.heard.front().remote || !st.heard.front().open)) {
		st.heard.insert(st.heard.begin(), heard_of(talker));
		if (st.heard.size() > most)
			st.heard.pop_back();
	}
	return true;
}
