// SPDX-License-Identifier: GPL-3.0-or-later
#include "control_client.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/control_protocol.h"

// The longest reply line taken: a status of 1000 stations is some
// 200 KiB; a reply past this is no reply of the server's.
static const size_t REPLY_MAX = size_t(16) * 1024 * 1024;

static std::string runtime_dir(const std::string &instance)
{
	std::string dir = ORVELA_RUNTIME_DIR;
	return instance.empty() ? dir : dir + "/" + instance;
}

std::string default_control_socket(const std::string &instance)
{
	return runtime_dir(instance) + "/" + CONTROL_SOCKET_NAME;
}

std::string default_status_socket(const std::string &instance)
{
	return runtime_dir(instance) + "/" + STATUS_SOCKET_NAME;
}

bool instance_name_valid(const std::string &name)
{
	if (name.empty() || name.size() > 64 || name[0] == '.')
		return false;
	for (unsigned char ch : name)
		if (!isalnum(ch) && ch != '_' && ch != '-' && ch != '.')
			return false;
	return true;
}

std::string instance_from_environment()
{
	const char *name = getenv("ORVELA_INSTANCE");
	return name ? name : "";
}

bool is_read_only_command(const std::string &command)
{
	// metrics, heard and config are this tool's own: a status read as
	// metrics, as the lists heard, or as the running configuration.
	const control_command *c = control_command_named(command.c_str());
	return command == "metrics" || command == "heard" || command == "config" ||
	       (c && c->read_only);
}

std::string unit_name(const std::string &instance)
{
	return instance.empty() ? "orvela_srv" : "orvela_srv@" + instance;
}

// The command line of process pid as one line: its words joined by
// spaces, bytes outside printable ASCII as '.', at most 200 bytes.
static std::string command_line(const char *pid)
{
	std::string path = std::string("/proc/") + pid + "/cmdline";
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return "";
	char buf[201];
	size_t n = fread(buf, 1, sizeof buf - 1, f);
	fclose(f);
	while (n > 0 && buf[n - 1] == '\0')
		n--;
	std::string line(buf, n);
	for (char &ch : line)
		if (ch == '\0')
			ch = ' ';
		else if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e)
			ch = '.';
	return line;
}

std::vector<server_process> server_processes()
{
	std::vector<server_process> seen;
	DIR *d = opendir("/proc");
	if (!d)
		return seen;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		std::string path = std::string("/proc/") + e->d_name + "/comm";
		char name[32] = {0};
		FILE *f = fopen(path.c_str(), "r");
		if (!f)
			continue;
		bool got = fgets(name, sizeof name, f) != nullptr;
		fclose(f);
		if (got && strcmp(name, "orvela_srv\n") == 0)
			seen.push_back({atoi(e->d_name), command_line(e->d_name)});
	}
	closedir(d);
	return seen;
}

std::string unit_state(const std::string &unit)
{
	// Letters, digits and "_-.@" alone, as unit_name makes it of a
	// valid instance: nothing the shell would read otherwise.
	for (unsigned char ch : unit)
		if (!isalnum(ch) && ch != '_' && ch != '-' && ch != '.' && ch != '@')
			return "";
	std::string command = "systemctl is-active " + unit + ".service 2>/dev/null";
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return "";
	char word[32] = {0};
	bool got = fgets(word, sizeof word, p) != nullptr;
	pclose(p);
	std::string state = got ? word : "";
	if (!state.empty() && state.back() == '\n')
		state.pop_back();
	// Anything but one word (a systemctl without systemd, say) is no
	// state of the unit.
	if (state.empty() ||
	    state.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
		return "";
	return state;
}

// "pid 1234 (/usr/sbin/orvela_srv -c x.cfg)", for the first few.
static std::string processes_phrase(const std::vector<server_process> &seen)
{
	const size_t shown_max = 5;
	std::string out;
	for (size_t i = 0; i < seen.size() && i < shown_max; i++)
		out += (i ? ", pid " : "pid ") + std::to_string(seen[i].pid) + " (" +
		       (seen[i].command.empty() ? "command line not readable" : seen[i].command) +
		       ")";
	if (seen.size() > shown_max)
		out += " and " + std::to_string(seen.size() - shown_max) + " more";
	return out;
}

// No socket at path: whether the unit runs, and which orvela_srv
// processes do, as this user sees them, so that a server started by
// hand is not taken for the unit's.
static std::string no_socket(const std::string &path, const std::string &unit)
{
	std::vector<server_process> seen = server_processes();
	if (seen.empty())
		return "orvela_srv is not running: there is no socket " + path;
	std::string state = unit.empty() ? "" : unit_state(unit);
	std::string without = "started without RUNTIME_DIRECTORY (the packaged units set "
			      "RuntimeDirectory=orvela_srv, or orvela_srv/NAME for "
			      "orvela_srv@NAME: -i NAME), or with another one";
	if (state.empty() || state == "active" || state == "reloading")
		return "orvela_srv runs (" + processes_phrase(seen) + "), but there is no socket " +
		       path + ": it was " + without;
	return "there is no socket " + path + ": the unit " + unit + " is " + state +
	       ", and another orvela_srv runs: " + processes_phrase(seen) +
	       "; it has no socket here, " + without;
}

// Why a connect to path failed, as the operator can act on it.
static std::string connect_failure(const control_conn &c, int err)
{
	const std::string &path = c.path;
	if (err == ENOENT || err == ENOTDIR)
		return no_socket(path, c.unit);
	if (err == ECONNREFUSED)
		return "orvela_srv is not running: nobody answers on " + path +
		       ", a socket left by an earlier run";
	if (err == EACCES || err == EPERM) {
		const std::string control = std::string("/") + CONTROL_SOCKET_NAME;
		if (path.size() >= control.size() &&
		    path.compare(path.size() - control.size(), control.size(), control) == 0)
			return "not permitted on " + path +
			       ": it is for root and the user orvela_srv; the read-only "
			       "commands (status, watch, metrics, help) work on the status "
			       "socket for members of the group orvela_srv";
		return "not permitted on " + path +
		       ": it is for root, the user orvela_srv and the group orvela_srv";
	}
	return "cannot connect to " + path + ": " + strerror(err);
}

bool control_connect(control_conn &c, const std::string &path, std::string &why)
{
	c.path = path;
	c.pending.clear();
	sockaddr_un sa;
	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof sa.sun_path) {
		why = "the socket path " + path + " is too long";
		return false;
	}
	memcpy(sa.sun_path, path.c_str(), path.size());
	c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (c.fd < 0) {
		why = std::string("cannot make a socket: ") + strerror(errno);
		return false;
	}
	if (connect(c.fd, (sockaddr *)&sa, sizeof sa) != 0) {
		int err = errno;
		close(c.fd);
		c.fd = -1;
		why = connect_failure(c, err);
		return false;
	}
	return true;
}

bool control_send(control_conn &c, const std::string &line, std::string &why)
{
	std::string out = line + "\n";
	size_t done = 0;
	while (done < out.size()) {
		ssize_t n = send(c.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			why = "cannot send to " + c.path + ": " + strerror(errno);
			return false;
		}
		done += (size_t)n;
	}
	return true;
}

int control_read_line(control_conn &c, std::string &line, int timeout_ms, std::string &why)
{
	for (;;) {
		size_t nl = c.pending.find('\n');
		if (nl != std::string::npos) {
			line = c.pending.substr(0, nl);
			c.pending.erase(0, nl + 1);
			return 1;
		}
		if (c.pending.size() > REPLY_MAX) {
			why = "the reply on " + c.path + " is longer than any the server gives";
			return -1;
		}
		pollfd p = {c.fd, POLLIN, 0};
		int r = poll(&p, 1, timeout_ms);
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0) {
			why = "no reply on " + c.path + " in time";
			return -1;
		}
		char buf[65536];
		ssize_t n = r < 0 ? -1 : read(c.fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			why = "cannot read from " + c.path + ": " + strerror(errno);
			return -1;
		}
		if (n == 0)
			return 0;
		c.pending.append(buf, (size_t)n);
	}
}

int control_ask(control_conn &c, const std::string &line, std::string &reply, int timeout_ms,
		std::string &why)
{
	if (control_send(c, line, why))
		return control_read_line(c, reply, timeout_ms, why);
	// The server's last words came before its close, so they are here
	// already if it wrote any.
	std::string send_why = why;
	if (control_read_line(c, reply, 0, why) == 1)
		return 1;
	why = send_why;
	return -1;
}

void control_close(control_conn &c)
{
	if (c.fd >= 0)
		close(c.fd);
	c.fd = -1;
	c.pending.clear();
}

std::string request_line(const std::string &command, const std::string *args, int nargs,
			 std::string &why)
{
	// The words of a command that ends in free text may hold spaces past
	// its first argument (block DL1ABC 30 "keys up on the hour").
	const control_command *c = control_command_named(command.c_str());
	const int spaced_from = c && c->max_args == REST_OF_LINE ? 1 : nargs;
	std::string line = command;
	for (int i = 0; i < nargs; i++) {
		const std::string &a = args[i];
		if (a.empty()) {
			why = "an empty argument";
			return "";
		}
		for (unsigned char ch : a)
			if ((ch == ' ' && i < spaced_from) || ch < 0x20 || ch > 0x7e) {
				why = "argument " + std::to_string(i + 1) +
				      " holds a space or a byte outside printable ASCII";
				return "";
			}
		line += " " + a;
	}
	if (line.size() > size_t(CONTROL_LINE_MAX)) {
		why = "the request is longer than the server's " +
		      std::to_string(CONTROL_LINE_MAX) + " bytes";
		return "";
	}
	return line;
}
