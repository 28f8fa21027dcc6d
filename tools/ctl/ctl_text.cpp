// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl_text.h"

#include <cctype>
#include <cstdio>

// Turns the server's parsed JSON into text for a terminal, keeping no state between calls. The
// public functions pick objects out with member, which yields null for what is missing, and
// text_at turns a field into text, so an absent part becomes a placeholder and not an error. Text
// taken from the JSON goes through shown, which puts '.' for each byte outside 0x20 to 0x7e,
// newlines included, so that a value cannot break a line. The phrase helpers are shared between
// the status, heard, block and configuration texts, and pad lines up their tables.
std::string shown(const std::string &s)
{
	std::string out = s;
	for (char &ch : out)
		if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e)
			ch = '.';
	return out;
}

// A member of an object as text: a string as it stands (shown), a
// number or boolean as JSON writes it, null or missing as dflt.
static std::string text_at(const json &obj, const char *key, const char *dflt = "-")
{
	const json &v = member(obj, key);
	// Only null or a missing key gives dflt; a member that holds an empty string comes back empty,
	// so callers testing for "" must pass "" as dflt to catch both.
	if (v.is_null())
		return dflt;
	return v.is_string() ? shown(v.get<std::string>()) : shown(v.dump());
}

// text padded with spaces to width, never cut.
static std::string pad(const std::string &text, size_t width)
{
	// The size test also keeps the unsigned subtraction from wrapping. With width 8, a text of 6
	// gets two spaces, while one of 8 or more gets a single space and pushes the later columns
	// right.
	return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// "DL1ABC/ABCD to CQCQCQ via DB0ABC B/DB0ABC G": the header fields of a
// stream in one phrase. Blank repeater fields are left out, and with
// both blank the "via" goes too.
static std::string header_phrase(const json &h)
{
	std::string my = text_at(h, "my", "");
	std::string sfx = text_at(h, "sfx", "");
	std::string rpt1 = text_at(h, "rpt1", ""), rpt2 = text_at(h, "rpt2", "");
	// With one of the two blank, joining them gives just the other, without a stray slash: "" and
	// "DB0ABC G" make "DB0ABC G".
	std::string via = rpt1.empty() || rpt2.empty() ? rpt1 + rpt2 : rpt1 + "/" + rpt2;
	return (sfx.empty() ? my : my + "/" + sfx) + " to " + text_at(h, "ur", "") +
	       (via.empty() ? "" : " via " + via);
}

// ALLOW=Y lets everybody in but the callsigns of USERS; ALLOW=N only
// them: say which list USERS is, not whether "ALLOW" is on. allow is
// the setting as the status gives it, a boolean.
static std::string users_list_phrase(const json &allow)
{
	// A missing setting arrives here as null; get<bool> would throw on it, so the type is checked
	// first.
	if (!allow.is_boolean())
		return "USERS is a list of unknown kind";
	return allow.get<bool>() ? "USERS is a block list (ALLOW=Y)"
				 : "USERS is an allow list (ALLOW=N)";
}

// ", by root at 2027-01-02T06:40:00Z: keys up on the hour": who made a
// block, when and why, each part left out where the block has none (one
// of an older server's file).
static std::string made_by_phrase(const json &b)
{
	std::string by = text_at(b, "by", ""), at = text_at(b, "at", "");
	std::string reason = text_at(b, "reason", "");
	std::string out = by.empty() ? "" : ", by " + by;
	// The wording depends on by: "by root at ..." with it, ", set at ..." without. A block with a
	// reason alone gives ": reason".
	if (!at.empty())
		out += (by.empty() ? ", set " : " ") + std::string("at ") + at;
	return reason.empty() ? out : out + ": " + reason;
}

// "the local repeater" or "station DL1ABC at 198.18.0.2".
static std::string source_phrase(const json &s)
{
	// A missing source reads as "-", so anything but "local" is described as a station.
	if (text_at(s, "source") == "local")
		return "the local repeater";
	return "station " + text_at(s, "call") + " at " + text_at(s, "ip");
}

// ", 150 s left" of a turn under the server's TALK_LIMIT; nothing
// without a limit.
static std::string talk_left_phrase(const json &talker)
{
	// The test is on the type, not the value, so a turn with 0 seconds left still says so.
	const json &left = member(talker, "talk_left");
	return left.is_number() ? ", " + shown(left.dump()) + " s left" : "";
}

// Joins an object of counters as "name count, name count"; null, another type or an empty object
// gives "none".
static std::string counts_by_reason(const json &reasons)
{
	if (!reasons.is_object() || reasons.empty())
		return "none";
	std::string out;
	for (const auto &[reason, n] : reasons.items())
		out += (out.empty() ? "" : ", ") + shown(reason) + " " + shown(n.dump());
	return out;
}

// Builds the text section by section, each with its own fallback, so a status lacking a part still
// gives a whole summary.
std::string status_summary(const json &status)
{
	const json &server = member(status, "server");
	const json &stations = member(status, "stations");
	std::string out;
	out += "orvela_srv " + text_at(server, "version") + " as " + text_at(server, "owner") +
	       ", started " + text_at(server, "started") + ", last reload " +
	       text_at(server, "reloaded", "none") + "\n";
	out += "Configuration " + text_at(server, "config") + ": MAX_USERS " +
	       text_at(server, "max_users") + ", " + users_list_phrase(member(server, "allow")) +
	       "\n";
	// true_at holds only for a JSON true, so a missing capture_open is reported as LOST too.
	out += "Listening on " + text_at(server, "listen_ip") + " port " +
	       text_at(server, "listen_port") + "; capture on " + text_at(server, "capture_if") +
	       (true_at(server, "capture_open") ? " open" : " LOST") + "\n";

	size_t n = stations.is_array() ? stations.size() : 0;
	out += "\nStations: " + std::to_string(n) + " of " + text_at(server, "max_users") + "\n";
	if (n > 0) {
		// These widths must match those of the rows below. 21 is a time such as
		// 2027-01-02T06:40:00Z (20 characters) and a space, 40 a fully written IPv6 address (39)
		// and a space. The last column needs no padding.
		out += "  " + pad("CALL", 8) + pad("IP", 40) + pad("PORT", 6) + pad("SINCE", 21) +
		       pad("LAST KEEPALIVE", 21) + "COUNTDOWN\n";
		for (const json &s : stations)
			out += "  " + pad(text_at(s, "call"), 8) + pad(text_at(s, "ip"), 40) +
			       pad(text_at(s, "port"), 6) + pad(text_at(s, "since"), 21) +
			       pad(text_at(s, "last_keepalive"), 21) + text_at(s, "countdown") +
			       "\n";
	}

	const json &talker = member(status, "talker");
	if (talker.is_object())
		out += "Talking: " + source_phrase(talker) + ", " + header_phrase(talker) +
		       ", since " + text_at(talker, "start") + ", " + text_at(talker, "frames") +
		       " frames" + talk_left_phrase(talker) + "\n";
	else
		out += "Talking: nobody\n";

	const json &link = member(status, "link");
	if (link.is_object())
		out += "Link: " + text_at(link, "reflector") + " module " +
		       text_at(link, "module") + " from local module " +
		       text_at(link, "local_module") + " at " + text_at(link, "ip") + " since " +
		       text_at(link, "since") +
		       (true_at(link, "registered") ? ", registered" : ", not registered yet") +
		       "\n";
	else
		out += "Link: none\n";

	const json &blocks = member(status, "blocks");
	if (blocks.is_array() && !blocks.empty()) {
		out += "Blocks:\n";
		// A block without an end time reads "until unblocked".
		for (const json &b : blocks)
			out += "  " + pad(text_at(b, "who"), 44) + "until " +
			       text_at(b, "until", "unblocked") + made_by_phrase(b) + "\n";
	} else {
		out += "Blocks: none\n";
	}

	const json &heard = member(status, "last_heard");
	if (heard.is_array() && !heard.empty()) {
		out += "\nLast heard, newest first:\n";
		out += "  " + pad("START", 21) + pad("END", 21) + pad("FRAMES", 7) + "FROM\n";
		// A null or missing end marks a stream as still "on the air".
		for (const json &h : heard)
			out += "  " + pad(text_at(h, "start"), 21) +
			       pad(text_at(h, "end", "on the air"), 21) +
			       pad(text_at(h, "frames"), 7) + source_phrase(h) + ": " +
			       header_phrase(h) + "\n";
	} else {
		out += "\nLast heard: nothing yet\n";
	}

	// Without counters, member gives null here and again for the nested lookups, so the counts
	// read 0 and the reasons "none".
	const json &c = member(status, "counters");
	out += "\nSince the start: " + text_at(c, "frames_captured", "0") + " frames captured, " +
	       text_at(c, "packets_to_stations", "0") + " packets to stations, " +
	       text_at(c, "packets_to_gateway", "0") + " to the gateway\n";
	out += "  streams: " + text_at(c, "streams_local", "0") + " local, " +
	       text_at(c, "streams_remote", "0") + " from stations\n";
	out += "  dropped: " + counts_by_reason(member(c, "dropped")) + "\n";
	out += "  refused: " + counts_by_reason(member(c, "refused")) + "\n";
	out += "  log lines held back: " + text_at(c, "log_held_back", "0") + "\n";
	return out;
}

std::string event_line(const json &event)
{
	std::string out = text_at(event, "time") + " " + text_at(event, "event");
	// An event that is no object has no named fields to list, so its line is just "- -".
	if (event.is_object())
		for (const auto &[key, v] : event.items()) {
			// Both already lead the line.
			if (key == "time" || key == "event")
				continue;
			// Strings are written without quotes, so a value holding spaces cannot be told apart
			// from the fields after it.
			out.append(" ")
				.append(shown(key))
				.append("=")
				.append(v.is_string() ? shown(v.get<std::string>())
						      : shown(v.dump()));
		}
	return out + "\n";
}

// A block or unblock that the server's file could not keep: said on a
// line of its own, so nobody takes it for one that survives a restart.
static std::string not_saved_text(const json &reply)
{
	std::string why = text_at(reply, "not_saved", "");
	return why.empty() ? "" : "Not saved: " + why + "\n";
}

// The wording is chosen by the command sent, not by what the reply holds, so the caller must have
// ruled out a refusal first. A command without a branch here gives "Done".
std::string result_text(const std::string &command, const json &reply)
{
	if (command == "block") {
		const json &b = member(reply, "block");
		std::string n = text_at(reply, "removed", "0");
		return "Blocked " + text_at(b, "who") + " until " +
		       text_at(b, "until", "unblocked") + made_by_phrase(b) +
		       "; stations removed: " + n + "\n" + not_saved_text(reply);
	}
	if (command == "unblock")
		return "Unblocked " + text_at(reply, "unblock") + "\n" + not_saved_text(reply);
	if (command == "kick")
		return "Stations removed: " + text_at(reply, "kicked", "0") + "\n";
	if (command == "link") {
		const json &l = member(reply, "link");
		return "Linking to " + text_at(l, "reflector") + " module " + text_at(l, "module") +
		       " from local module " + text_at(l, "local_module") + " at " +
		       text_at(l, "ip") + "\n";
	}
	if (command == "unlink")
		return "Unlinked\n";
	if (command == "reload")
		return "Configuration reloaded and applied\n";
	if (command == "help") {
		std::string out;
		const json &lines = member(reply, "help");
		// A reply without a help array gives an empty text, not an error.
		if (lines.is_array())
			for (const json &l : lines)
				out += (l.is_string() ? shown(l.get<std::string>())
						      : shown(l.dump())) +
				       "\n";
		return out;
	}
	return "Done\n";
}

// A setting as the file writes it: a flag Y or N, and an empty text
// (LINK_SOURCE unset, say) said so.
static std::string setting_text(const json &v)
{
	// Booleans are taken before the dump at the end, which would write true or false instead of
	// the file's Y or N.
	if (v.is_boolean())
		return v.get<bool>() ? "Y" : "N";
	if (v.is_string())
		return v.get<std::string>().empty() ? "(not set)" : shown(v.get<std::string>());
	return shown(v.dump());
}

std::string config_text(const json &status)
{
	const json &server = member(status, "server");
	// Not the "config" inside server, which is printed as the place the settings were read from;
	// this one holds the settings, users and links.
	const json &config = member(status, "config");
	const json &settings = member(config, "settings");
	std::string out = "Running configuration, read from " + text_at(server, "config") +
			  " (last reload " + text_at(server, "reloaded", "none") + "):\n";
	if (settings.is_object())
		for (const auto &[key, v] : settings.items())
			out += "  " + pad(shown(key), 13) + setting_text(v) + "\n";

	const json &calls = member(member(config, "users"), "calls");
	std::string listed;
	// The conditional makes a json by value, which the range for keeps alive until the loop ends.
	// The empty array stands in for a list that is missing or of another type.
	for (const json &c : calls.is_array() ? calls : json::array())
		listed.append(" ").append(c.is_string() ? shown(c.get<std::string>())
							: shown(c.dump()));
	out += users_list_phrase(member(settings, "ALLOW")) + ":" +
	       (listed.empty() ? " no callsigns" : listed) + "\n";

	const json &links = member(config, "links");
	const json &looking = member(config, "looking_up");
	// Hosts still being looked up count as entries, so the table is called empty only when both
	// lists are.
	bool none = (!links.is_array() || links.empty()) &&
		    (!looking.is_array() || looking.empty());
	out += none ? "Link table: empty\n" : "Link table:\n";
	for (const json &l : links.is_array() ? links : json::array())
		out += "  " + pad(text_at(l, "name"), 8) + text_at(l, "ip") + "\n";
	for (const json &l : looking.is_array() ? looking : json::array())
		out += "  " + pad(text_at(l, "name"), 8) + text_at(l, "host") +
		       ": not resolved yet, still being looked up\n";
	return out;
}

// "on the local repeater" or "through station DB0XYZ at 198.18.0.2".
static std::string where_phrase(const json &h)
{
	if (text_at(h, "source") == "local")
		return "on the local repeater";
	return "through station " + text_at(h, "call") + " at " + text_at(h, "ip");
}

static std::string upper(std::string s)
{
	// The cast matters: toupper is undefined for a negative char other than EOF.
	for (char &ch : s)
		ch = char(toupper((unsigned char)ch));
	return s;
}

// Rows of the streams, those of call alone unless it is empty. Only my is upper-cased here, so
// call must come in upper case already. No match gives an empty text without the heading, which
// heard_text relies on to say "none".
static std::string heard_streams_text(const json &streams, const std::string &call)
{
	std::string out;
	for (const json &h : streams)
		if (call.empty() || upper(text_at(h, "my", "")) == call)
			out += "  " + pad(text_at(h, "start"), 21) +
			       pad(text_at(h, "end", "on the air"), 21) +
			       pad(text_at(h, "frames"), 7) + source_phrase(h) + ": " +
			       header_phrase(h) + "\n";
	return out.empty() ? out
			   : "  " + pad("START", 21) + pad("END", 21) + pad("FRAMES", 7) +
				     "FROM\n" + out;
}

std::string heard_text(const json &status, const std::string &call)
{
	const json &streams = member(status, "heard_streams");
	const json &calls = member(status, "heard_calls");
	std::string want = upper(call);
	if (!want.empty()) {
		// heard_calls decides whether a callsign was heard: one found only in heard_streams still
		// gives "not heard". The first match ends the search.
		for (const json &c : calls.is_array() ? calls : json::array())
			if (upper(text_at(c, "my", "")) == want)
				return text_at(c, "my") + " last heard " + text_at(c, "last") +
				       " " + where_phrase(c) + "\n" +
				       heard_streams_text(
					       streams.is_array() ? streams : json::array(), want);
		// Echoes the callsign as it was typed, not upper-cased, but through shown since it is not
		// from the server's checked fields.
		return shown(call) + " not heard\n";
	}
	std::string out;
	// An empty call selects the streams of all callsigns.
	std::string listed = heard_streams_text(streams.is_array() ? streams : json::array(), "");
	out += listed.empty() ? "Streams heard: none\n" : "Streams heard, newest first:\n" + listed;
	if (!calls.is_array() || calls.empty())
		return out + "Callsigns heard: none\n";
	out += "Callsigns heard, the most recent first:\n";
	out += "  " + pad("CALL", 9) + pad("LAST", 21) + "WHERE\n";
	for (const json &c : calls)
		out += "  " + pad(text_at(c, "my"), 9) + pad(text_at(c, "last"), 21) +
		       where_phrase(c) + "\n";
	return out;
}
