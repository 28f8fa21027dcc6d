// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/rtptime.h"
#include "log/events.h"
#include "log/json.h"
#include "log/trace.h"
#include "registry/link_file.h"
#include "shell/control_commands.h"
#include "shell/reload.h"

// One client.
struct control_conn {
	int fd = -1;		// -1: the slot is free
	bool read_only = false;	// came in on the status socket
	bool watching = false;	// gets the events
	bool closing = false;	// closed once its queue is written
	bool awaits_reload = false;	// its reload waits for host names
	std::string held;	// what it sent after that reload
	char line[CONTROL_LINE_MAX + 1];
	int line_len = 0;
	std::string out;	// queued for it, from out_sent on
	size_t out_sent = 0;
	RTPTime since;		// last whole line, or the start of its close
	std::string user;	// the peer's user name, for the log
};

static int control_sock = -1;
static int status_sock = -1;
static std::string control_file;
static std::string status_file;
static control_conn conns[CONTROL_CONNECTIONS];
static int conn_count = 0;
static int watcher_count = 0;

const char *control_path()
{
	return control_file.c_str();
}

// A socket file that nobody answers on is what a crashed run left
// behind, and goes; one that answers belongs to a server that runs.
static bool clear_stale(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT;
	if (!S_ISSOCK(st.st_mode)) {
		errno = EEXIST;
		return false;
	}
	int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (probe < 0)
		return false;
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, path.c_str(), path.size() + 1);
	bool answered = connect(probe, (sockaddr *)&sun, sizeof sun) == 0 || errno == EAGAIN;
	close(probe);
	if (answered) {
		errno = EADDRINUSE;
		return false;
	}
	return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A listening socket at path with the given mode; -1, with errno set,
// when it cannot be made.
static int open_listener(const std::string &path, mode_t mode, gid_t group)
{
	sockaddr_un sun = {};
	if (path.size() >= sizeof sun.sun_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (!clear_stale(path))
		return -1;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, path.c_str(), path.size() + 1);
	// Made 0600, so that it is never open to more than it should be,
	// not even between the bind and the chmod.
	mode_t old = umask(0177);
	int bound = bind(fd, (sockaddr *)&sun, sizeof sun);
	umask(old);
	// A group the server may not give keeps the server's own, as on a
	// system without it. Where the file has that group already (the
	// packaged unit runs in it), nothing is asked: its system call
	// filter refuses chown.
	struct stat made;
	bool regroup = bound == 0 && group != (gid_t)-1 &&
		       !(stat(path.c_str(), &made) == 0 && made.st_gid == group);
	if (regroup && chown(path.c_str(), (uid_t)-1, group) != 0)
		traceit("Control socket %s left in the server's group, errno=%d\n", path.c_str(),
			errno);
	if (bound != 0 || chmod(path.c_str(), mode) != 0 || listen(fd, 16) != 0) {
		int err = errno;
		close(fd);
		if (bound == 0)
			unlink(path.c_str());
		errno = err;
		return -1;
	}
	return fd;
}

// The group of the status socket: orvela_srv where it exists, else the
// server's own (-1: leave it as made).
static gid_t status_group()
{
	char buf[4096];
	struct group gr, *found = nullptr;
	if (getgrnam_r(STATUS_GROUP, &gr, buf, sizeof buf, &found) == 0 && found)
		return found->gr_gid;
	return (gid_t)-1;
}

void control_open()
{
	std::string dir = first_directory("RUNTIME_DIRECTORY");
	if (dir.empty())
		return;
	control_file = dir + "/" + CONTROL_SOCKET_NAME;
	status_file = dir + "/" + STATUS_SOCKET_NAME;
	control_sock = open_listener(control_file, 0600, (gid_t)-1);
	int control_err = errno;
	status_sock = open_listener(status_file, 0660, status_group());
	int status_err = errno;
	// One line, whatever failed.
	if (control_sock >= 0 && status_sock >= 0)
		traceit("Control sockets %s and %s open\n", control_file.c_str(), status_file.c_str());
	else if (control_sock < 0 && status_sock < 0)
		traceit("Control sockets %s and %s not made, errno=%d\n", control_file.c_str(),
			status_file.c_str(), control_err);
	else if (control_sock < 0)
		traceit("Control socket %s not made, errno=%d\n", control_file.c_str(), control_err);
	else
		traceit("Control socket %s not made, errno=%d\n", status_file.c_str(), status_err);
	if (control_sock < 0)
		control_file.clear();
	if (status_sock < 0)
		status_file.clear();
}

static void close_conn(control_conn *c)
{
	close(c->fd);
	if (c->watching && --watcher_count == 0)
		event_sink = nullptr;
	*c = control_conn();
	conn_count--;
}

// Writes what is queued, as far as the socket takes it.
static void flush_conn(control_conn *c)
{
	while (c->out_sent < c->out.size()) {
		ssize_t n = send(c->fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent,
				 MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0) {
			// The peer has gone; nothing more can reach it.
			c->out.clear();
			c->out_sent = 0;
			c->closing = true;
			return;
		}
		c->out_sent += size_t(n);
	}
	c->out.clear();
	c->out_sent = 0;
}

// Its last reply, then the close once that is written.
static void close_after(control_conn *c)
{
	c->closing = true;
	c->since = RTPTime::CurrentTime();
	if (c->watching) {
		c->watching = false;
		if (--watcher_count == 0)
			event_sink = nullptr;
	}
}

static void queue_event(const std::string &event)
{
	for (control_conn &c : conns) {
		if (c.fd < 0 || !c.watching)
			continue;
		if (c.out.size() - c.out_sent + event.size() + 1 > WATCH_QUEUE_MAX) {
			// Its last line, past the bound by that line alone.
			std::string e;
			event_begin(e, "overflow");
			json_close(e, '}');
			c.out += e;
			c.out += '\n';
			close_after(&c);
			continue;
		}
		c.out += event;
		c.out += '\n';
	}
}

static std::string peer_user(int fd)
{
	struct ucred cred = {};
	socklen_t len = sizeof cred;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return "unknown";
	char buf[4096];
	struct passwd pw, *found = nullptr;
	if (getpwuid_r(cred.uid, &pw, buf, sizeof buf, &found) == 0 && found)
		return found->pw_name;
	return "uid " + std::to_string(cred.uid);
}

static void accept_conn(int listener, bool read_only)
{
	int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (fd < 0)
		return;
	if (conn_count == CONTROL_CONNECTIONS) {
		std::string reply = error_reply("too many connections at once (8 at most): "
						"try again when another client has closed");
		send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
		close(fd);
		return;
	}
	for (control_conn &c : conns) {
		if (c.fd >= 0)
			continue;
		c.fd = fd;
		c.read_only = read_only;
		c.since = RTPTime::CurrentTime();
		c.user = peer_user(fd);
		conn_count++;
		return;
	}
}

// One whole line, its newline taken off.
static void take_line(control_conn *c)
{
	int len = c->line_len;
	c->line_len = 0;
	c->since = RTPTime::CurrentTime();
	if (len > 0 && c->line[len - 1] == '\r')
		len--;
	c->line[len] = '\0';
	bool watch = false;
	std::string reply = control_request(c->line, len, c->read_only, c->user.c_str(), &watch);
	c->awaits_reload = reply.empty() && reload_pending();
	c->out += reply;
	if (watch) {
		c->watching = true;
		watcher_count++;
		event_sink = queue_event;
	}
}

static void take_bytes(control_conn *c, const char *buf, size_t n);

static void read_conn(control_conn *c)
{
	char buf[512];
	ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		close_conn(c);
		return;
	}
	take_bytes(c, buf, size_t(n));
}

// Bytes a client sent, line by line. A reload that waits for its host
// names holds up the lines after it, kept until its answer is queued, so
// the replies stay in the order of the requests.
static void take_bytes(control_conn *c, const char *buf, size_t n)
{
	// A watcher has said all it can say; what it sends is passed over.
	if (c->watching)
		return;
	for (size_t i = 0; i < n && !c->closing; i++) {
		if (buf[i] == '\n') {
			take_line(c);
			if (c->watching)
				return;
			if (c->awaits_reload) {
				c->held.assign(buf + i + 1, n - i - 1);
				return;
			}
		} else if (c->line_len == CONTROL_LINE_MAX) {
			c->out += error_reply("request longer than 255 bytes: send one command "
					      "of at most 255 bytes a line");
			close_after(c);
		} else {
			c->line[c->line_len++] = buf[i];
		}
	}
}

int control_poll_fds(pollfd *fds)
{
	int n = 0;
	if (control_sock < 0 && status_sock < 0)
		return 0;
	fds[n++] = {control_sock, POLLIN, 0};
	fds[n++] = {status_sock, POLLIN, 0};
	for (control_conn &c : conns) {
		if (c.fd < 0)
			continue;
		// A client is read only once it has taken its replies, so one
		// that sends and never reads cannot make the queue grow.
		short events = 0;
		if (!c.closing && !c.awaits_reload && (c.watching || c.out.empty()))
			events |= POLLIN;
		if (!c.out.empty())
			events |= POLLOUT;
		fds[n++] = {c.fd, events, 0};
	}
	return n;
}

static control_conn *conn_of(int fd)
{
	for (control_conn &c : conns)
		if (c.fd == fd)
			return &c;
	return nullptr;
}

void control_serve(const pollfd *fds, int n)
{
	if (n == 0)
		return;
	for (int i = 2; i < n; i++) {
		control_conn *c = conn_of(fds[i].fd);
		if (!c || !fds[i].revents)
			continue;
		if (fds[i].revents & POLLIN)
			read_conn(c);
		else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
			close_conn(c);
	}
	if (fds[0].revents & POLLIN)
		accept_conn(control_sock, false);
	if (fds[1].revents & POLLIN)
		accept_conn(status_sock, true);
	// One write for each client with something queued, the events of
	// this whole iteration at once.
	for (control_conn &c : conns) {
		if (c.fd < 0 || c.out.empty())
			continue;
		flush_conn(&c);
		if (c.closing && c.out.empty())
			close_conn(&c);
	}
}

void control_close_idle()
{
	if (conn_count == 0)
		return;
	const RTPTime limit(CONTROL_IDLE_SECONDS, 0);
	for (control_conn &c : conns) {
		if (c.fd < 0 || c.watching)
			continue;
		RTPTime idle = RTPTime::CurrentTime();
		idle -= c.since;
		if (!(idle > limit))
			continue;
		if (c.closing) {
			close_conn(&c);
			continue;
		}
		c.out += error_reply("no whole request in 10 s: closing; send one command a line");
		close_after(&c);
		flush_conn(&c);
		if (c.out.empty())
			close_conn(&c);
	}
}

void control_close()
{
	if (watched()) {
		std::string e;
		event_begin(e, "stopping");
		event_send(e);
	}
	for (control_conn &c : conns) {
		if (c.fd < 0)
			continue;
		flush_conn(&c);
		close_conn(&c);
	}
	if (control_sock >= 0) {
		close(control_sock);
		unlink(control_file.c_str());
		control_sock = -1;
	}
	if (status_sock >= 0) {
		close(status_sock);
		unlink(status_file.c_str());
		status_sock = -1;
	}
	control_file.clear();
	status_file.clear();
}

void control_reload_done(const char *why_not)
{
	for (control_conn &c : conns) {
		if (c.fd < 0 || !c.awaits_reload)
			continue;
		c.awaits_reload = false;
		c.since = RTPTime::CurrentTime();
		c.out += reload_reply(why_not);
		std::string held;
		held.swap(c.held);
		take_bytes(&c, held.data(), held.size());
	}
}
