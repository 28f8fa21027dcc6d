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

static bool refuses_file(const config_finding &f)
{
	switch (f.kind) {
	case IGNORED_HASH:
	case IGNORED_NO_EQUALS:
	case IGNORED_KEY_SPACES:
	case IGNORED_KEY_CASE:
	case IGNORED_UNKNOWN_KEY:
	case KEY_MISSING:
	case KEY_REPEATED:
		return true;
	case VALUE_REFUSED: {
		// A refused LINK_SOURCE leaves the file as valid as before.
		const config_key *k = find_config_key(f.key.c_str());
		return k && k->kind != SOURCE;
	}
	default:
		return false;
	}
}

void finish_findings(config_findings *f, int params)
{
	f->params = params;
	f->valid = params == CONFIG_VALID_PARAMS;
	for (const config_key &k : CONFIG_KEYS) {
		// LINK_SOURCE is optional and never counted.
		if (k.kind == SOURCE)
			continue;
		if (f->keys[k.name].counted.empty())
			f->list.push_back({0, 1, KEY_MISSING, false, k.name, "", "", "", "", 0});
	}
	for (const config_key &k : CONFIG_KEYS) {
		bool list = k.kind == LINK_LIST || k.kind == CALL_LIST;
		if (!list && f->keys[k.name].counted.size() > 1)
			f->list.push_back({0, 1, KEY_REPEATED, false, k.name, "", "", "", "", 0});
	}
	for (config_finding &finding : f->list)
		finding.error = !f->valid && refuses_file(finding);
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

static std::string reason(const config_findings &all, const config_finding &f)
{
	const key_lines *lines = nullptr;
	auto it = all.keys.find(f.key);
	if (it != all.keys.end())
		lines = &it->second;
	switch (f.kind) {
	case IGNORED_HASH:
		return place(f) + "ignored: the line holds a '#'";
	case IGNORED_NO_EQUALS:
		return place(f) + "ignored: no '=' in the line";
	case IGNORED_KEY_SPACES:
		return place(f) + "ignored: spaces around the key '" + f.key + "'";
	case IGNORED_KEY_CASE:
		return place(f) + "ignored: the key '" + f.key + "' is not in upper case";
	case IGNORED_UNKNOWN_KEY:
		return place(f) + "ignored: unknown key '" + f.key + "'";
	case VALUE_REFUSED:
		return place(f) + "refused: " + f.key + "=" + f.value + ": " + f.why;
	case KEY_MISSING:
		if (lines && !lines->refused.empty())
			return "missing: " + f.key + " (" + lines_text(lines->refused) + " refused)";
		return "missing: " + f.key;
	case KEY_REPEATED:
		return f.key + " is given " + std::to_string(lines ? lines->counted.size() : 0) + " times (" +
		       (lines ? lines_text(lines->counted) : "") + ")";
	default:
		return place(f) + f.logged;
	}
}

std::vector<std::string> config_reasons(const config_findings &f)
{
	std::vector<std::string> out;
	for (const config_finding &finding : f.list)
		if (finding.error)
			out.push_back(reason(f, finding));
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
