// SPDX-License-Identifier: GPL-3.0-or-later
// The test world of the fan-out benchmark and the soak test: a server
// namespace and a repeater namespace joined by one veth pair, sockets
// opened in either, the real server started in the server namespace,
// and the figures of a process read from /proc.
//
// Names carry the pid, so runs never collide. Only 198.18.0.0/30 is
// used on the veth link and 127.0.0.0/8 on the server namespace's own
// loopback. world_cleanup takes everything down and is safe to call
// twice; callers also call it from their signal handlers.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

constexpr const char *SERVER_VETH_IP = "198.18.0.1";
constexpr const char *REPEATER_VETH_IP = "198.18.0.2";
constexpr int GATEWAY_FRAME_PORT = 20000;
constexpr int GATEWAY_PORT = 40000;	// GW_PORT: where the talker's stream goes

struct world {
	char server_ns[32];
	char repeater_ns[32];
	char far_ns[32] = "";	// a third host, when a benchmark adds it (more_links.h)
	char server_if[16];	// veth end in the server namespace
	char repeater_if[16];
	char dir[64];		// temporary directory for configs and logs
	int home_ns = -1;	// our own network namespace
	bool made = false;
	pid_t children[8];
	int nchildren = 0;
};

inline bool run_cmd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline bool run_cmd(const char *fmt, ...)
{
	char cmd[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(cmd, sizeof cmd, fmt, ap);
	va_end(ap);
	std::string quiet = std::string(cmd) + " >/dev/null 2>&1";
	return system(quiet.c_str()) == 0;
}

inline double now_mono()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double now_real()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline void world_cleanup(world *w)
{
	for (int i = 0; i < w->nchildren; i++) {
		if (w->children[i] > 0) {
			kill(w->children[i], SIGKILL);
			waitpid(w->children[i], nullptr, 0);
			w->children[i] = -1;
		}
	}
	w->nchildren = 0;
	if (w->made) {
		run_cmd("ip netns del %s", w->server_ns);
		run_cmd("ip netns del %s", w->repeater_ns);
		if (w->far_ns[0])
			run_cmd("ip netns del %s", w->far_ns);
		w->made = false;
	}
	if (w->dir[0]) {
		run_cmd("rm -rf %s", w->dir);
		w->dir[0] = '\0';
	}
}

// tag: a few letters that say whose world it is, e.g. "ofan".
inline bool world_create(world *w, const char *tag)
{
	int pid = int(getpid());
	snprintf(w->server_ns, sizeof w->server_ns, "%s%ds", tag, pid);
	snprintf(w->repeater_ns, sizeof w->repeater_ns, "%s%dr", tag, pid);
	snprintf(w->server_if, sizeof w->server_if, "%.4s%da", tag, pid);
	snprintf(w->repeater_if, sizeof w->repeater_if, "%.4s%db", tag, pid);
	snprintf(w->dir, sizeof w->dir, "/tmp/%s.%d.XXXXXX", tag, pid);
	if (!mkdtemp(w->dir)) {
		w->dir[0] = '\0';
		return false;
	}
	w->home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (!run_cmd("ip netns add %s", w->server_ns))
		return false;
	if (!run_cmd("ip netns add %s", w->repeater_ns)) {
		run_cmd("ip netns del %s", w->server_ns);
		return false;
	}
	w->made = true;
	return run_cmd("ip -n %s link set lo up", w->server_ns) &&
	       run_cmd("ip -n %s link set lo up", w->repeater_ns) &&
	       run_cmd("ip link add %s netns %s type veth peer name %s netns %s",
		       w->server_if, w->server_ns, w->repeater_if, w->repeater_ns) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->server_ns, SERVER_VETH_IP,
		       w->server_if) &&
	       run_cmd("ip -n %s addr add %s/30 dev %s", w->repeater_ns, REPEATER_VETH_IP,
		       w->repeater_if) &&
	       run_cmd("ip -n %s link set %s up", w->server_ns, w->server_if) &&
	       run_cmd("ip -n %s link set %s up", w->repeater_ns, w->repeater_if);
}

// Moves this thread into the named namespace (nullptr: back home).
inline bool enter_ns(world *w, const char *ns)
{
	int fd;
	if (ns) {
		char path[96];
		snprintf(path, sizeof path, "/run/netns/%s", ns);
		fd = open(path, O_RDONLY | O_CLOEXEC);
	} else {
		fd = dup(w->home_ns);
	}
	if (fd < 0)
		return false;
	bool ok = setns(fd, CLONE_NEWNET) == 0;
	close(fd);
	return ok;
}

// Runs work() in a child process inside the far host's namespace, on
// CPU cpu alone when cpu >= 0; the child writes work's result (a plain
// struct R) to a pipe, whose reading end goes to *fd. The child's pid,
// or -1. The world kills the child if the benchmark is cut short.
template <typename R, typename F>
inline pid_t spawn_in_far_ns(world *w, int cpu, F work, int *fd)
{
	int p[2];
	if (pipe(p) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		signal(SIGINT, SIG_DFL);	// the parent alone cleans up
		signal(SIGTERM, SIG_DFL);
		bool pinned = true;
		if (cpu >= 0) {
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(cpu, &one);
			pinned = sched_setaffinity(0, sizeof one, &one) == 0;
		}
		R r;
		if (pinned && enter_ns(w, w->far_ns))
			r = work();
		if (write(p[1], &r, sizeof r) != sizeof r)
			_exit(1);
		_exit(0);
	}
	close(p[1]);
	if (pid < 0) {
		close(p[0]);
		return -1;
	}
	if (w->nchildren < 8)
		w->children[w->nchildren++] = pid;
	*fd = p[0];
	return pid;
}

// A non-blocking UDP socket in namespace ns bound to at, of its family.
inline int udp_socket_in_ns(world *w, const char *ns, const sockaddr *at, socklen_t len,
			    int rcvbuf)
{
	if (!enter_ns(w, ns))
		return -1;
	int fd = socket(at->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd >= 0 && rcvbuf > 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
	if (fd >= 0 && bind(fd, at, len) != 0) {
		close(fd);
		fd = -1;
	}
	enter_ns(w, nullptr);
	return fd;
}

// The same bound to ip:port.
inline int udp_in_ns(world *w, const char *ns, sockaddr_in at, int rcvbuf = 0)
{
	return udp_socket_in_ns(w, ns, (sockaddr *)&at, sizeof at, rcvbuf);
}

inline sockaddr_in ipv4(const char *ip, int port)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	inet_pton(AF_INET, ip, &sin.sin_addr);
	return sin;
}

// Starts argv[0] in namespace ns with standard output into out_path
// (or /dev/null). Returns its pid, or -1.
inline pid_t spawn_in_ns(world *w, const char *ns, char *const argv[], const char *out_path)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(out_path ? out_path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd >= 0) {
			dup2(fd, 1);
			dup2(fd, 2);
			if (fd > 2)
				close(fd);
		}
		setpgid(0, 0);
		if (!enter_ns(w, ns))
			_exit(127);
		execv(argv[0], argv);
		_exit(127);
	}
	if (pid > 0 && w->nchildren < 8)
		w->children[w->nchildren++] = pid;
	return pid;
}

inline void stop_child(world *w, pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	for (int i = 0; i < w->nchildren; i++)
		if (w->children[i] == pid)
			w->children[i] = -1;
}

inline std::string read_text(const char *path)
{
	std::string s;
	FILE *fp = fopen(path, "r");
	if (!fp)
		return s;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
		s.append(buf, n);
	fclose(fp);
	return s;
}

// Waits (bounded) until the file holds the text.
inline bool wait_for_text(const char *path, const char *text, double seconds)
{
	double end = now_mono() + seconds;
	while (now_mono() < end) {
		if (read_text(path).find(text) != std::string::npos)
			return true;
		usleep(20000);
	}
	return false;
}

// CPU time of a process in seconds. /proc/PID/schedstat counts in
// nanoseconds; /proc/PID/stat (utime + stime, the fallback) only in
// clock ticks of 10 ms, too coarse for an idle server.
inline double cpu_seconds(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
	unsigned long long ns = 0;
	std::string sched = read_text(path);
	if (sscanf(sched.c_str(), "%llu", &ns) == 1)
		return double(ns) / 1e9;

	snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
	std::string s = read_text(path);
	size_t paren = s.rfind(')');
	if (paren == std::string::npos)
		return -1;
	// After ") " come the fields from the third on; utime and stime are
	// the 14th and 15th.
	unsigned long long utime = 0, stime = 0;
	const char *p = s.c_str() + paren + 2;
	for (int field = 3; field < 14 && *p; field++) {
		p = strchr(p, ' ');
		if (!p)
			return -1;
		p++;
	}
	if (sscanf(p, "%llu %llu", &utime, &stime) != 2)
		return -1;
	return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// A "Vm...:" line of /proc/PID/status in KiB, or -1.
inline long status_kib(pid_t pid, const char *key)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", int(pid));
	std::string s = read_text(path);
	size_t at = s.find(key);
	if (at == std::string::npos)
		return -1;
	return atol(s.c_str() + at + strlen(key));
}

inline int open_fds(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
	DIR *d = opendir(path);
	if (!d)
		return -1;
	int n = 0;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

inline void raise_fd_limit(rlim_t want)
{
	struct rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_cur < want) {
		rl.rlim_cur = want;
		if (rl.rlim_max < want)
			rl.rlim_max = want;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
}

// The valid eleven-setting configuration of a server in the server
// namespace: capture on listen_if, server socket and gateway on
// listen_ip (127.0.0.1 unless the stations live across the link); the
// gateway on gw_ip where that is given (with a listen_ip of ::).
inline bool write_server_config(const char *path, const char *listen_if, int max_users,
				const char *listen_ip = "127.0.0.1", const char *gw_ip = nullptr)
{
	FILE *fp = fopen(path, "w");
	if (!fp)
		return false;
	fprintf(fp,
		"OWNER=KVZ001\nLOCAL_USER=NOBODY\nLISTEN_IF=%s\nLISTEN_IP=%s\n"
		"LISTEN_PORT=30001\nGW_IP=%s\nGW_PORT=%d\nALLOW=Y\n"
		"MAX_USERS=%d\nLINK=198.18.255.254 KVZ009\nUSERS=NOCALL\n",
		listen_if, listen_ip, gw_ip ? gw_ip : listen_ip, GATEWAY_PORT, max_users);
	fclose(fp);
	return true;
}

// A gateway frame from the repeater, wrapped only in UDP: the payload
// of the datagram the repeater sends to port 20000.
inline int gateway_voice_frame(unsigned char f[29], unsigned char seq, const unsigned char mark[9])
{
	memset(f, 0x5a, 29);
	memcpy(f, "DSRP", 4);
	f[14] = 0x4f;
	f[15] = 0x76;
	f[16] = seq;
	memcpy(f + 17, mark, 9);
	return 29;
}

inline int gateway_header_frame(unsigned char f[58], const char *ur)
{
	memset(f, ' ', 58);
	memcpy(f, "DSRP", 4);
	f[14] = 0x4f;
	f[15] = 0x76;
	f[16] = 0;
	memcpy(f + 20, "ORVELA C", 8);
	memcpy(f + 28, "ORVELA G", 8);
	memcpy(f + 36, ur, 8);
	memcpy(f + 44, "DL1ABC  ", 8);
	memcpy(f + 52, "ID51", 4);
	return 58;
}

// The one world of a benchmark or soak process, removed at exit and on
// SIGINT or SIGTERM, so that no namespace outlives the run.
inline world *the_world = nullptr;

inline void world_cleanup_at_exit()
{
	if (the_world)
		world_cleanup(the_world);
}

inline void world_cleanup_on_signal(int)
{
	world_cleanup_at_exit();
	_exit(1);
}

// Installs the cleanup, raises the descriptor limit for 1000 stations
// and builds the namespaces; false, with a message, if that fails.
inline bool world_start(world *w, const char *tag)
{
	the_world = w;
	atexit(world_cleanup_at_exit);
	signal(SIGINT, world_cleanup_on_signal);
	signal(SIGTERM, world_cleanup_on_signal);
	signal(SIGPIPE, SIG_IGN);
	raise_fd_limit(4096);
	if (!world_create(w, tag)) {
		fprintf(stderr, "could not build the namespaces\n");
		return false;
	}
	return true;
}
