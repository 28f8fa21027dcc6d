// SPDX-License-Identifier: GPL-3.0-or-later
#include "netns_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Builds the surroundings of an end-to-end test by running the ip command, forking the server
// binary and opening sockets inside named network namespaces. Namespaces, sockets and servers go
// into the e2e_env as they are made, and env_cleanup takes down what is listed there, while
// run_quiet and run_binary reap their own children. A started server is followed through its log
// file: server_start, server_reload and log_wait read it again and again until an exact message
// has appeared often enough. Deadlines are computed from the monotonic clock, so a change of the
// system time cannot stretch or cut them.
long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void sleep_ms(int ms)
{
	// nanosleep wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
	// 500000000 ns.
	timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

// Forks and execs directly, so an argument reaches the command as it stands, with no quoting. A
// command that cannot be run ends with status 127 and so counts as failed.
bool run_quiet(const std::vector<std::string> &args)
{
	pid_t pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0) {
			dup2(null, 1);
			dup2(null, 2);
		}
		std::vector<char *> argv;
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		// _exit, not exit: the child is a copy of the test process and must not run its exit
		// handlers or flush its buffered output a second time.
		_exit(127);
	}
	int status = 0;
	// 1000 rounds of 10 ms make the limit of about 10 s.
	for (int i = 0; i < 1000; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return WIFEXITED(status) && WEXITSTATUS(status) == 0;
		sleep_ms(10);
	}
	kill(pid, SIGKILL);
	// Blocks only until the kill has taken effect, and leaves no zombie behind.
	waitpid(pid, &status, 0);
	return false;
}

bool env_init(e2e_env *env)
{
	// A writable array, because mkdtemp replaces the six X in place with the name it chose.
	char tmpl[] = "/tmp/orvela_e2e.XXXXXX";
	if (!mkdtemp(tmpl))
		return false;
	env->dir = tmpl;
	return true;
}

// Servers go first, then sockets, then namespaces: a process or an open socket keeps a network
// namespace alive even after its name is deleted. The lists and dir are emptied on the way, so a
// second call finds nothing left to do.
void env_cleanup(e2e_env *env)
{
	for (e2e_server &srv : env->servers) {
		// The pid must be positive, since kill(-1) would signal every process it may reach. A
		// server already reaped is skipped because its pid may belong to another process by now.
		if (srv.pid > 0 && !srv.exited) {
			kill(-srv.pid, SIGKILL);
			kill(srv.pid, SIGKILL);
			waitpid(srv.pid, &srv.status, 0);
			srv.exited = true;
		}
	}
	for (int fd : env->sockets)
		close(fd);
	env->sockets.clear();
	for (const std::string &ns : env->namespaces)
		run_quiet({"ip", "netns", "del", ns});
	env->namespaces.clear();
	if (!env->dir.empty()) {
		// With an error_code, remove_all reports a failure there instead of throwing out of the
		// cleanup.
		std::error_code ec;
		std::filesystem::remove_all(env->dir, ec);
		env->dir.clear();
	}
}

std::string ns_create(e2e_env *env)
{
	// A test that crashed leaves its namespaces behind, and a later
	// process may get the same process ID: a name that is taken is
	// passed over for the next one.
	std::string name;
	for (int tries = 0;; tries++) {
		name = "orvela_e2e_" + std::to_string(getpid()) + "_" +
		       std::to_string(env->counter++);
		if (run_quiet({"ip", "netns", "add", name}))
			break;
		// Only a name that exists under /run/netns is worth another try; any other failure, such
		// as a missing ip command, would just repeat. With tries counted from 0, at most 21 names
		// are tried.
		if (tries == 20 || access(("/run/netns/" + name).c_str(), F_OK) != 0)
			return "";
	}
	// Recorded before the loopback is brought up, so that env_cleanup deletes the namespace even
	// if the next step fails.
	env->namespaces.push_back(name);
	if (!run_quiet({"ip", "-n", name, "link", "set", "lo", "up"}))
		return "";
	return name;
}

std::string veth_create(e2e_env *env, const std::string &ns_a, const std::string &cidr_a,
			const std::string &ns_b, const std::string &cidr_b)
{
	// Interface names hold at most 15 characters.
	std::string base = "ov" + std::to_string(getpid()) + "x" + std::to_string(env->counter++);
	// Both names differ only in the last letter, which veth_peer relies on. With a 7-digit process
	// ID, "ov", "x" and the letter, 4 digits are left for the counter within the 15 characters.
	std::string a = base + "a", b = base + "b";
	return veth_make(ns_a, a, cidr_a, ns_b, b, cidr_b) ? a : "";
}

bool addr_add(const std::string &ns, const std::string &dev, const std::string &cidr)
{
	// Without duplicate address detection an IPv6 address can be bound
	// to at once, instead of a second or two later.
	if (cidr.find(':') != std::string::npos)
		return run_quiet({"ip", "-n", ns, "addr", "add", cidr, "dev", dev, "nodad"});
	return run_quiet({"ip", "-n", ns, "addr", "add", cidr, "dev", dev});
}

bool veth_make(const std::string &ns_a, const std::string &a, const std::string &cidr_a,
	       const std::string &ns_b, const std::string &b, const std::string &cidr_b)
{
	// The chain stops at the first command that fails and undoes nothing; interfaces already made
	// go away with their namespaces.
	return run_quiet({"ip", "link", "add", a, "netns", ns_a, "type", "veth", "peer", "name", b,
			  "netns", ns_b}) &&
	       addr_add(ns_a, a, cidr_a) && addr_add(ns_b, b, cidr_b) &&
	       run_quiet({"ip", "-n", ns_a, "link", "set", a, "up"}) &&
	       run_quiet({"ip", "-n", ns_b, "link", "set", b, "up"});
}

bool linked_pair(e2e_env *env, const std::string &cidr_a, const std::string &cidr_b,
		 std::string *ns_a, std::string *ns_b, std::string *if_a)
{
	*ns_a = ns_create(env);
	*ns_b = ns_create(env);
	*if_a = ns_a->empty() || ns_b->empty() ? "" : veth_create(env, *ns_a, cidr_a, *ns_b, cidr_b);
	// EXPECT records the failure without leaving the function, so the caller still gets false and
	// decides whether to go on.
	EXPECT_NE(*if_a, "") << "namespaces or veth pair not made";
	return !if_a->empty();
}

std::string veth_peer(const std::string &if_a)
{
	// Swaps the final letter: ov812x3a gives ov812x3b. It holds only for names that veth_create
	// returned, not for names passed freely to veth_make.
	return if_a.substr(0, if_a.size() - 1) + "b";
}

static bool write_config_file(const std::string &path, const server_cfg &cfg)
{
	// Opening truncates the file, so server_reload can write new settings over the old ones at the
	// same path.
	std::ofstream f(path);
	f << "# generated for an end-to-end test\n"
	  << "OWNER=" << cfg.owner << "\n"
	  << "LOCAL_USER=" << cfg.local_user << "\n"
	  << "LISTEN_IF=" << cfg.listen_if << "\n"
	  << "LISTEN_IP=" << cfg.listen_ip << "\n"
	  << "LISTEN_PORT=" << cfg.listen_port << "\n"
	  << "GW_IP=" << cfg.gw_ip << "\n"
	  << "GW_PORT=" << cfg.gw_port << "\n"
	  << "ALLOW=" << cfg.allow << "\n"
	  << "MAX_USERS=" << cfg.max_users << "\n"
	  << "LINK=" << cfg.link << "\n"
	  << "USERS=" << cfg.users << "\n";
	if (!cfg.link_source.empty())
		f << "LINK_SOURCE=" << cfg.link_source << "\n";
	// 0 is written as a setting of its own; only a negative value leaves the line out.
	if (cfg.talk_limit >= 0)
		f << "TALK_LIMIT=" << cfg.talk_limit << "\n";
	// Closed before the check, so that an error in the last flush counts too, and so that the
	// whole file is there before a server is started or signalled.
	f.close();
	return !f.fail();
}

std::string write_config(e2e_env *env, const server_cfg &cfg)
{
	std::string path = env->dir + "/srv" + std::to_string(env->counter++) + ".cfg";
	return write_config_file(path, cfg) ? path : "";
}

int enter_ns(const std::string &ns)
{
	// The old namespace has to be opened before setns, because afterwards this path leads to the
	// new one. setns moves only the calling thread, hence thread-self.
	int old = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
	if (old < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
		if (old >= 0)
			close(old);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	close(fd);
	return old;
}

void leave_ns(int old)
{
	// Also closes the descriptor, so each value from enter_ns can be used here just once.
	setns(old, CLONE_NEWNET);
	close(old);
}

// In a child about to run the server: its own process group, so that the
// cleanup reaches everything it might start; death with the test if the
// test dies; and the namespace ns, if one is named.
static void child_setup(const std::string &ns, const std::string &resolv_conf = "")
{
	// The negative pid that env_cleanup and run_binary pass to kill addresses this group.
	setpgid(0, 0);
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	// The name servers the test chose, seen by this process alone.
	if (!resolv_conf.empty() &&
	    (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	     mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0))
		_exit(125);
	if (ns.empty())
		return;
	int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
	if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
		_exit(126);
}

// The returned index stays valid as more servers are added, but a pointer or reference into
// env->servers may not, since push_back can move the elements.
int server_spawn(e2e_env *env, const std::string &ns, const server_cfg &cfg,
		 const std::string &state_dir)
{
	std::string cfg_path = write_config(env, cfg);
	// A second number from the counter, so the log and output files share one that differs from
	// the configuration file's: srv4.cfg may go with srv5.log and srv5.out.
	int n = env->counter++;
	std::string log = env->dir + "/srv" + std::to_string(n) + ".log";
	std::string out = env->dir + "/srv" + std::to_string(n) + ".out";
	if (cfg_path.empty())
		return -1;

	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		// The exit status tells which step failed: 125 for the private resolv.conf, 126 for the
		// network namespace, 127 for the exec. The mounts are made private before the bind, so it
		// does not spread to the rest of the machine.
		child_setup(ns, cfg.resolv_conf);
		// Set or removed explicitly, so that a value in the test's own environment never reaches
		// the server.
		if (!state_dir.empty())
			setenv("STATE_DIRECTORY", state_dir.c_str(), 1);
		else
			unsetenv("STATE_DIRECTORY");
		if (!env->runtime_dir.empty())
			setenv("RUNTIME_DIRECTORY", env->runtime_dir.c_str(), 1);
		else
			unsetenv("RUNTIME_DIRECTORY");
		int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (o >= 0) {
			dup2(o, 1);
			dup2(o, 2);
		}
		execl(ORVELA_SRV_PATH, ORVELA_SRV_PATH, cfg_path.c_str(), log.c_str(), (char *)nullptr);
		_exit(127);
	}
	// Done in the parent as well as in the child, so the group exists whichever of the two runs
	// first; the call that comes later does no harm.
	setpgid(pid, pid);
	e2e_server srv;
	srv.pid = pid;
	srv.ns = ns;
	srv.log = log;
	srv.cfg = cfg_path;
	srv.out = out;
	env->servers.push_back(srv);
	return (int)env->servers.size() - 1;
}

int server_start(e2e_env *env, const std::string &ns, const server_cfg &cfg,
		 const std::string &state_dir)
{
	int idx = server_spawn(env, ns, cfg, state_dir);
	if (idx < 0)
		return -1;
	const std::string log = env->servers[idx].log;
	long deadline = now_ms() + 5000;
	while (now_ms() < deadline) {
		if (log_count(log, "orvela_srv v1.6 initialized...entering processing loop\n") == 1)
			return idx;
		// A server that has died ends the wait at once instead of after 5 s. One that is merely
		// slow stays in env->servers, where env_cleanup will kill it.
		if (!server_running(&env->servers[idx]))
			return -1;
		sleep_ms(20);
	}
	return -1;
}

bool server_reload(e2e_server *srv, const server_cfg &cfg, bool expect_valid)
{
	std::string last = expect_valid ? "Configuration reloaded from " + srv->cfg + "\n"
					: "Running configuration kept\n";
	// Counted before the signal, so lines from earlier reloads cannot satisfy the wait: with one
	// such line already there, log_wait must see two.
	int before = log_count(srv->log, last);
	int ends = log_count(srv->log, "State: end\n");
	return write_config_file(srv->cfg, cfg) && kill(srv->pid, SIGHUP) == 0 &&
	       log_wait(srv->log, last, 3000, before + 1) &&
	       log_wait(srv->log, "State: end\n", 1000, ends + 1);
}

bool server_ended(e2e_server *srv, int timeout_ms)
{
	// Counts the sleeps rather than the clock, so the wait can run a little over timeout_ms. The
	// check after the loop covers the last sleep, and a timeout of 0 still checks once.
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (!server_running(srv))
			return true;
		sleep_ms(10);
	}
	return !server_running(srv);
}

bool server_running(e2e_server *srv)
{
	if (srv->pid <= 0 || srv->exited)
		return false;
	// With WNOHANG waitpid gives 0 while the process runs. Once it has been reaped the status is
	// kept in srv, and exited stops any further use of the pid.
	if (waitpid(srv->pid, &srv->status, WNOHANG) == srv->pid) {
		srv->exited = true;
		return false;
	}
	return true;
}

// An IPv4 or IPv6 socket address for ip:port.
static socklen_t socket_address(const char *ip, int port, sockaddr_in6 *out)
{
	*out = {};
	// A colon occurs in IPv6 text but not in dotted IPv4. The sockaddr_in6 is the larger
	// structure, so it has room for either, and the returned length tells the kernel which one it
	// holds.
	if (strchr(ip, ':')) {
		out->sin6_family = AF_INET6;
		out->sin6_port = htons(port);
		inet_pton(AF_INET6, ip, &out->sin6_addr);
		return sizeof *out;
	}
	sockaddr_in *a = (sockaddr_in *)out;
	a->sin_family = AF_INET;
	a->sin_port = htons(port);
	a->sin_addr.s_addr = inet_addr(ip);
	return sizeof *a;
}

int udp_open(e2e_env *env, const std::string &ns, const char *ip, int port, bool broadcast)
{
	sockaddr_in6 a;
	socklen_t alen = socket_address(ip, port, &a);
	int old = enter_ns(ns);
	if (old < 0)
		return -1;
	// Close-on-exec keeps servers and commands started later from inheriting the socket and
	// holding its port after the test closed it.
	int fd = socket(a.sin6_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	// A socket belongs to the namespace it was created in, so the thread can return before the
	// bind. Returning before fd is checked restores the namespace on failure too.
	leave_ns(old);
	if (fd < 0)
		return -1;
	// Recorded before bind, so env_cleanup closes the socket even when the bind fails and the
	// caller only gets -1.
	env->sockets.push_back(fd);
	int one = 1;
	if (broadcast)
		setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
	if (a.sin6_family == AF_INET6)
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
	if (bind(fd, (sockaddr *)&a, alen) != 0)
		return -1;
	return fd;
}

bool udp_send(int fd, const char *ip, int port, const void *data, size_t len)
{
	sockaddr_in6 a;
	socklen_t alen = socket_address(ip, port, &a);
	return sendto(fd, data, len, 0, (sockaddr *)&a, alen) == (ssize_t)len;
}

int udp_recv(int fd, unsigned char *buf, size_t size, int timeout_ms, sockaddr_in *from)
{
	pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) != 1)
		return -1;
	sockaddr_in a = {};
	socklen_t alen = sizeof a;
	// MSG_DONTWAIT keeps the time limit: Linux may report a datagram as readable and then drop it
	// for a bad checksum, and a blocking call would hang. A datagram longer than size is cut to
	// size.
	ssize_t n = recvfrom(fd, buf, size, MSG_DONTWAIT, (sockaddr *)&a, &alen);
	if (from)
		*from = a;
	return (int)n;
}

int udp_recv_stream(int fd, unsigned char *buf, size_t size, int timeout_ms, sockaddr_in *from)
{
	// One deadline for the whole call, so keepalives that are skipped do not extend it.
	long deadline = now_ms() + timeout_ms;
	for (int i = 0; i < 50; i++) {
		long left = deadline - now_ms();
		if (left < 0)
			return -1;
		int n = udp_recv(fd, buf, size, (int)left, from);
		// Length alone marks a keepalive. A timeout (-1) also leaves here, and after 50 keepalives
		// in a row the function gives up.
		if (n != 7)
			return n;
	}
	return -1;
}

std::vector<std::vector<unsigned char>> udp_collect_stream(int fd, int quiet_ms)
{
	std::vector<std::vector<unsigned char>> got;
	unsigned char buf[2048];
	for (int i = 0; i < 50; i++) {
		// Each datagram that is kept starts a new quiet period, while keepalives do not. With
		// quiet_ms 500, a stream with 20 ms gaps is gathered whole, up to 50 datagrams, and the
		// call returns about 500 ms after the last.
		int n = udp_recv_stream(fd, buf, sizeof buf, quiet_ms);
		if (n < 0)
			break;
		got.emplace_back(buf, buf + n);
	}
	return got;
}

int udp_port(int fd)
{
	// Serves IPv6 sockets too: the address is cut to this size, but the port sits at the same
	// offset in both structures.
	sockaddr_in a = {};
	socklen_t alen = sizeof a;
	getsockname(fd, (sockaddr *)&a, &alen);
	return ntohs(a.sin_port);
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	// A file that does not exist yields an empty string, so a log can be watched before the server
	// has created it.
	s << f.rdbuf();
	return s.str();
}

// Two digits at s[pos]; -1 if they are not there.
static int two_digits(const std::string &s, size_t pos)
{
	if (pos + 2 > s.size() || !isdigit((unsigned char)s[pos]) ||
	    !isdigit((unsigned char)s[pos + 1]))
		return -1;
	return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

size_t stamp_length(const std::string &line, struct tm *when)
{
	// A year of at least 0 proves that the line has 6 characters, which the compare at position 6
	// needs in order not to throw; the checks run left to right for that reason.
	int mon = two_digits(line, 0), day = two_digits(line, 2), year = two_digits(line, 4);
	if (mon < 1 || mon > 12 || day < 1 || day > 31 || year < 0 ||
	    line.compare(6, 4, " at ") != 0)
		return 0;
	size_t p = 10;
	int hour = -1;
	// One digit before the colon is taken as the hour, so 0:05 and 9:05 pass. Two digits must not
	// begin with 0: 09:05 leaves hour at -1 and is refused.
	if (p + 1 < line.size() && isdigit((unsigned char)line[p]) && line[p + 1] == ':') {
		hour = line[p] - '0';
		p += 1;
	} else if (line[p] != '0') {
		hour = two_digits(line, p);
		p += 2;
	}
	if (hour < 0 || hour > 23 || p >= line.size() || line[p] != ':')
		return 0;
	int min = two_digits(line, p + 1);
	if (min < 0 || min > 59 || p + 3 >= line.size() || line[p + 3] != ':')
		return 0;
	int sec = two_digits(line, p + 4);
	// 60 is allowed for a leap second.
	if (sec < 0 || sec > 60 || p + 6 >= line.size() || line[p + 6] != ':')
		return 0;
	if (when) {
		*when = {};
		when->tm_mon = mon - 1;
		when->tm_mday = day;
		// struct tm counts years from 1900 and the stamp's two digits mean 20YY: 24 becomes 124.
		when->tm_year = 100 + year;
		when->tm_hour = hour;
		when->tm_min = min;
		when->tm_sec = sec;
		when->tm_isdst = -1;
	}
	// p stands on the colon after the hour, and ":MM:SS:" is 7 characters. "010224 at 9:05:07:"
	// has p = 11 and gives 18.
	return p + 7;
}

std::vector<std::string> log_messages(const std::string &log)
{
	std::vector<std::string> msgs;
	std::string text = read_file(log);
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		// A line still being written has no newline yet; leave it.
		if (nl == std::string::npos)
			break;
		std::string line = text.substr(start, nl - start + 1);
		// A line without a valid stamp has stamp length 0 and is kept whole, such as the later
		// lines of a longer message.
		msgs.push_back(line.substr(stamp_length(line, nullptr)));
		start = nl + 1;
	}
	return msgs;
}

int log_count(const std::string &log, const std::string &msg)
{
	int n = 0;
	for (const std::string &m : log_messages(log))
		if (m == msg)
			n++;
	return n;
}

bool log_wait(const std::string &log, const std::string &msg, int timeout_ms, int count)
{
	long deadline = now_ms() + timeout_ms;
	for (;;) {
		// Checked before the deadline, so a timeout of 0 still looks once. count is the total in
		// the log, including lines from before the call.
		if (log_count(log, msg) >= count)
			return true;
		if (now_ms() >= deadline)
			return false;
		sleep_ms(20);
	}
}

int run_binary(const std::vector<std::string> &args, const std::string &cwd,
	       std::string *out, std::string *err, const std::string &ns, int timeout_ms)
{
	int pipefd[2], errfd[2] = {-1, -1};
	if (pipe(pipefd) != 0)
		return -1;
	if (err && pipe(errfd) != 0) {
		close(pipefd[0]);
		close(pipefd[1]);
		return -1;
	}
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		child_setup(ns);
		close(pipefd[0]);
		dup2(pipefd[1], 1);
		if (err) {
			close(errfd[0]);
			dup2(errfd[1], 2);
		}
		if (chdir(cwd.c_str()) != 0)
			_exit(126);
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(ORVELA_SRV_PATH));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(ORVELA_SRV_PATH, argv.data());
		_exit(127);
	}
	// The parent must give up its write ends, or the pipes would never report their end.
	close(pipefd[1]);
	if (err) {
		close(errfd[1]);
		err->clear();
	}
	out->clear();
	// Both pipes are read until each has reached its end (or the time is
	// up); a pipe that has ended is left out of the poll.
	pollfd p[2] = {{pipefd[0], POLLIN, 0}, {errfd[0], POLLIN, 0}};
	// Without err, p[1].fd is -1 from the start; poll ignores negative descriptors and the loop
	// then ends with standard output alone.
	std::string *into[2] = {out, err};
	// Shared by the reading and by the wait for the exit below, so timeout_ms limits both
	// together.
	long deadline = now_ms() + timeout_ms;
	char buf[1024];
	while (p[0].fd >= 0 || p[1].fd >= 0) {
		long left = deadline - now_ms();
		if (left <= 0 || poll(p, 2, (int)left) < 1)
			break;
		for (int i = 0; i < 2; i++) {
			// A hang-up alone is also read: data still in the pipe comes first, and only then does
			// read return 0 and retire the entry.
			if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			ssize_t n = read(p[i].fd, buf, sizeof buf);
			if (n <= 0)
				p[i].fd = -1;
			else
				into[i]->append(buf, n);
		}
	}
	close(pipefd[0]);
	if (err)
		close(errfd[0]);
	int status = 0;
	for (;;) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			break;
		if (now_ms() >= deadline) {
			// The group is killed to reach whatever the binary started; the second kill covers a
			// child that has not yet made its own group.
			kill(-pid, SIGKILL);
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		sleep_ms(10);
	}
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	// The shell's convention for death by signal: SIGSEGV, 11, gives 139.
	return 128 + WTERMSIG(status);
}

void E2eTest::SetUp()
{
	// GTEST_SKIP returns from this function only, so a derived SetUp has to check IsSkipped before
	// going on. GoogleTest still calls TearDown, which finds an empty env.
	if (geteuid() != 0)
		GTEST_SKIP() << "SKIP: the end-to-end tests need root, for their network namespaces";
	ASSERT_TRUE(env_init(&env));
}

void E2eTest::TearDown()
{
	// A server that died during the test (a crash, a sanitizer report)
	// is a failure of its own, whatever the test saw.
	for (e2e_server &srv : env.servers) {
		// A server whose end the test itself observed, through server_running or server_ended, has
		// exited set and is not reported. The check must come before env_cleanup, which kills the
		// servers and deletes their logs.
		if (srv.pid > 0 && !srv.exited && !server_running(&srv)) {
			ADD_FAILURE() << "orvela_srv in " << srv.ns << " ended during the test, wait status "
				      << srv.status << "\n--- its log:\n" << read_file(srv.log);
		}
	}
	env_cleanup(&env);
}
