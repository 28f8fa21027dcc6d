// SPDX-License-Identifier: GPL-3.0-or-later
// What the reader saw in a file, besides the settings: which lines it
// ignored and why, which values and entries it refused, which keys are
// missing or given more than once. The reader fills it in its one pass
// over the file (config/reader.h); the server writes the reasons of a
// refused file from it, and the configuration checker explains the file
// with it.
#pragma once

#include <map>
#include <string>
#include <vector>

enum finding_kind {
	IGNORED_HASH,	      // a setting on a line that holds a '#'
	IGNORED_NO_EQUALS,    // a line without '='
	IGNORED_KEY_SPACES,   // a known key with spaces before or after it
	IGNORED_KEY_CASE,     // a known key written in another case
	IGNORED_UNKNOWN_KEY,  // no key of that name
	VALUE_REFUSED,	      // a key's value refused: the line does not count
	VALUE_CUT,	      // a text longer than its setting, cut to fit
	NUMBER_READ,	      // a number that atoi reads as another one
	LINK_EMPTY,	      // a LINK line without a host
	LINK_EXTRA,	      // text after the reflector's name, ignored
	ENTRY_REFUSED,	      // a LINK or USERS entry refused; the line counts
	ENTRY_DUPLICATE,      // a LINK address or a callsign given before
	KEY_MISSING,	      // a key without an accepted line
	KEY_REPEATED,	      // a single-value key accepted more than once
};

struct config_finding {
	int line;    // 0 for the file as a whole
	int column;  // 1, or where the rest of a long line begins
	finding_kind kind;
	bool error;	     // one of the reasons why the file is refused
	std::string key;     // the key, as the line writes it
	std::string value;   // the value, as the line gives it
	std::string logged;  // what the reader logged about it, if anything
	std::string why;     // a refused value: why, in a few words; a cut
			     // or read one: what the setting holds
	std::string entry;   // a duplicate: the address or the callsign field
	int earlier;	     // a duplicate: the line of the entry it repeats
};

// The lines of one key.
struct key_lines {
	std::vector<int> counted;  // lines that counted towards a valid file
	std::vector<int> refused;  // lines whose value was refused
	std::string last_value;	   // the value of the last counted line
	int last_set = 0;	   // the last line it took, counted or not
};

struct config_findings {
	bool opened = false;  // the file was there and was read
	bool valid = false;   // the verdict on the whole file
	int params = 0;	      // the count the verdict is taken from
	// The lines in the order of the file, then the file as a whole.
	std::vector<config_finding> list;
	std::map<std::string, key_lines> keys;	// by key name
	std::map<std::string, int> link_lines;	// entry address: its line
	std::map<std::string, int> call_lines;	// callsign field: its line
};

// Adds what the file as a whole lacks or repeats, and marks the errors,
// once the reader is through the file with count params.
void finish_findings(config_findings *f, int params);

// One short text for each reason why the file was refused, in order:
// "line 48: ignored: the line holds a '#'", "missing: GW_IP", ... Empty
// for a valid file.
std::vector<std::string> config_reasons(const config_findings &f);

// Logs the reasons, at most CONFIG_REASONS_LOGGED of them, then
// "... and N more" for the rest.
constexpr int CONFIG_REASONS_LOGGED = 10;
void log_config_reasons(const config_findings &f);
