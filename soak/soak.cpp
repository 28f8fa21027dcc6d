// SPDX-License-Identifier: GPL-3.0-or-later
// The soak test: the real orvela_srv with 1000 stations at 1000 loopback
// addresses that join, refresh, fall silent and come back, while a
// repeater in its own namespace keeps transmitting across a veth pair.
//
//   soak <orvela_srv> <minutes>
//
// Stations 0-799 refresh every 4 to 6 s for the whole run. Stations
// 800-999 refresh for 30 to 90 s, fall silent for 40 to 120 s, and come
// back, over and over. All of them join within the first 30 s.
//
// Checked throughout, any failure ends the run with status 1:
// - the process stays up;
// - its open descriptors stay at their count after start;
// - VmRSS in the second half of the run never exceeds the peak of the
//   first half (after warm-up) by more than 64 KiB;
// - every users=N the log reports matches the table that its own
//   admissions and removals build, with the counts of the lines the
//   log's rate limit left out; no station is removed less than 24 s
//   after its last keepalive (removal comes in the sixth pass of more
//   than 5 s each);
// - every 10 s a SIGHUP makes the server write its state lines: the
//   stations they list have the count they give, every refreshing
//   station among them, and from them on the table is exact again
//   (between them, admissions and removals left out of the log leave it
//   unknown which stations are in it);
// - after each transmission, every refreshing station has received it,
//   and the stations that received its last frame are exactly as many as
//   the log's users=N (checked when no admission or removal is near,
//   the counts of left-out lines, which come a second or two late,
//   included).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include "netns_world.h"
#include "stations.h"

static world w;

static const int STEADY = 800;
static const unsigned char MAGIC = 0xC7;

struct station {
	int fd = -1;
	char ip[16];
	bool active = true;	// refreshing
	double next_keepalive = 0;
	double phase_end = 0;	// when a churning station switches
	double last_keepalive = -1e9;
	// Frames of the current transmission received.
	int got = 0;
	bool got_last = false;
};

static station st[MAX_STATIONS];
static std::mt19937 rng(12345);

static double uniform(double a, double b)
{
	return std::uniform_real_distribution<double>(a, b)(rng);
}

static int failures = 0;

static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("FAIL: ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	fflush(stdout);
	failures++;
}

// The user table as the log describes it.
static std::set<std::string> table;
static std::map<std::string, int> station_of;
static long log_offset = 0;
static std::string log_partial;
static double last_membership_change = -1e9;
static int admissions = 0, removals = 0, last_users = 0;
// False while admissions or removals left out of the log since the last
// state lines leave the table's members unknown; its count stays known.
static bool table_exact = true;
static std::set<std::string> state_table;	// a block of state lines being read
static int state_users = -1, state_blocks = 0;
static double t_start = 0;

static void log_line(const std::string &line, double now)
{
	char call[16], ip[32];
	int users;
	size_t at;
	if ((at = line.find("new CALL=")) != std::string::npos &&
	    sscanf(line.c_str() + at, "new CALL=%15[^,],ip=%31[^,], users=%d", call, ip, &users) == 3) {
		if (table.count(ip) && table_exact)
			fail("admitted %s twice", ip);
		table.insert(ip);
		admissions++;
		last_users = users;
		last_membership_change = now;
		if (table_exact && users != int(table.size()))
			fail("log says users=%d after admitting %s, table holds %zu", users, ip,
			     table.size());
	} else if ((at = line.find(" timeout, removed ")) != std::string::npos &&
		   sscanf(line.c_str() + at, " timeout, removed %31[^,], users=%d", ip, &users) == 2) {
		if (!table.erase(ip) && table_exact)
			fail("removed %s, which the log never admitted", ip);
		removals++;
		last_users = users;
		last_membership_change = now;
		if (table_exact && users != int(table.size()))
			fail("log says users=%d after removing %s, table holds %zu", users, ip,
			     table.size());
		auto it = station_of.find(ip);
		if (it == station_of.end()) {
			fail("removed unknown station %s", ip);
		} else {
			const station &s = st[it->second];
			double quiet = now - s.last_keepalive;
			if (quiet < 24.0)
				fail("%s removed %.1f s after its last keepalive (%s)", ip, quiet,
				     it->second < STEADY ? "refreshing station" : "churning station");
		}
	} else if ((at = line.find(" similar lines suppressed (")) != std::string::npos) {
		int n = atoi(line.c_str() + line.rfind(':', at) + 1);
		bool admitted = line.find("(new CALL)", at) != std::string::npos;
		bool removed = line.find("(timeout, removed)", at) != std::string::npos;
		if (admitted || removed) {
			last_users += admitted ? n : -n;
			table_exact = false;
			last_membership_change = now;
		}
	} else if ((at = line.find("State: users=")) != std::string::npos &&
		   sscanf(line.c_str() + at, "State: users=%d", &users) == 1) {
		state_table.clear();
		state_users = users;
	} else if ((at = line.find("State: CALL=")) != std::string::npos &&
		   sscanf(line.c_str() + at, "State: CALL=%15[^,],ip=%31s", call, ip) == 2) {
		state_table.insert(ip);
	} else if (line.find("State: end") != std::string::npos && state_users >= 0) {
		state_blocks++;
		if (int(state_table.size()) != state_users)
			fail("state lines list %zu stations, say users=%d", state_table.size(),
			     state_users);
		if (state_users != last_users)
			fail("state lines say users=%d, the log's lines %d", state_users, last_users);
		for (int i = 0; i < STEADY; i++)
			if (now - t_start > 35 && !state_table.count(st[i].ip))
				fail("refreshing station %s is not in the server's state", st[i].ip);
		table = state_table;
		table_exact = true;
		last_users = state_users;
		state_users = -1;
	} else if (line.find("Failed to remove") != std::string::npos ||
		   line.find("failed") != std::string::npos) {
		fail("log: %s", line.c_str());
	}
}

static void read_log(const char *path, double now)
{
	FILE *fp = fopen(path, "r");
	if (!fp)
		return;
	fseek(fp, log_offset, SEEK_SET);
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
		log_offset += long(n);
		log_partial.append(buf, n);
	}
	fclose(fp);
	size_t start = 0, nl;
	while ((nl = log_partial.find('\n', start)) != std::string::npos) {
		log_line(log_partial.substr(start, nl - start), now);
		start = nl + 1;
	}
	log_partial.erase(0, start);
}

static int epfd;
static uint32_t tx_id = 0;

// Takes every waiting datagram; counts voice packets of the current
// transmission per station. Returns after at most timeout_ms.
static void drain(int timeout_ms, int last_frame)
{
	struct epoll_event ev[256];
	int n = epoll_wait(epfd, ev, 256, timeout_ms);
	for (int i = 0; i < n; i++) {
		int idx = ev[i].data.u32;
		unsigned char buf[64];
		ssize_t len;
		while ((len = recv(st[idx].fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
			if (len != 27 || buf[15] != MAGIC)
				continue;
			uint32_t id, k;
			memcpy(&id, buf + 16, 4);
			memcpy(&k, buf + 20, 3);
			k &= 0xFFFFFF;
			if (id != tx_id)
				continue;
			st[idx].got++;
			if (int(k) == last_frame)
				st[idx].got_last = true;
		}
	}
}

static void send_keepalive(int i, double now)
{
	sockaddr_in srv = ipv4("127.0.0.1", STATION_PORT);
	char ka[7];
	snprintf(ka, sizeof ka, "%c%05d", i < STEADY ? 'S' : 'C', i);
	sendto(st[i].fd, ka, 7, 0, (sockaddr *)&srv, sizeof srv);
	st[i].last_keepalive = now;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: soak <orvela_srv> <minutes>\n");
		return 2;
	}
	const char *server = argv[1];
	double run_s = atof(argv[2]) * 60;
	if (run_s < 60) {
		fprintf(stderr, "soak: at least one minute\n");
		return 2;
	}
	if (geteuid() != 0) {
		printf("soak: skipped (needs root for network namespaces)\n");
		return 0;
	}
	if (!world_start(&w, "osok"))
		return 1;

	epfd = epoll_create1(EPOLL_CLOEXEC);
	for (int i = 0; i < MAX_STATIONS; i++) {
		sockaddr_in a = station_addr(i);
		st[i].fd = udp_in_ns(&w, w.server_ns, a, 1 << 20);
		if (st[i].fd < 0) {
			fprintf(stderr, "station socket %d: %s\n", i, strerror(errno));
			return 1;
		}
		inet_ntop(AF_INET, &a.sin_addr, st[i].ip, sizeof st[i].ip);
		station_of[st[i].ip] = i;
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.u32 = uint32_t(i);
		epoll_ctl(epfd, EPOLL_CTL_ADD, st[i].fd, &ev);
	}
	int repeater = udp_in_ns(&w, w.repeater_ns, ipv4(REPEATER_VETH_IP, GATEWAY_FRAME_PORT));
	int sink = udp_in_ns(&w, w.server_ns, ipv4(SERVER_VETH_IP, GATEWAY_FRAME_PORT), 4096);
	if (repeater < 0 || sink < 0) {
		fprintf(stderr, "repeater sockets failed\n");
		return 1;
	}

	char cfg[128], log[128];
	snprintf(cfg, sizeof cfg, "%s/soak.cfg", w.dir);
	snprintf(log, sizeof log, "%s/soak.log", w.dir);
	write_server_config(cfg, w.server_if, MAX_STATIONS);
	char *args[] = {(char *)server, cfg, log, nullptr};
	pid_t pid = spawn_in_ns(&w, w.server_ns, args, nullptr);
	if (pid < 0 || !wait_for_text(log, "entering processing loop", 5)) {
		fprintf(stderr, "server did not start\n");
		return 1;
	}
	int fds_at_start = open_fds(pid);

	double t0 = now_mono();
	t_start = t0;
	double next_hangup = t0 + 10;
	// The deferred count check of the last transmission.
	double count_due = 0, count_window = 0;
	int count_live = -1;
	for (int i = 0; i < MAX_STATIONS; i++) {
		st[i].next_keepalive = t0 + 0.03 * i;
		st[i].phase_end = t0 + uniform(30, 90);
	}

	double warmup = std::min(60.0, run_s / 4), mid = warmup + (run_s - warmup) / 2;
	long rss_first = 0, rss_second = 0, rss_min = 1L << 40;
	double next_sample = t0 + 1, next_tx = t0 + 2, tx_end = 0, frame_due = 0;
	int frames = 0, frame_k = 0;
	bool in_tx = false;
	double eval_at = 0;
	bool eval_pending = false;
	long tx_count = 0, frames_sent = 0, frame_loss = 0, count_checks = 0, count_skipped = 0;
	sockaddr_in gw = ipv4(SERVER_VETH_IP, GATEWAY_FRAME_PORT);

	while (now_mono() - t0 < run_s && failures == 0) {
		double now = now_mono();

		// Stations.
		for (int i = 0; i < MAX_STATIONS; i++) {
			station &s = st[i];
			if (i >= STEADY && now >= s.phase_end) {
				s.active = !s.active;
				s.phase_end = now + (s.active ? uniform(30, 90) : uniform(40, 120));
				s.next_keepalive = now;
			}
			if (s.active && now >= s.next_keepalive) {
				send_keepalive(i, now);
				s.next_keepalive = now + uniform(4, 6);
			}
		}

		// The repeater: a transmission of 2 to 8 s, then 1 to 5 s of
		// quiet. The last frame carries the end flag.
		if (!in_tx && !eval_pending && now >= next_tx) {
			in_tx = true;
			tx_id++;
			frames = int(uniform(2, 8) * 50);
			frame_k = 0;
			for (station &s : st) {
				s.got = 0;
				s.got_last = false;
			}
			unsigned char h[58];
			gateway_header_frame(h, "CQCQCQ  ");
			h[15] = (unsigned char)tx_id;
			sendto(repeater, h, sizeof h, 0, (sockaddr *)&gw, sizeof gw);
			frame_due = now + 0.02;
			tx_count++;
		}
		if (in_tx && now >= frame_due) {
			unsigned char mark[9] = {MAGIC};
			memcpy(mark + 1, &tx_id, 4);
			memcpy(mark + 5, &frame_k, 3);
			unsigned char f[29];
			unsigned char seq = (unsigned char)(frame_k % 21);
			if (frame_k == frames - 1)
				seq |= 0x40;
			gateway_voice_frame(f, seq, mark);
			f[15] = (unsigned char)tx_id;
			sendto(repeater, f, sizeof f, 0, (sockaddr *)&gw, sizeof gw);
			frames_sent++;
			frame_due += 0.02;
			if (++frame_k == frames) {
				in_tx = false;
				tx_end = now;
				eval_pending = true;
				eval_at = now + 0.3;
			}
		}

		drain(5, frames - 1);
		read_log(log, now_mono());

		// After a transmission: what the stations got.
		if (eval_pending && now_mono() >= eval_at) {
			eval_pending = false;
			next_tx = now_mono() + uniform(1, 5);
			int live = 0;
			for (int i = 0; i < MAX_STATIONS; i++) {
				station &s = st[i];
				live += s.got_last;
				if (i < STEADY && now - t0 > 35 && table.count(s.ip)) {
					if (s.got == 0)
						fail("refreshing station %s received nothing of "
						     "transmission %u", s.ip, tx_id);
					frame_loss += frames - std::min(s.got, frames);
				}
				if (i < STEADY && now - t0 > 35 && table_exact && !table.count(s.ip))
					fail("refreshing station %s is not in the table", s.ip);
			}
			// Compared 2.5 s later, once the counts of lines left out
			// meanwhile have come.
			count_live = live;
			count_window = tx_end - 1.0;
			count_due = now_mono() + 2.5;
		}
		if (count_live >= 0 && now_mono() >= count_due) {
			if (last_membership_change < count_window) {
				count_checks++;
				if (count_live != last_users)
					fail("%d stations received the last frame of transmission %u, "
					     "log says users=%d", count_live, tx_id, last_users);
			} else {
				count_skipped++;
			}
			count_live = -1;
		}

		// The server's state lines, as a reload writes them.
		if (now_mono() >= next_hangup) {
			next_hangup += 10;
			kill(pid, SIGHUP);
		}

		// The process.
		if (now_mono() >= next_sample) {
			next_sample += 1;
			int status;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				fail("server exited, status %d", status);
				break;
			}
			int fds = open_fds(pid);
			if (fds != fds_at_start)
				fail("open descriptors %d, at start %d", fds, fds_at_start);
			long rss = status_kib(pid, "VmRSS:");
			double t = now_mono() - t0;
			if (t >= warmup) {
				rss_min = std::min(rss_min, rss);
				if (t < mid)
					rss_first = std::max(rss_first, rss);
				else
					rss_second = std::max(rss_second, rss);
			}
			if (int(t) % 30 == 0)
				printf("%4.0f s: users=%d, VmRSS %ld KiB, fds %d, %ld transmissions\n", t,
				       last_users, rss, fds, tx_count);
			fflush(stdout);
		}
	}

	if (rss_second > rss_first + 64)
		fail("VmRSS grew from a peak of %ld KiB in the first half to %ld KiB", rss_first,
		     rss_second);
	if (count_checks == 0)
		fail("no transmission could be checked against users=N");
	if (state_blocks == 0)
		fail("no state lines in the log");
	printf("\nsoak: %.1f min, %ld transmissions, %ld frames, %d admissions, %d removals, "
	       "users=%d at the end\n",
	       (now_mono() - t0) / 60, tx_count, frames_sent, admissions, removals, last_users);
	printf("soak: VmRSS %ld-%ld KiB after warm-up (first half peak %ld, second half peak "
	       "%ld), fds %d, frames missed by refreshing stations %ld\n",
	       rss_min, std::max(rss_first, rss_second), rss_first, rss_second, fds_at_start,
	       frame_loss);
	printf("soak: live-station count checked after %ld transmissions (%ld skipped near a "
	       "table change); the server's state lines checked %d times\n",
	       count_checks, count_skipped, state_blocks);
	printf("soak: %s\n", failures ? "FAILED" : "passed");
	return failures ? 1 : 0;
}
