// SPDX-License-Identifier: GPL-3.0-or-later
// The three views of the status tool: a plain text summary, a JSON
// document and a self-contained HTML page.
#pragma once

#include <string>
#include <vector>

#include "status_log.h"

// Where and when the state was derived, and what the views may show.
struct Origin {
	std::string file;	    // the log file read; never shown on the page
	std::string derived_at;	    // local time of the reading, with its year
	LogTime now;		    // the same time as the log writes it, for "3 min ago"
	LogTime log_written;	    // when the log file was last written (its mtime)
	int refresh_seconds = 0;    // HTML: ask the browser to reload; 0 = never
	bool show_ip = false;	    // HTML: show the stations' IP addresses
	bool public_json = false;   // JSON for the web, beside the page: no log path, and
				    // addresses only with show_ip
	int log_quiet_minutes = 0;  // warn when the log has not grown for so long; 0 = never
	int repeater_quiet_hours =
		0;		   // warn when the repeater was not heard for so long; 0 = never
	bool from_server = false;  // the state is the server's own, from its status socket
	std::string json_name;	   // HTML: the JSON beside the page, which its script
				   // reads for changes; empty = no script
};

std::string status_text(const StatusState &st, const Origin &o);
std::string status_json(const StatusState &st, const Origin &o);
std::string status_html(const StatusState &st, const Origin &o);

// The warnings of the health line: the log has stopped growing, or the
// repeater has not been heard, for longer than the origin allows.
std::vector<std::string> health_warnings(const StatusState &st, const Origin &o);

// The server's count of stations: its own when the list is incomplete.
int station_count(const StatusState &st);

// "just now", "42 s ago", "3 min ago", "5 h ago", "2 days ago"; empty
// when either time is unknown.
std::string relative_text(const LogTime &t, const LogTime &now);

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(const std::string &s);

// s as a JSON string, quotes included.
std::string json_quote(const std::string &s);
