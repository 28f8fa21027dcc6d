// SPDX-License-Identifier: GPL-3.0-or-later
// The flood that fills the link: N sending processes in the far host's
// namespace (more_links.h), each pinned to a CPU of its own, all
// sending to the server's port as fast as they can. Senders with an
// even number send datagrams of 0 to 65507 bytes, almost all of them
// IPv4 fragments (up to 45 frames on a 1500-byte link); senders with an
// odd number send datagrams of 0 to 1472 bytes, one frame each. Among
// either kind every length comes up now and then, 7, 27 and 56 bytes
// too: random keepalives, headers and voice packets.
//
// The kernel does most of the flood's work on the senders' CPUs (a veth
// hands each frame to the receiving namespace in the sender's own
// context: reassembly, the UDP checksum of a filtered socket, the
// queueing), so the server's CPU shows what the flood costs the server
// itself. What the kernel drops before the server sees anything is
// read from the counters of the server's namespace.
//
// Bounded by time and by count; each sender reports through a pipe.
#pragma once

#include <cstdint>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "netns_world.h"
#include "stations.h"

constexpr int STORM_MOST_SENDERS = 8;
constexpr long STORM_MAX_DATAGRAMS = 50000000;	// per sender

struct storm_sent {
	long datagrams = 0;
	long frames = 0;	// on a 1500-byte link, fragments counted one by one
	long long bytes = 0;	// UDP payload
	double seconds = 0;
};

// One sender's flood, in its child.
inline storm_sent storm_send(sockaddr_in to, bool fragments, double seconds, unsigned seed)
{
	storm_sent r;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return r;
	// A full send buffer waits at most 50 ms, so the time bound holds.
	struct timeval tv = {0, 50000};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	static unsigned char noise[65507];
	std::mt19937 rng(seed);
	for (unsigned char &b : noise)
		b = (unsigned char)rng();

	const int batch = 16;
	mmsghdr m[batch];
	iovec iov[batch];
	int len[batch];
	double start = now_mono();
	while (now_mono() - start < seconds && r.datagrams < STORM_MAX_DATAGRAMS) {
		for (int j = 0; j < batch; j++) {
			len[j] = int(rng() % (fragments ? 65508 : 1473));
			// Each datagram starts somewhere else in the noise.
			size_t off = rng() % (sizeof noise - len[j] + 1);
			iov[j] = {noise + off, size_t(len[j])};
			m[j] = {};
			m[j].msg_hdr.msg_name = &to;
			m[j].msg_hdr.msg_namelen = sizeof to;
			m[j].msg_hdr.msg_iov = &iov[j];
			m[j].msg_hdr.msg_iovlen = 1;
		}
		// A batch cut short by a full buffer counts only what went.
		int n = sendmmsg(fd, m, batch, 0);
		for (int j = 0; j < n; j++) {
			r.datagrams++;
			r.frames += (len[j] + 8 + 1479) / 1480;
			r.bytes += len[j];
		}
	}
	r.seconds = now_mono() - start;
	close(fd);
	return r;
}

struct storm {
	int senders = 0;
	pid_t pid[STORM_MOST_SENDERS];
	int fd[STORM_MOST_SENDERS];
};

// The CPUs the senders are pinned to: the highest ones this process may
// use, one each, so that the lowest stay for the server, the benchmark
// and everything else.
inline std::vector<int> storm_cpus(int count)
{
	cpu_set_t set;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return cpus;
	for (int c = CPU_SETSIZE - 1; c >= 0 && int(cpus.size()) < count; c--)
		if (CPU_ISSET(c, &set))
			cpus.push_back(c);
	return cpus;
}

// Starts the senders in the far host's namespace; false when fewer
// CPUs than senders may be used or a sender does not start.
inline bool storm_start(world *w, storm *s, int senders, sockaddr_in to, double seconds)
{
	std::vector<int> cpus = storm_cpus(senders);
	if (senders > STORM_MOST_SENDERS || int(cpus.size()) < senders)
		return false;
	s->senders = 0;
	for (int i = 0; i < senders; i++) {
		int fd;
		pid_t pid = spawn_in_far_ns<storm_sent>(
			w, cpus[i], [&] { return storm_send(to, i % 2 == 0, seconds, 1000 + i); }, &fd);
		if (pid < 0)
			return false;
		s->pid[s->senders] = pid;
		s->fd[s->senders] = fd;
		s->senders++;
	}
	return true;
}

// Waits for every sender's report; the sum of them.
inline storm_sent storm_finish(world *w, storm *s)
{
	storm_sent sum;
	for (int i = 0; i < s->senders; i++) {
		storm_sent r;
		if (read(s->fd[i], &r, sizeof r) != sizeof r)
			r = storm_sent();
		close(s->fd[i]);
		stop_child(w, s->pid[i]);
		sum.datagrams += r.datagrams;
		sum.frames += r.frames;
		sum.bytes += r.bytes;
		sum.seconds = std::max(sum.seconds, r.seconds);
	}
	s->senders = 0;
	return sum;
}

// Drops counted by the kernel in the server's namespace, and at its two
// sockets.
struct storm_drops {
	long server_socket = 0;	// the drops column of /proc/net/udp for LISTEN_PORT
	long server_full = 0;	// of those, dropped for a full receive buffer
	long capture_socket = 0;	// sk_drops of the packet socket, from ss
	long reasm_fails = 0;	// Ip: ReasmFails, fragments that made no datagram
	long backlog = 0;	// /proc/net/softnet_stat, every CPU of the machine
};

inline std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> v;
	std::istringstream in(line);
	for (std::string word; in >> word;)
		v.push_back(word);
	return v;
}

// The field named key of a section ("Ip:", "Udp:") of /proc/net/snmp,
// where a line of names is followed by a line of values.
inline long snmp_field(const std::string &snmp, const char *section, const char *key)
{
	std::istringstream in(snmp);
	std::string names, values;
	while (std::getline(in, names) && std::getline(in, values)) {
		std::vector<std::string> n = words(names), v = words(values);
		if (n.empty() || n[0] != section || n.size() != v.size())
			continue;
		for (size_t i = 1; i < n.size(); i++)
			if (n[i] == key)
				return atol(v[i].c_str());
	}
	return 0;
}

inline storm_drops storm_read_drops(world *w, pid_t server, int port)
{
	storm_drops d;
	char path[96], local[16];
	snprintf(path, sizeof path, "/proc/%d/net/udp", int(server));
	snprintf(local, sizeof local, ":%04X", port);
	std::istringstream udp(read_text(path));
	long others = 0;	// the drops of the namespace's other sockets
	for (std::string line; std::getline(udp, line);) {
		// sl, local address, ...; drops is the last field.
		std::vector<std::string> f = words(line);
		if (f.size() < 3 || f[1].size() < 6 || f[1] == "local_address")
			continue;
		if (f[1].compare(f[1].size() - 5, 5, local) == 0)
			d.server_socket += atol(f.back().c_str());
		else
			others += atol(f.back().c_str());
	}
	snprintf(path, sizeof path, "/proc/%d/net/snmp", int(server));
	std::string snmp = read_text(path);
	d.reasm_fails = snmp_field(snmp, "Ip:", "ReasmFails");
	// The server socket's filter drops count in its drops column too;
	// a full buffer is counted apart, for every socket of the namespace.
	// The other sockets have no filter: all their drops are of that kind.
	d.server_full = snmp_field(snmp, "Udp:", "RcvbufErrors") - others;

	std::string softnet = read_text("/proc/net/softnet_stat");
	for (size_t at = 0; at < softnet.size();) {
		unsigned long processed = 0, dropped = 0;
		if (sscanf(softnet.c_str() + at, "%lx %lx", &processed, &dropped) == 2)
			d.backlog += long(dropped);
		size_t eol = softnet.find('\n', at);
		at = eol == std::string::npos ? softnet.size() : eol + 1;
	}

	// The packet socket's drops: only ss shows them, in its skmem field.
	char cmd[160];
	snprintf(cmd, sizeof cmd, "ip netns exec %s ss -a -0 -m -n -p 2>/dev/null", w->server_ns);
	FILE *fp = popen(cmd, "r");
	if (fp) {
		char pidtext[32];
		snprintf(pidtext, sizeof pidtext, "pid=%d,", int(server));
		std::string out;
		char buf[1024];
		while (fgets(buf, sizeof buf, fp))
			out += buf;
		pclose(fp);
		size_t at = out.find(pidtext);
		size_t sk = at == std::string::npos ? at : out.find("skmem:(", at);
		size_t dr = sk == std::string::npos ? sk : out.find(",d", sk);
		if (dr != std::string::npos)
			d.capture_socket = atol(out.c_str() + dr + 2);
	}
	return d;
}

inline storm_drops operator-(const storm_drops &a, const storm_drops &b)
{
	storm_drops d;
	d.server_socket = a.server_socket - b.server_socket;
	d.server_full = a.server_full - b.server_full;
	d.capture_socket = a.capture_socket - b.capture_socket;
	d.reasm_fails = a.reasm_fails - b.reasm_fails;
	d.backlog = a.backlog - b.backlog;
	return d;
}
