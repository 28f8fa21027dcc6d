// The three views of the status tool: a plain text summary, a JSON
// document and a self-contained HTML page.
#pragma once

#include <string>

#include "status_log.h"

// Where and when the state was derived; shown in every view.
struct Origin {
	std::string file;        // the log file read
	std::string derived_at;  // local time of the reading, with its year
	int refresh_seconds = 0; // HTML: ask the browser to reload; 0 = never
};

std::string status_text(const StatusState &st, const Origin &o);
std::string status_json(const StatusState &st, const Origin &o);
std::string status_html(const StatusState &st, const Origin &o);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(const std::string &s);

// s as a JSON string, quotes included.
std::string json_quote(const std::string &s);
