// SPDX-License-Identifier: GPL-3.0-or-later
// Watchers of the control socket for the fan-out benchmark: a child
// process that opens n connections to the server's status socket, asks
// each for a watch and reads whatever comes, as an operator's terminals
// and status pages would, until it is killed.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr int MOST_WATCHERS = 16;

// Forks the watchers; returns the child's pid once every connection has
// had its first reply (the state), or -1.
inline pid_t spawn_watchers(const std::string &socket_path, int n)
{
	int ready[2];
	if (n < 1 || n > MOST_WATCHERS || pipe(ready) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		alarm(900);	// never outlives a run of the benchmark
		pollfd p[MOST_WATCHERS];
		bool first[MOST_WATCHERS] = {};
		int got = 0;
		for (int i = 0; i < n; i++) {
			sockaddr_un sa = {};
			sa.sun_family = AF_UNIX;
			strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
			p[i].fd = socket(AF_UNIX, SOCK_STREAM, 0);
			p[i].events = POLLIN;
			if (p[i].fd < 0 || connect(p[i].fd, (sockaddr *)&sa, sizeof sa) != 0 ||
			    write(p[i].fd, "watch\n", 6) != 6)
				_exit(1);
		}
		for (;;) {
			if (poll(p, n, -1) < 0 && errno != EINTR)
				_exit(1);
			for (int i = 0; i < n; i++) {
				if (!(p[i].revents & (POLLIN | POLLHUP)))
					continue;
				char buf[65536];
				ssize_t len = read(p[i].fd, buf, sizeof buf);
				if (len <= 0)
					_exit(1);
				if (!first[i] && memchr(buf, '\n', (size_t)len)) {
					first[i] = true;
					if (++got == n && write(ready[1], "r", 1) != 1)
						_exit(1);
				}
			}
		}
	}
	close(ready[1]);
	char c;
	pollfd rp = {ready[0], POLLIN, 0};
	bool ok = pid > 0 && poll(&rp, 1, 5000) == 1 && read(ready[0], &c, 1) == 1;
	close(ready[0]);
	if (!ok && pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		return -1;
	}
	return pid;
}
