// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/rtptime.h"
#include "base/unit_directory.h"
#include "log/events.h"
#include "log/json.h"
#include "log/trace.h"
#include "shell/control_commands.h"
#include "shell/reload.h"

// One client.
struct control_conn {
	int fd = -1;		       // -1: the slot is free
	bool read_only = false;	       // came in on the status socket
	bool watching = false;	       // gets the events
	bool closing = false;	       // closed once its queue is written
	bool awaits_reload = false;    // its reload's reply comes at the reload's end
	unsigned reloads_seen = 0;     // reloads ended when it began to wait
	bool sent_all = false;	       // it has closed its side: no more requests
	std::string in;		       // received, not yet taken as requests
	std::deque<shared_reply> out;  // replies to write, in order
	size_t out_sent = 0;	       // of the first
	size_t out_bytes = 0;	       // held in out
	std::string events;	       // queued after out
	RTPTime since;		       // last whole line, or the start of its close
	std::string user;	       // the peer's user name, for the log
};

static const int CONNECTIONS = CONTROL_CONNECTIONS + STATUS_CONNECTIONS;

static int control_sock = -1;
static int status_sock = -1;
static std::string control_file;
static std::string status_file;
static control_conn conns[CONNECTIONS];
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
		traceit("Control sockets %s and %s open\n", control_file.c_str(),
			status_file.c_str());
	else if (control_sock < 0 && status_sock < 0)
		traceit("Control sockets %s and %s not made, errno=%d\n", control_file.c_str(),
			status_file.c_str(), control_err);
	else if (control_sock < 0)
		traceit("Control socket %s not made, errno=%d\n", control_file.c_str(),
			control_err);
	else
		traceit("Control socket %s not made, errno=%d\n", status_file.c_str(), status_err);
	if (control_sock < 0)
		control_file.clear();
	if (status_sock < 0)
		status_file.clear();
}

// What is held for the client: the replies and events still to write.
static size_t held(const control_conn *c)
{
	return c->out_bytes + c->events.size();
}

size_t control_queued()
{
	size_t n = 0;
	for (const control_conn &c : conns)
		n += held(&c);
	return n;
}

static void close_conn(control_conn *c)
{
	close(c->fd);
	if (c->watching && --watcher_count == 0)
		event_sink = nullptr;
	*c = control_conn();
	// What the clients held goes back to the system with the last of
	// them: a status reply is some 200 kB at full tables, and the heap
	// keeps what is freed unless asked.
	if (--conn_count == 0)
		malloc_trim(0);
}

// The events queued so far, as one piece to write.
static void seal_events(control_conn *c)
{
	if (c->events.empty())
		return;
	c->out_bytes += c->events.size();
	c->out.push_back(std::make_shared<const std::string>(std::move(c->events)));
	c->events = std::string();
}

// Queues a reply after what is queued already, events included.
static void queue_reply(control_conn *c, shared_reply r)
{
	seal_events(c);
	c->out_bytes += r->size();
	c->out.push_back(std::move(r));
}

static void queue_text(control_conn *c, std::string text)
{
	queue_reply(c, std::make_shared<const std::string>(std::move(text)));
}

// Writes at most CONTROL_WRITE_PIECE bytes of what is queued, as far as
// the socket takes them; each reply is let go once it is written.
static void flush_conn(control_conn *c)
{
	seal_events(c);
	size_t budget = CONTROL_WRITE_PIECE;
	while (!c->out.empty() && budget > 0) {
		const std::string &first = *c->out.front();
		size_t n = std::min(first.size() - c->out_sent, budget);
		ssize_t sent = send(c->fd, first.data() + c->out_sent, n,
				    MSG_NOSIGNAL | MSG_DONTWAIT);
		if (sent < 0 && errno == EINTR)
			continue;
		if (sent < 0 && errno == EAGAIN)
			return;
		if (sent <= 0) {
			// The peer has gone; nothing more can reach it.
			c->out.clear();
			c->out_sent = 0;
			c->out_bytes = 0;
			c->closing = true;
			return;
		}
		budget -= size_t(sent);
		c->out_sent += size_t(sent);
		if (c->out_sent == first.size()) {
			c->out_bytes -= first.size();
			c->out.pop_front();
			c->out_sent = 0;
		}
	}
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
		if (held(&c) + event.size() + 1 > WATCH_QUEUE_MAX) {
			// Its last line, past the bound by that line alone.
			std::string e;
			event_begin(e, "overflow");
			json_close(e, '}');
			c.events += e;
			c.events += '\n';
			close_after(&c);
			continue;
		}
		c.events += event;
		c.events += '\n';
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

// The refusal of a connection past its socket's limit, written before
// the close and the close made gently: the server's side shut for
// writing first and what the client sent already taken off, so that
// the client reads the reason rather than a reset.
static void refuse(int fd, int limit)
{
	std::string reply = error_reply(too_many_connections_text(limit).c_str());
	send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
	shutdown(fd, SHUT_WR);
	char buf[512];
	while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
	}
	close(fd);
}

static void accept_conn(int listener, bool read_only)
{
	int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (fd < 0)
		return;
	// Each socket its own places: watchers of the status socket leave
	// the control socket's to root.
	int limit = read_only ? STATUS_CONNECTIONS : CONTROL_CONNECTIONS;
	int taken = 0;
	for (const control_conn &c : conns)
		taken += c.fd >= 0 && c.read_only == read_only;
	if (taken >= limit) {
		refuse(fd, limit);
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

// Whether the client's next request may be taken now: it has taken the
// replies to those before, and no reload keeps it waiting.
static bool may_ask(const control_conn *c)
{
	return !c->closing && !c->watching && !c->awaits_reload && held(c) == 0;
}

// The longest line the buffer holds: the request and a carriage return
// before its newline.
static const size_t LINE_ROOM = CONTROL_LINE_MAX + 1;

// A whole request waits in what the client sent, or one too long to be
// one.
static bool request_waits(const control_conn *c)
{
	return c->in.find('\n') != std::string::npos || c->in.size() > LINE_ROOM ||
	       (c->in.size() == LINE_ROOM && c->in.back() != '\r');
}

// The client's next request, answered: one an iteration.
static void take_request(control_conn *c)
{
	size_t nl = c->in.find('\n');
	size_t len = nl == std::string::npos ? c->in.size() : nl;
	// A carriage return before the newline is dropped before the
	// length counts.
	size_t used = len;
	if (len > 0 && c->in[len - 1] == '\r')
		len--;
	if (nl == std::string::npos || len > size_t(CONTROL_LINE_MAX)) {
		queue_text(c, error_reply(line_too_long_text().c_str()));
		close_after(c);
		return;
	}
	c->since = RTPTime::CurrentTime();
	after_reply then;
	shared_reply reply = control_answer(c->in.data(), int(len), c->read_only, c->user.c_str(),
					    &then);
	c->in.erase(0, used + 1);
	if (then == after_reply::await_reload) {
		// Its reply comes when the reload ends.
		c->awaits_reload = true;
		c->reloads_seen = reloads_ended();
		seal_events(c);
		return;
	}
	queue_reply(c, std::move(reply));
	if (then == after_reply::watch) {
		c->watching = true;
		watcher_count++;
		event_sink = queue_event;
		// A watcher has said all it can say; what it sends is passed
		// over.
		c->in.clear();
	}
}

static void read_conn(control_conn *c)
{
	char buf[512];
	ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n < 0 || (n == 0 && c->watching)) {
		close_conn(c);
		return;
	}
	if (n == 0) {
		// It has sent all it will: its requests are still answered.
		c->sent_all = true;
		return;
	}
	if (!c->watching)
		c->in.append(buf, size_t(n));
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
		// A client is read only once it has taken its replies and its
		// requests so far, so one that sends and never reads cannot
		// make the queue grow.
		short events = 0;
		bool waits = may_ask(&c) && request_waits(&c);
		if (c.watching || (may_ask(&c) && !waits && !c.sent_all))
			events |= POLLIN;
		// A request that waits has the wait return at once: the socket
		// can be written to.
		if (held(&c) > 0 || waits)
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

// The clients that wait for a reload (asked within a second of the
// last, or while one waited for its host names) get the reply of the
// one that has ended since they began to wait, before any request of
// this iteration can start another.
static void answer_reload_waiters()
{
	shared_reply reply;
	for (control_conn &c : conns) {
		if (c.fd < 0 || !c.awaits_reload || c.reloads_seen == reloads_ended())
			continue;
		if (!reply)
			reply = std::make_shared<const std::string>(
				reload_reply(last_reload_result()));
		c.awaits_reload = false;
		c.since = RTPTime::CurrentTime();
		queue_reply(&c, reply);
	}
}

void control_serve(const pollfd *fds, int n)
{
	if (n == 0)
		return;
	// A new iteration: the state may have changed since the last
	// status reply.
	status_reply_forget();
	answer_reload_waiters();
	for (int i = 2; i < n; i++) {
		control_conn *c = conn_of(fds[i].fd);
		if (!c || !fds[i].revents)
			continue;
		if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
			close_conn(c);
		else if (fds[i].revents & POLLIN)
			read_conn(c);
	}
	if (fds[0].revents & POLLIN)
		accept_conn(control_sock, false);
	if (fds[1].revents & POLLIN)
		accept_conn(status_sock, true);
	// For each client one request taken and one piece written; the
	// events of this whole iteration go at once.
	for (control_conn &c : conns) {
		if (c.fd < 0)
			continue;
		if (may_ask(&c) && request_waits(&c))
			take_request(&c);
		if (held(&c) > 0)
			flush_conn(&c);
		bool done = c.sent_all && may_ask(&c) && !request_waits(&c);
		if ((c.closing || done) && held(&c) == 0)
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
		queue_text(&c, error_reply(idle_text().c_str()));
		close_after(&c);
		flush_conn(&c);
		if (held(&c) == 0)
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
