// SPDX-License-Identifier: GPL-3.0-or-later
// orvela_status: shows the live state of orvela_srv from its log file.
//
// The server keeps its state to itself and writes every admission,
// removal, link change and transmission to its log, one line each. This
// tool replays that log from the start and, with --follow, keeps reading
// as the log grows, so the server needs no extra socket or input.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "status_log.h"
#include "status_output.h"

static void usage()
{
	printf("Usage: orvela_status [options] LOGFILE\n"
	       "Shows the state of orvela_srv (registered stations, the link, who is\n"
	       "talking, the last heard list and whether the server still writes its log)\n"
	       "as derived from its log file LOGFILE.\n"
	       "\n"
	       "  --json           print a JSON document instead of the text summary\n"
	       "  --html FILE      write a self-contained HTML page to FILE and the same state\n"
	       "                   as JSON beside it (FILE with .json for .html), each written\n"
	       "                   to a temporary file and renamed, so a web server never sees\n"
	       "                   half a page\n"
	       "  --show-ip        show the stations' IP addresses on the page and in its JSON\n"
	       "                   (hidden by default)\n"
	       "  --follow, --watch\n"
	       "                   keep reading as the log grows; print again when it grew;\n"
	       "                   write the page only when what it shows changed (its relative\n"
	       "                   times at most once a minute), and the page reloads itself in\n"
	       "                   the browser every 30 s; stop with status 1 when the page\n"
	       "                   cannot be written\n"
	       "  --interval N     seconds between looks at the log with --follow (default 5)\n"
	       "  --log-quiet MIN  warn when the log has not grown for MIN minutes\n"
	       "                   (default 1440, one day; 0 never)\n"
	       "  --repeater-quiet H\n"
	       "                   warn when the repeater has not been heard for H hours\n"
	       "                   (default 24; 0 never)\n"
	       "  --help           show this text\n"
	       "\n"
	       "Without --json or --html the text summary goes to standard output. The log's\n"
	       "time stamps carry a two-digit year and whole seconds only.\n");
}

static bool usage_error(const std::string &what)
{
	fprintf(stderr, "orvela_status: %s; see orvela_status --help\n", what.c_str());
	return false;
}

// A time of this host's clock as the log writes its stamps.
static LogTime log_time_of(time_t when)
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

// The reader's local time with its full year and zone, for "derived at".
static std::string now_text()
{
	char buf[64];
	time_t now = time(nullptr);
	struct tm tmv;
	localtime_r(&now, &tmv);
	strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tmv);
	return buf;
}

// Writes text to FILE.tmp and renames it over FILE: whoever reads FILE
// sees the old or the new text whole.
static bool write_file_atomically(const std::string &path, const std::string &page)
{
	std::string tmp = path + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f) {
		fprintf(stderr, "orvela_status: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
		return false;
	}
	bool ok = fwrite(page.data(), 1, page.size(), f) == page.size();
	ok = (fclose(f) == 0) && ok;
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		fprintf(stderr, "orvela_status: cannot write %s: %s\n", path.c_str(), strerror(errno));
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

// The JSON beside the page: index.html gives index.json.
static std::string json_path_of(const std::string &html)
{
	std::string base = html;
	size_t slash = base.rfind('/');
	size_t dot = base.rfind('.');
	if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
		base.erase(dot);
	return base + ".json";
}

// The time cut to its minute: what the files show changes at most once a
// minute while the log does not.
static LogTime to_minute(LogTime t)
{
	t.second = 0;
	return t;
}

// How often a page left open in a browser reloads itself.
static const int PAGE_RELOAD_SECONDS = 30;

struct Options {
	bool json = false;
	std::string html;
	bool show_ip = false;
	bool follow = false;
	int interval = 5;
	int log_quiet_minutes = 1440;
	int repeater_quiet_hours = 24;
	std::string log;
};

// What was last written to the page and its JSON; a file is written
// again only when its text would change. An SD card is spared the
// writes of a page that nobody's state changed.
static std::string written_page, written_json;

static bool write_if_changed(const std::string &path, const std::string &text, std::string &last)
{
	if (text == last)
		return true;
	if (!write_file_atomically(path, text))
		return false;
	last = text;
	return true;
}

// Writes the page and its JSON, if asked for, and prints the summary or
// the JSON document when print is set. again marks a repeated summary.
static bool show(const StatusState &st, const Options &opt, const std::string &file, int fd,
		 bool print, bool again)
{
	Origin o;
	o.file = file;
	o.derived_at = now_text();
	o.now = log_time_of(time(nullptr));
	struct stat sb;
	if (fstat(fd, &sb) == 0)
		o.log_written = log_time_of(sb.st_mtime);
	o.show_ip = opt.show_ip;
	o.log_quiet_minutes = opt.log_quiet_minutes;
	o.repeater_quiet_hours = opt.repeater_quiet_hours;
	bool ok = true;
	if (!opt.html.empty()) {
		// The files' times to the minute, so that a log that grows
		// by a line now and then, or not at all, leaves them alone.
		Origin web = o;
		web.now = to_minute(o.now);
		web.log_written = to_minute(o.log_written);
		if (o.derived_at.size() >= 19)
			web.derived_at = o.derived_at.substr(0, 16) + o.derived_at.substr(19);
		web.refresh_seconds = opt.follow ? PAGE_RELOAD_SECONDS : 0;
		web.public_json = true;
		ok = write_if_changed(opt.html, status_html(st, web), written_page) &&
		     write_if_changed(json_path_of(opt.html), status_json(st, web), written_json);
	}
	if (!print)
		return ok;
	if (opt.json) {
		fputs(status_json(st, o).c_str(), stdout);
	} else if (opt.html.empty()) {
		// On a terminal each new summary replaces the last one.
		if (again && isatty(STDOUT_FILENO))
			fputs("\033[H\033[2J", stdout);
		else if (again)
			fputs("\n", stdout);
		fputs(status_text(st, o).c_str(), stdout);
	}
	fflush(stdout);
	return ok;
}

// A whole number from lo to hi, or a usage error.
static bool take_number(const char *text, const char *option, long lo, long hi, int &out)
{
	char *end;
	long n = strtol(text, &end, 10);
	if (*text == 0 || *end != 0 || n < lo || n > hi)
		return usage_error(std::string(option) + " wants " + std::to_string(lo) + " to " +
				   std::to_string(hi));
	out = (int)n;
	return true;
}

static bool parse_args(int argc, char **argv, Options &opt)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		bool has_value = i + 1 < argc;
		if (a == "--help" || a == "-h") {
			usage();
			exit(0);
		} else if (a == "--json") {
			opt.json = true;
		} else if (a == "--show-ip") {
			opt.show_ip = true;
		} else if (a == "--follow" || a == "--watch") {
			opt.follow = true;
		} else if (a == "--html" && has_value) {
			opt.html = argv[++i];
		} else if (a == "--interval" && has_value) {
			if (!take_number(argv[++i], "--interval", 1, 3600, opt.interval))
				return false;
		} else if (a == "--log-quiet" && has_value) {
			if (!take_number(argv[++i], "--log-quiet", 0, 525600, opt.log_quiet_minutes))
				return false;
		} else if (a == "--repeater-quiet" && has_value) {
			if (!take_number(argv[++i], "--repeater-quiet", 0, 8760, opt.repeater_quiet_hours))
				return false;
		} else if (a.size() > 1 && a[0] == '-') {
			return usage_error("unknown option or missing value: " + a);
		} else if (opt.log.empty()) {
			opt.log = a;
		} else {
			return usage_error("only one log file, please");
		}
	}
	if (opt.log.empty())
		return usage_error("no log file given");
	return true;
}

int main(int argc, char **argv)
{
	Options opt;
	if (!parse_args(argc, argv, opt))
		return 2;
	int fd = open(opt.log.c_str(), O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "orvela_status: cannot open %s: %s\n", opt.log.c_str(), strerror(errno));
		return 1;
	}
	// Name the file in full, so that a page served elsewhere says which.
	char full[PATH_MAX];
	std::string file = realpath(opt.log.c_str(), full) ? full : opt.log;

	StatusState st;
	if (status_read_fd(st, fd) < 0) {
		fprintf(stderr, "orvela_status: cannot read %s: %s\n", opt.log.c_str(), strerror(errno));
		return 1;
	}
	bool ok = show(st, opt, file, fd, true, false);
	if (!ok)
		return 1;
	if (!opt.follow)
		return 0;

	// Follow: the server only appends. When the file under the name is
	// another one (a rotation, a restart's move-aside), the rest of the
	// old file is read first, then the new one from its start: a
	// rotated log begins with the server's state lines, a new start with
	// its start line. A file that shrank was truncated under the server
	// and is read again from its start.
	for (;;) {
		sleep((unsigned)opt.interval);
		long long n = 0;
		struct stat by_name, by_fd;
		if (stat(opt.log.c_str(), &by_name) == 0 && fstat(fd, &by_fd) == 0) {
			off_t offset = lseek(fd, 0, SEEK_CUR);
			if (by_name.st_ino != by_fd.st_ino || by_name.st_dev != by_fd.st_dev) {
				int nfd = open(opt.log.c_str(), O_RDONLY);
				if (nfd >= 0) {
					long long rest = status_read_fd(st, fd);
					n += rest > 0 ? rest : 0;
					close(fd);
					fd = nfd;
					// An unfinished last line stays unfinished.
					st.partial.clear();
				}
			} else if (by_fd.st_size < offset) {
				lseek(fd, 0, SEEK_SET);
				st.partial.clear();
			}
		}
		long long more = status_read_fd(st, fd);
		n = more < 0 ? more : n + more;
		if (n < 0) {
			fprintf(stderr, "orvela_status: cannot read %s: %s\n", opt.log.c_str(),
				strerror(errno));
			return 1;
		}
		// The page is made every time, so that its health line shows a
		// log that stopped growing, and written when it changed; the
		// terminal gets news only. A page that cannot be written is
		// reported once, and the tool stops: the service manager
		// restarts it.
		if ((n > 0 || !opt.html.empty()) && !show(st, opt, file, fd, n > 0, true))
			return 1;
	}
}
