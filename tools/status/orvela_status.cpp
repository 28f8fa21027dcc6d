// SPDX-License-Identifier: GPL-3.0-or-later
// orvela_status: shows the live state of orvela_srv from its log file,
// and with --watch from the server's status socket while it runs.
//
// The server writes every admission, removal, link change and
// transmission to its log, one line each. This tool replays that log
// from the start and, with --follow, keeps reading as the log grows. A
// running server also answers on its status socket with its whole state
// and tells every change as it happens: while it does, --watch takes the
// state from there (the log's rate limit may have left lines out), and
// from the log again when the server has stopped or failed to start.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "control_client.h"
#include "status_log.h"
#include "status_output.h"
#include "status_socket.h"
#include "tool_common.h"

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
	       "                   cannot be written. While the server answers on its status\n"
	       "                   socket, the state comes from there, and the page and its\n"
	       "                   JSON are rewritten within a second of a change\n"
	       "  --instance NAME  the server of the unit orvela_srv@NAME: its status socket\n"
	       "                   %s/NAME/status, and the label instance=\"NAME\"\n"
	       "                   on every metric of --prom (default: $ORVELA_INSTANCE;\n"
	       "                   unset or empty, the plain unit orvela_srv)\n"
	       "  --socket PATH    the server's status socket for --watch (default\n"
	       "                   %s; none: the log only)\n"
	       "  --prom FILE      with --watch, write the server's metrics to FILE for\n"
	       "                   node_exporter's textfile collector (FILE.tmp renamed);\n"
	       "                   removed while the server does not answer\n"
	       "  --interval N     seconds between looks at the log with --follow (default 5)\n"
	       "  --log-quiet MIN  warn when the log has not grown for MIN minutes\n"
	       "                   (default 1440, one day; 0 never)\n"
	       "  --repeater-quiet H\n"
	       "                   warn when the repeater has not been heard for H hours\n"
	       "                   (default 24; 0 never)\n"
	       "  --help           show this text\n"
	       "\n"
	       "Without --json or --html the text summary goes to standard output. The log's\n"
	       "time stamps carry a two-digit year and whole seconds only.\n",
	       ORVELA_RUNTIME_DIR, default_status_socket().c_str());
}

static bool usage_error(const std::string &what)
{
	fprintf(stderr, "orvela_status: %s; see orvela_status --help\n", what.c_str());
	return false;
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
		fprintf(stderr, "orvela_status: cannot write %s: %s\n", tmp.c_str(),
			strerror(errno));
		return false;
	}
	bool ok = fwrite(page.data(), 1, page.size(), f) == page.size();
	ok = (fclose(f) == 0) && ok;
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		fprintf(stderr, "orvela_status: cannot write %s: %s\n", path.c_str(),
			strerror(errno));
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
	std::string socket;    // "none": the log only; empty: the instance's
	std::string instance;  // empty: the plain unit's server
	std::string prom;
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
		 bool print, bool again, bool from_server = false)
{
	Origin o;
	o.from_server = from_server;
	o.file = file;
	o.derived_at = now_text();
	o.now = log_time_at(time(nullptr));
	struct stat sb;
	if (fstat(fd, &sb) == 0)
		o.log_written = log_time_at(sb.st_mtime);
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
		std::string json_file = json_path_of(opt.html);
		if (opt.follow)
			web.json_name = json_file.substr(json_file.rfind('/') + 1);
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
	opt.instance = instance_from_environment();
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
		} else if (a == "--socket" && has_value) {
			opt.socket = argv[++i];
		} else if (a == "--instance" && has_value) {
			opt.instance = argv[++i];
		} else if (a == "--prom" && has_value) {
			opt.prom = argv[++i];
		} else if (a == "--interval" && has_value) {
			if (!take_number(argv[++i], "--interval", 1, 3600, opt.interval))
				return false;
		} else if (a == "--log-quiet" && has_value) {
			if (!take_number(argv[++i], "--log-quiet", 0, 525600,
					 opt.log_quiet_minutes))
				return false;
		} else if (a == "--repeater-quiet" && has_value) {
			if (!take_number(argv[++i], "--repeater-quiet", 0, 8760,
					 opt.repeater_quiet_hours))
				return false;
		} else if (a.size() > 1 && a[0] == '-') {
			return usage_error("unknown option or missing value: " + a);
		} else if (opt.log.empty()) {
			opt.log = a;
		} else {
			return usage_error("only one log file, please");
		}
	}
	if (!opt.instance.empty() && !instance_name_valid(opt.instance))
		return usage_error("no instance is called " + opt.instance +
				   " (letters, digits, '_', '-' and '.', at most 64)");
	if (opt.socket.empty())
		opt.socket = default_status_socket(opt.instance);
	if (opt.log.empty())
		return usage_error("no log file given");
	if (!opt.prom.empty() && !opt.follow)
		return usage_error(
			"--prom goes with --watch: the metrics come from the running server");
	return true;
}

// Reads what the log gained since the last look. When the file under
// the name is another one (a rotation, a restart's move-aside), the rest
// of the old file is read first, then the new one from its start: a
// rotated log begins with the server's state lines, a new start with its
// start line. A file that shrank was truncated under the server and is
// read again from its start. Returns the bytes read, or -1.
static long long read_log_on(StatusState &st, const Options &opt, int &fd)
{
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
	return more < 0 ? more : n + more;
}

// The server's state from its status socket, on a connection of its
// own; false when it does not answer with one.
static bool fetch_status(const std::string &path, json &status)
{
	control_conn c;
	std::string line, why;
	bool ok = control_connect(c, path, why) && control_send(c, "status", why) &&
		  control_read_line(c, line, 2000, why) == 1;
	control_close(c);
	if (!ok)
		return false;
	json reply = json::parse(line, nullptr, false);
	if (!reply.is_object() || reply.value("ok", json()) != true || !reply.contains("status"))
		return false;
	status = reply.at("status");
	return true;
}

// Opens a watch on the status socket; its first reply is the state.
static bool open_watch(const std::string &path, control_conn &w, json &status)
{
	std::string line, why;
	if (!control_connect(w, path, why))
		return false;
	json reply;
	if (control_send(w, "watch", why) && control_read_line(w, line, 2000, why) == 1)
		reply = json::parse(line, nullptr, false);
	if (!reply.is_object() || reply.value("ok", json()) != true || !reply.contains("status")) {
		control_close(w);
		return false;
	}
	status = reply.at("status");
	return true;
}

// What was last written to the metrics file; "" while it is absent.
static std::string written_prom;

// Writes the metrics of the server's state, or removes the file while
// the server does not answer: a file left behind would pass old figures
// off as the server's.
static bool write_prom(const Options &opt, const json *status)
{
	if (opt.prom.empty())
		return true;
	if (!status) {
		if (!written_prom.empty() && unlink(opt.prom.c_str()) != 0 && errno != ENOENT) {
			fprintf(stderr, "orvela_status: cannot remove %s: %s\n", opt.prom.c_str(),
				strerror(errno));
			return false;
		}
		written_prom.clear();
		return true;
	}
	return write_if_changed(opt.prom, metrics_text(*status, opt.instance), written_prom);
}

// The page is written at most once a second from the server's events.
static const double EVENT_WRITE_SECONDS = 1.0;

// Follows the server: its watch events while it answers on the status
// socket, its log at every interval in any case. The state shown is the
// server's own while the socket answers, the log's otherwise. The page
// is made at every look, so that its health line shows a log that
// stopped growing, and written when it changed; the terminal gets news
// only. A page that cannot be written is reported once, and the tool
// stops: the service manager restarts it.
static int follow(StatusState &st, const Options &opt, const std::string &file, int fd)
{
	bool use_socket = opt.socket != "none";
	control_conn watch;
	json status;	       // the server's, while watch is open
	bool changed = false;  // an event came since the page was written
	bool first = true;     // the first look comes at once, and is printed
	double next_look = now_seconds();
	double next_write = 0;
	for (;;) {
		double now = now_seconds();
		double until = changed ? std::max(next_write, now) : next_look;
		if (until > next_look)
			until = next_look;
		int wait_ms = (int)((until - now) * 1000) + 1;
		if (watch.fd >= 0) {
			pollfd p = {watch.fd, POLLIN, 0};
			if (poll(&p, 1, wait_ms) > 0) {
				// Every line is an event; a close is the server's way out.
				std::string line, why;
				int r;
				while ((r = control_read_line(watch, line, 0, why)) == 1)
					changed = true;
				if (r == 0 || (r < 0 && (p.revents & (POLLHUP | POLLERR)))) {
					control_close(watch);
					changed = true;
				}
			}
		} else {
			usleep((useconds_t)wait_ms * 1000);
		}
		now = now_seconds();
		bool look = now >= next_look;
		long long n = 0;
		if (look) {
			next_look = now + opt.interval;
			n = read_log_on(st, opt, fd);
			if (n < 0) {
				fprintf(stderr, "orvela_status: cannot read %s: %s\n",
					opt.log.c_str(), strerror(errno));
				return 1;
			}
			if (use_socket && watch.fd < 0 && open_watch(opt.socket, watch, status))
				changed = true;
		}
		bool event_due = changed && now >= next_write;
		if (watch.fd >= 0 && (look || event_due) && !fetch_status(opt.socket, status))
			control_close(watch);
		bool live = watch.fd >= 0;
		if (!look && !event_due)
			continue;
		if (event_due)
			next_write = now + EVENT_WRITE_SECONDS;
		StatusState view = st;
		if (live)
			status_from_reply(status, view);
		bool print = first || n > 0 || changed;
		bool again = !first;
		changed = first = false;
		if (!write_prom(opt, live ? &status : nullptr))
			return 1;
		if ((print || !opt.html.empty()) && !show(view, opt, file, fd, print, again, live))
			return 1;
	}
}

// JSON is parsed without exceptions here; what can still escape is
// std::bad_alloc, and ending the program on it is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char **argv)
{
	Options opt;
	if (!parse_args(argc, argv, opt))
		return 2;
	int fd = open(opt.log.c_str(), O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "orvela_status: cannot open %s: %s\n", opt.log.c_str(),
			strerror(errno));
		return 1;
	}
	// Name the file in full, so that a page served elsewhere says which.
	char full[PATH_MAX];
	std::string file = realpath(opt.log.c_str(), full) ? full : opt.log;

	StatusState st;
	if (status_read_fd(st, fd) < 0) {
		fprintf(stderr, "orvela_status: cannot read %s: %s\n", opt.log.c_str(),
			strerror(errno));
		return 1;
	}
	if (opt.follow)
		return follow(st, opt, file, fd);
	return show(st, opt, file, fd, true, false) ? 0 : 1;
}
