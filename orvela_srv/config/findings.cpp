// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/findings.h"

#include "config/keys.h"
#include "log/trace.h"

// "line 4 and 9", "lines 2, 5 and 11"
static std::string lines_text(const std::vector<int> &lines)
{
	std::string out = lines.size() == 1 ? "line " : "lines ";
	for (size_t i = 0; i < lines.size(); i++) {
		if (i > 0)
			out += i + 1 == lines.size() ? " and " : ", ";
		out += std::to_string(lines[i]);
	}
	return out;
}

// Where a finding is: its line, and for the rest of a long line the
// character it begins at.
static std::string place(const config_finding &f)
{
	std::string at = "line " + std::to_string(f.line);
	if (f.column > 1)
		at += ", from character " + std::to_string(f.column);
	return at + ": ";
}

// "missing: OWNER", and the lines that gave it a refused value.
static std::string missing_text(const std::string &key, const key_lines &lines)
{
	if (lines.refused.empty())
		return "missing: " + key;
	return "missing: " + key + " (" + lines_text(lines.refused) + " refused)";
}

// The short text of a finding that can refuse the file, in *text; false
// for one that never does (a refused entry, a number read as another).
static bool reason(const config_findings &all, const config_finding &f, std::string *text)
{
	switch (f.kind) {
	case IGNORED_HASH:
		*text = place(f) + "ignored: the line holds a '#'";
		return true;
	case IGNORED_NO_EQUALS:
		*text = place(f) + "ignored: no '=' in the line";
		return true;
	case IGNORED_KEY_SPACES:
		*text = place(f) + "ignored: spaces around the key '" + f.key + "'";
		return true;
	case IGNORED_KEY_CASE:
		*text = place(f) + "ignored: the key '" + f.key + "' is not in upper case";
		return true;
	case IGNORED_UNKNOWN_KEY:
		*text = place(f) + "ignored: unknown key '" + f.key + "'";
		return true;
	case VALUE_REFUSED:
		*text = place(f) + "refused: " + f.key + "=" + f.value + ": " + f.why;
		// A refused LINK_SOURCE or TALK_LIMIT leaves the file as
		// valid as before.
		return key_counted(*find_config_key(f.key.c_str()));
	case KEY_MISSING:
		*text = missing_text(f.key, all.keys.at(f.key));
		return true;
	case KEY_REPEATED:
		*text = f.key + " is given " + std::to_string(all.keys.at(f.key).counted.size()) +
			" times (" + lines_text(all.keys.at(f.key).counted) + ")";
		return true;
	case VALUE_CUT:
	case NUMBER_READ:
	case LINK_EMPTY:
	case LINK_EXTRA:
	case ENTRY_REFUSED:
	case ENTRY_DUPLICATE:
		break;
	}
	return false;
}

void finish_findings(config_findings *f, int params)
{
	f->params = params;
	f->valid = params == CONFIG_VALID_PARAMS;
	for (const config_key &k : CONFIG_KEYS) {
		// LINK_SOURCE and TALK_LIMIT are optional and never counted.
		if (!key_counted(k))
			continue;
		if (f->keys[k.name].counted.empty())
			f->list.push_back({0, 1, KEY_MISSING, false, k.name, "", "", "", "", 0});
	}
	for (const config_key &k : CONFIG_KEYS) {
		bool list = k.kind == LINK_LIST || k.kind == CALL_LIST;
		if (!list && f->keys[k.name].counted.size() > 1)
			f->list.push_back({0, 1, KEY_REPEATED, false, k.name, "", "", "", "", 0});
	}
	std::string text;
	for (config_finding &finding : f->list)
		finding.error = reason(*f, finding, &text) && !f->valid;
}

std::vector<std::string> config_reasons(const config_findings &f)
{
	std::vector<std::string> out;
	std::string text;
	for (const config_finding &finding : f.list)
		if (finding.error && reason(f, finding, &text))
			out.push_back(text);
	return out;
}

void log_config_reasons(const config_findings &f)
{
	std::vector<std::string> reasons = config_reasons(f);
	int n = (int)reasons.size();
	for (int i = 0; i < n && i < CONFIG_REASONS_LOGGED; i++)
		traceit("%s\n", reasons[i].c_str());
	if (n > CONFIG_REASONS_LOGGED)
		traceit("... and %d more\n", n - CONFIG_REASONS_LOGGED);
}
