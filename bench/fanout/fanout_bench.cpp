// SPDX-License-Identifier: GPL-3.0-or-later
// The end-to-end fan-out benchmark: the real orvela_srv in a network
// namespace, fed by a repeater in another namespace across a veth pair,
// and, in the same run and against the same stations, the bare loop
// that does only the essential work. The deployments (more_links.h):
//
//   two          two interfaces: the repeater on the captured veth, the
//                stations (1, 10, 100, 1000) on the server namespace's
//                loopback;
//   two-link     two interfaces, the stations (100, 1000) behind a
//                second veth that is not captured;
//   one          one interface: the stations (100, 1000) behind the
//                captured veth, so every datagram to them passes the
//                capture socket on its way out; the same veth path as
//                two-link, so the two differ in the capture alone;
//   flood        one interface, 100 stations, a voice stream at 50
//                frames/s from the repeater and one from a station to
//                the gateway, while a third host floods the server
//                (flood.h) through the captured interface;
//   flood-other  the same, the flood through the uncaptured interface;
//   storm        the flood topology with the flood of storm.h instead:
//                --senders processes (0: none, for the delay without a
//                flood), each on a CPU of its own, fill the
//                link towards the server's port, --runs times over; the
//                server alone (the bare loop has no server port);
//   storm-other  the same through the uncaptured interface;
//   ipv6         1000 IPv6 stations against 1000 IPv4 ones behind the
//                second veth, on LISTEN_IP :: and on an IPv4 LISTEN_IP
//                (ipv6_world.h), in --rounds turns.
//   watchers     two interfaces, 1000 stations on loopback and 1000
//                blocks, the server with its control sockets: 8 clients
//                watching on the status socket against none, and 8
//                watchers with 8 clients on each socket asking status
//                without pause (73 requests a write, every reply read),
//                in --rounds turns each.
//
// With --against PATH, the one-interface deployment runs this server
// side by side with the server at PATH (another build) instead of the
// bare loop: --rounds turns, the order swapped every turn, the ratios
// taken within each turn.
//
//   fanout_bench [--topologies two,two-link,one,flood,flood-other,storm,storm-other,ipv6,watchers]
//                [--counts 1,10,..] [--stream S] [--flood S] [--probe S]
//                [--blast S] [--idle S] [--senders N] [--runs R]
//                [--rounds N] [--server PATH] [--bare PATH] [--against PATH]
//
// Needs root (namespaces, packet sockets); prints "skipped" otherwise.
// For each station count and program: a voice stream at 50 frames per
// second (latency from the repeater's send to the kernel's receive
// stamp at the last station, p50 and p99; frames lost); a flood (as
// fast as the program keeps up, at most 16 frames in flight); from 100
// stations on, the highest lossless frame rate (steady probes of at
// most --probe seconds, every frame delivered within 50 ms, searched
// to within 5%); CPU time per delivered datagram from
// /proc/PID/schedstat. With 1000 stations on loopback, idle CPU against
// the bare loop waking every 20 ms, and the server's peak resident
// memory. Figures only; nothing is asserted.
#include <algorithm>
#include <atomic>
#include <thread>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/un.h>
#include <vector>

#include "flood.h"
#include "ipv6_world.h"
#include "netns_world.h"
#include "more_links.h"
#include "wire/packets.h"
#include "stations.h"
#include "storm.h"

static world w;
static double run_start;	// for the progress lines

// The station sockets of one deployment and the wait on them.
struct station_set {
	int fd[MAX_STATIONS];
	int epfd = -1;
	uint32_t net;		// LOOPBACK_STATIONS or LINK_STATIONS
	sockaddr_storage server;	// LISTEN_IP:LISTEN_PORT as they see it
	socklen_t server_len;
};

// One deployment: where its stations live and what the programs are told.
struct topology {
	const char *name;
	station_set *stations;
	const char *listen_ip;	// LISTEN_IP and GW_IP of the server; the bare loop's address
	const char *net_text;	// the stations' net, for the bare loop
	const char *gw_ip = nullptr;	// GW_IP, where it is not listen_ip
};

static station_set loop_stations, far_stations, link_stations;
static const topology two_if = {"two interfaces, stations on loopback", &loop_stations,
				"127.0.0.1", "127.0.0.0"};
static const topology two_link = {"two interfaces, stations behind a second veth",
				  &far_stations, SERVER_SIDE_IP, "198.19.0.0"};
static const topology one_if = {"one interface, stations behind LISTEN_IF", &link_stations,
				SERVER_VETH_IP, "198.18.0.0"};
static station_set *st = &loop_stations;	// the set in use
static int repeater_fd = -1;
static int sink_fd = -1;
static int gateway_fd = -1;	// GW_IP:GW_PORT of the one-interface server
static int registered = 0;	// stations of the program under test

constexpr int FLOOD_STATIONS = 100;
constexpr double PROBE_MOST_DATAGRAMS = 5e5;	// what the stations' buffers hold undrained
constexpr double KEEP_UP_US = 50000;		// the lossless rate's latency bound

struct phase_result {
	double p50_us = 0, p99_us = 0, max_us = 0;
	long sent = 0, expected = 0, delivered = 0;
	long up_sent = 0, up_delivered = 0;	// station to gateway
	double up_p99_us = 0;
	double cpu_s = 0, seconds = 0;
	long lost() const { return expected - delivered; }
	double cpu_per_dgram_ns() const { return delivered ? cpu_s / delivered * 1e9 : 0; }
	double rate() const { return seconds > 0 ? delivered / seconds : 0; }
};

// Per-frame receive bookkeeping of one phase.
struct frame_track {
	std::vector<double> sent_at;	// CLOCK_REALTIME of the repeater's send
	std::vector<double> last_at;	// kernel stamp of the latest receipt
	std::vector<int> got;		// stations that received it
	long delivered = 0;
	unsigned char run = 0;		// tags this phase's frames
	int skip_fd = -1;		// a station not counted: the talker

	void size(size_t frames)
	{
		sent_at.assign(frames, 0);
		last_at.assign(frames, 0);
		got.assign(frames, 0);
	}
};

static const unsigned char MAGIC = 0xB5;

// Counts one voice packet of this phase: bytes 15-20 carry the mark
// that send_frame or send_talker_voice put into the voice bytes.
static bool count_packet(frame_track *t, const unsigned char *buf, ssize_t len, msghdr *msg)
{
	if (!t || len != 27 || buf[15] != MAGIC || buf[16] != t->run)
		return false;
	uint32_t k;
	memcpy(&k, buf + 17, 4);
	if (k >= t->got.size())
		return false;
	double at = now_real();
	for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
			struct timespec ts;
			memcpy(&ts, CMSG_DATA(c), sizeof ts);
			at = ts.tv_sec + ts.tv_nsec / 1e9;
		}
	}
	t->got[k]++;
	t->last_at[k] = std::max(t->last_at[k], at);
	t->delivered++;
	return true;
}

// Datagrams at the gateway that are neither the talker's voice packets
// nor its header: anything a flood got in.
static long gateway_others = 0;
static const unsigned char TALK_ID[2] = {0x7a, 0x11};

static bool talker_header(const unsigned char *buf, ssize_t len)
{
	return len == DSVT_HEADER_LEN && memcmp(buf + DSVT_STREAM_ID, TALK_ID, 2) == 0;
}

// Takes every datagram waiting on the stations (into down) and on the
// gateway (into up); returns how many there were.
static long drain(frame_track *down, frame_track *up, int timeout_ms)
{
	struct epoll_event ev[256];
	long taken = 0;
	int n = epoll_wait(st->epfd, ev, 256, timeout_ms);
	for (int i = 0; i < n; i++) {
		int fd = ev[i].data.fd;
		for (;;) {
			unsigned char buf[64];
			char ctrl[64];
			struct iovec iov = {buf, sizeof buf};
			struct msghdr msg = {};
			msg.msg_iov = &iov;
			msg.msg_iovlen = 1;
			msg.msg_control = ctrl;
			msg.msg_controllen = sizeof ctrl;
			ssize_t len = recvmsg(fd, &msg, MSG_DONTWAIT);
			if (len < 0)
				break;
			taken++;
			if (fd == gateway_fd)
				gateway_others += !count_packet(up, buf, len, &msg) &&
						  !talker_header(buf, len);
			else if (!down || fd != down->skip_fd)
				count_packet(down, buf, len, &msg);
		}
	}
	return taken;
}

// Drains until nothing has come for 0.3 s (at most 30 s).
static void drain_until_quiet(frame_track *down, frame_track *up)
{
	double start = now_mono(), last = start;
	while (now_mono() - last < 0.3 && now_mono() - start < 30)
		if (drain(down, up, 10) > 0)
			last = now_mono();
}

static void send_frame(frame_track *t, uint32_t k)
{
	unsigned char mark[9] = {MAGIC, t->run};
	memcpy(mark + 2, &k, 4);
	unsigned char f[29];
	gateway_voice_frame(f, (unsigned char)(k % 21), mark);
	sockaddr_in to = ipv4(SERVER_VETH_IP, GATEWAY_FRAME_PORT);
	t->sent_at[k] = now_real();
	sendto(repeater_fd, f, sizeof f, 0, (sockaddr *)&to, sizeof to);
}

static void send_header()
{
	unsigned char f[58];
	gateway_header_frame(f, "CQCQCQ  ");
	sockaddr_in to = ipv4(SERVER_VETH_IP, GATEWAY_FRAME_PORT);
	sendto(repeater_fd, f, sizeof f, 0, (sockaddr *)&to, sizeof to);
}

// Station 0 talks: its header makes it the active talker, its voice
// packets go on to the gateway.

static void send_talker_header()
{
	unsigned char pkt[DSVT_HEADER_LEN];
	dsvt_header(pkt, TALK_ID, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "DL2XYZ  ", "ID51");
	sendto(st->fd[0], pkt, sizeof pkt, 0, (sockaddr *)&st->server, st->server_len);
}

static void send_talker_voice(frame_track *t, uint32_t k)
{
	unsigned char mark[9] = {MAGIC, t->run};
	memcpy(mark + 2, &k, 4);
	unsigned char pkt[DSVT_VOICE_LEN];
	dsvt_voice(pkt, TALK_ID, (unsigned char)(k % 21), mark);
	t->sent_at[k] = now_real();
	sendto(st->fd[0], pkt, sizeof pkt, 0, (sockaddr *)&st->server, st->server_len);
}

static double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = size_t(p * (v.size() - 1) + 0.5);
	return v[i];
}

static void sleep_until(double due)
{
	double left = due - now_mono();
	if (left > 0.0002)
		usleep(useconds_t((left - 0.0001) * 1e6));
	while (now_mono() < due) {
	}
}

static unsigned char next_run = 1;

static void send_keepalives(int stations);

// A stream at a steady rate from the repeater to `served` stations.
struct pace {
	double rate = 50;	// frames per second
	double seconds = 10;
	bool drain_while = true;	// false: the stations' buffers keep all until the end
	bool talk = false;	// station 0 streams to the gateway at the same rate,
				// and is not counted among the stations
};

static phase_result paced_phase(pid_t pid, int served, const pace &p)
{
	frame_track down, up;
	down.run = up.run = next_run++;
	int frames = std::max(1, int(p.seconds * p.rate));
	down.size(frames);
	up.size(frames);
	if (p.talk)
		down.skip_fd = st->fd[0];

	send_header();
	if (p.talk)
		send_talker_header();
	drain(nullptr, nullptr, 100);
	double cpu0 = cpu_seconds(pid), start = now_mono(), refreshed = start;
	for (int k = 0; k < frames; k++) {
		double due = start + k / p.rate;
		if (p.drain_while) {
			while (now_mono() < due)
				drain(&down, &up, std::max(0, int((due - now_mono()) * 1000)));
			// A long stream outlasts the stations' registration.
			if (now_mono() - refreshed > 4) {
				send_keepalives(registered);
				refreshed = now_mono();
			}
		} else {
			sleep_until(due);
		}
		send_frame(&down, k);
		if (p.talk)
			send_talker_voice(&up, k);
	}
	drain_until_quiet(&down, &up);

	phase_result r;
	r.cpu_s = cpu_seconds(pid) - cpu0;
	r.seconds = now_mono() - start;
	r.sent = frames;
	r.expected = long(frames) * served;
	r.delivered = down.delivered;
	r.up_sent = p.talk ? frames : 0;
	r.up_delivered = up.delivered;
	std::vector<double> lat;
	for (int k = 0; k < frames; k++)
		if (down.got[k] == served)
			lat.push_back((down.last_at[k] - down.sent_at[k]) * 1e6);
	r.p50_us = percentile(lat, 0.50);
	r.p99_us = percentile(lat, 0.99);
	r.max_us = percentile(lat, 1.0);
	lat.clear();
	for (int k = 0; k < frames; k++)
		if (up.got[k])
			lat.push_back((up.last_at[k] - up.sent_at[k]) * 1e6);
	r.up_p99_us = percentile(lat, 0.99);
	return r;
}

// As fast as the program keeps up, with at most 16 frames in flight.
static phase_result flood_phase(pid_t pid, int stations, double seconds)
{
	const long window = 16;
	frame_track t;
	t.run = next_run++;
	t.size(400000 / size_t(stations) + 1000);

	double cpu0 = cpu_seconds(pid), start = now_mono();
	uint32_t k = 0;
	double last_progress = start;
	long seen = 0;
	while (now_mono() - start < seconds && k < t.got.size()) {
		long in_flight = long(k) - t.delivered / stations;
		// A frame lost on the way would stall the window for good.
		if (in_flight < window) {
			send_frame(&t, k++);
		} else if (now_mono() - last_progress > 0.2) {
			send_frame(&t, k++);
			last_progress = now_mono();
		}
		drain(&t, nullptr, 0);	// busy: no wake-up cost on the sender
		if (t.delivered != seen) {
			seen = t.delivered;
			last_progress = now_mono();
		}
	}
	double end = now_mono() + 0.3;
	while (now_mono() < end)
		drain(&t, nullptr, 10);

	phase_result r;
	r.cpu_s = cpu_seconds(pid) - cpu0;
	r.seconds = now_mono() - start - 0.3;
	r.sent = k;
	r.expected = long(k) * stations;
	r.delivered = t.delivered;
	return r;
}

// The highest steady rate that the program sustains without loss:
// every frame reaches every station, and in time, the 99th percentile
// from the repeater to the last station within KEEP_UP_US. The time
// bound makes it a sustained rate: a receive buffer of 8 MiB holds
// thousands of frames, so a program that falls behind loses nothing in
// a short probe, but its backlog and with it the latency keep growing
// (at 10% over its rate, by 50 ms in half a second).
//
// From a guess (the flood's rate), up by 15% or down by 30% until the
// outcome turns, then halving the gap to within 5%; at most seven
// probes. A probe sends for `seconds` or PROBE_MOST_DATAGRAMS, whichever
// ends first, and reads the stations only afterwards (their kernel
// receive stamps give the latency), so the benchmark takes no CPU from
// the program while it sends. 0 when no probe passed.
static double lossless_rate(pid_t pid, int stations, double guess, double seconds)
{
	double lo = 0, hi = 0, r = std::max(guess, 25.0);
	for (int i = 0; i < 7; i++) {
		pace p;
		p.rate = r;
		p.seconds = std::min(seconds, PROBE_MOST_DATAGRAMS / (r * stations));
		p.drain_while = false;
		phase_result probe = paced_phase(pid, stations, p);
		(probe.lost() == 0 && probe.p99_us <= KEEP_UP_US ? lo : hi) = r;
		if (lo > 0 && hi > 0) {
			if (hi - lo <= 0.05 * hi)
				break;
			r = (lo + hi) / 2;
		} else {
			r *= hi == 0 ? 1.15 : 0.7;
		}
	}
	return lo;
}

// The stations keep refreshing, as real ones do every few seconds, so
// the server's idle cost includes the keepalive exchange but no mass
// timeout of silent stations.
static double idle_phase(pid_t pid, double seconds)
{
	send_keepalives(MAX_STATIONS);
	double cpu0 = cpu_seconds(pid), start = now_mono(), refreshed = start;
	while (now_mono() - start < seconds) {
		drain(nullptr, nullptr, 100);
		if (now_mono() - refreshed > 4) {
			send_keepalives(MAX_STATIONS);
			refreshed = now_mono();
		}
	}
	return (cpu_seconds(pid) - cpu0) / (now_mono() - start);
}

// Paced, since the server takes one datagram per loop iteration and its
// socket buffer holds a few hundred.
static void send_keepalives(int stations)
{
	for (int i = 0; i < stations; i++) {
		if (i % 50 == 49)
			usleep(2000);
		char ka[7];
		snprintf(ka, sizeof ka, "S%05d", i);
		sendto(st->fd[i], ka, 7, 0, (sockaddr *)&st->server, st->server_len);
	}
}

static int server_serial = 0;
static std::string server_log;	// of the server started last

// Starts the server and registers the stations; returns its pid or -1.
static pid_t start_server(const char *binary, const topology &topo, int stations)
{
	char cfg[128], log[128], want[64];
	snprintf(cfg, sizeof cfg, "%s/srv%d.cfg", w.dir, server_serial);
	snprintf(log, sizeof log, "%s/srv%d.log", w.dir, server_serial);
	server_serial++;
	server_log = log;
	write_server_config(cfg, w.server_if, MAX_STATIONS, topo.listen_ip, topo.gw_ip);
	char *argv[] = {(char *)binary, cfg, log, nullptr};
	pid_t pid = spawn_in_ns(&w, w.server_ns, argv, nullptr);
	if (pid < 0 || !wait_for_text(log, "entering processing loop", 5)) {
		fprintf(stderr, "server did not start; log:\n%s\n", read_text(log).c_str());
		return -1;
	}
	// The log's rate limit leaves most of a thousand admissions out, so
	// the count comes from the state lines that a SIGHUP makes the
	// server write.
	snprintf(want, sizeof want, "State: users=%d,", stations);
	bool all = false;
	for (int attempt = 0; attempt < 3 && !all; attempt++) {
		send_keepalives(stations);
		for (int look = 0; look < 10 && !all; look++) {
			usleep(500000);
			kill(pid, SIGHUP);
			all = wait_for_text(log, want, 0.5);
		}
	}
	if (!all) {
		fprintf(stderr, "stations did not register\n");
		return -1;
	}
	drain(nullptr, nullptr, 50);
	return pid;
}

static pid_t start_bare(const char *binary, const topology &topo, int stations)
{
	char count[16], out[128];
	snprintf(count, sizeof count, "%d", stations);
	snprintf(out, sizeof out, "%s/bare%d.out", w.dir, server_serial++);
	char *argv[] = {(char *)binary, w.server_if, count, (char *)topo.listen_ip,
			(char *)topo.net_text, nullptr};
	pid_t pid = spawn_in_ns(&w, w.server_ns, argv, out);
	if (pid < 0 || !wait_for_text(out, "ready", 5)) {
		fprintf(stderr, "bare loop did not start\n");
		return -1;
	}
	usleep(50000);
	return pid;
}

// Set while the second program is another server (--against), not the
// bare loop.
static bool second_is_server = false;

static bool is_server(int prog)
{
	return prog == 0 || second_is_server;
}

static pid_t start_program(int prog, const char *const binary[2], const topology &topo,
			   int stations)
{
	st = topo.stations;
	registered = stations;
	return is_server(prog) ? start_server(binary[prog], topo, stations)
			       : start_bare(binary[1], topo, stations);
}

// Station i's socket fd joins the set: receive stamps, and the wait.
static bool add_station(station_set *s, int i, int fd)
{
	s->fd[i] = fd;
	if (fd < 0) {
		fprintf(stderr, "station socket %d: %s\n", i, strerror(errno));
		return false;
	}
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.fd = fd;
	epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev);
	return true;
}

static bool open_stations(station_set *s, const char *ns, uint32_t net, const char *server_ip)
{
	s->net = net;
	sockaddr_in server = ipv4(server_ip, STATION_PORT);
	memcpy(&s->server, &server, sizeof server);
	s->server_len = sizeof server;
	s->epfd = epoll_create1(EPOLL_CLOEXEC);
	for (int i = 0; i < MAX_STATIONS; i++) {
		// Large enough for a probe's frames unread.
		if (!add_station(s, i, udp_in_ns(&w, ns, station_addr(i, net), 4 << 20)))
			return false;
	}
	return true;
}

struct row {
	int stations;
	phase_result stream[2], flood[2];	// [0] server, [1] bare loop
	double lossless[2] = {-1, -1};		// frames per second; -1: not searched
};

struct flood_row {
	const char *path;
	flood_result gen[2];
	phase_result stream[2];
};

static double ratio(double a, double b)
{
	return b > 0 ? a / b : 0;
}

static const char *prog_name(int prog)
{
	return prog == 0 ? "orvela" : second_is_server ? "against" : "bare";
}

// Stream, flood and (from 100 stations) lossless search for each count.
static std::vector<row> measure(const topology &topo, const std::vector<int> &counts,
				const char *const binary[2], double stream_s, double flood_s,
				double probe_s, double idle_s, double idle_cpu[2], long hwm[2])
{
	std::vector<row> rows;
	for (int n : counts) {
		row r;
		r.stations = n;
		for (int prog = 0; prog < 2; prog++) {
			pid_t pid = start_program(prog, binary, topo, n);
			if (pid < 0)
				exit(1);
			pace p;
			p.seconds = stream_s;
			r.stream[prog] = paced_phase(pid, n, p);
			if (is_server(prog))
				send_keepalives(n);
			r.flood[prog] = flood_phase(pid, n, flood_s);
			if (n >= 100 && probe_s > 0) {
				if (is_server(prog))
					send_keepalives(n);
				r.lossless[prog] =
					lossless_rate(pid, n, r.flood[prog].rate() / n, probe_s);
			}
			if (idle_cpu && n == MAX_STATIONS) {
				if (prog == 0)
					send_keepalives(n);
				drain(nullptr, nullptr, 200);
				idle_cpu[prog] = idle_phase(pid, idle_s);
				hwm[prog] = status_kib(pid, "VmHWM:");
			}
			stop_child(&w, pid);
			drain(nullptr, nullptr, 50);
			fprintf(stderr, "%4.0f s: %s, %d stations, %s done\n",
				now_mono() - run_start, topo.name, n,
				prog == 0 ? "server" : second_is_server ? "other server" : "bare loop");
		}
		rows.push_back(r);
	}
	return rows;
}

// The unrelated flood: 100 stations, the repeater's stream and (for
// the server) a station's stream to the gateway, at 50 frames/s each.
static flood_row measure_flood(bool captured, const char *const binary[2], double blast_s)
{
	flood_row fr;
	fr.path = captured ? "through LISTEN_IF" : "another interface";
	if (!far_route_via(&w, captured)) {
		fprintf(stderr, "flood route failed\n");
		exit(1);
	}
	for (int prog = 0; prog < 2; prog++) {
		pid_t pid = start_program(prog, binary, one_if, FLOOD_STATIONS);
		if (pid < 0)
			exit(1);
		int fd = -1;
		pid_t gen = flood_start(&w, ipv4(SERVER_VETH_IP, 0), blast_s + 1.5, &fd);
		if (gen < 0)
			exit(1);
		usleep(500000);	// the flood at full rate before the streams start
		pace p;
		p.seconds = blast_s;
		p.talk = true;
		fr.stream[prog] = paced_phase(pid, FLOOD_STATIONS - 1, p);
		fr.gen[prog] = flood_finish(&w, gen, fd);
		stop_child(&w, pid);
		drain(nullptr, nullptr, 50);
		fprintf(stderr, "%4.0f s: flood %s, %s done\n", now_mono() - run_start, fr.path,
			prog == 0 ? "server" : "bare loop");
	}
	return fr;
}

// One run of the flood from several senders (storm.h): 100 stations,
// the repeater's stream and a station's stream to the gateway at 50
// frames/s each, the server started afresh.
struct storm_row {
	const char *path;
	int senders;
	storm_sent sent;
	phase_result stream;
	storm_drops drops;
	int flood_turns = 0;	// "START user" lines from the flood's address
	long gateway_others = 0;	// datagrams at the gateway but the talker's
};

static int lines_with(const std::string &text, const char *a, const char *b)
{
	int n = 0;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(start, end - start);
		n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
		start = end + 1;
	}
	return n;
}

static storm_row measure_storm(bool captured, const char *binary, int senders, double blast_s)
{
	storm_row sr;
	sr.path = captured ? "through LISTEN_IF" : "another interface";
	sr.senders = senders;
	if (!far_route_via(&w, captured)) {
		fprintf(stderr, "flood route failed\n");
		exit(1);
	}
	const char *const binaries[2] = {binary, nullptr};
	pid_t pid = start_program(0, binaries, one_if, FLOOD_STATIONS);
	if (pid < 0)
		exit(1);
	storm_drops before = storm_read_drops(&w, pid, STATION_PORT);
	storm s;
	if (!storm_start(&w, &s, senders, ipv4(SERVER_VETH_IP, STATION_PORT), blast_s + 1.5)) {
		fprintf(stderr, "could not start %d senders on CPUs of their own\n", senders);
		exit(1);
	}
	usleep(500000);	// the flood at full rate before the streams start
	pace p;
	p.seconds = blast_s;
	p.talk = true;
	long others = gateway_others;
	sr.stream = paced_phase(pid, FLOOD_STATIONS - 1, p);
	sr.sent = storm_finish(&w, &s);
	sr.gateway_others = gateway_others - others;
	sr.drops = storm_read_drops(&w, pid, STATION_PORT) - before;
	stop_child(&w, pid);
	sr.flood_turns = lines_with(read_text(server_log.c_str()), "START user",
				    captured ? FAR_LAN_IP : FAR_DIRECT_IP);
	drain(nullptr, nullptr, 50);
	return sr;
}

static void print_storms(const std::vector<storm_row> &rows, double blast_s)
{
	if (rows.empty())
		return;
	printf("\nFlood from several senders, one interface, %d stations, %.0f s at 50 frames/s "
	       "each way, the server\n",
	       FLOOD_STATIONS, blast_s);
	printf("%-17s %3s | %8s %8s %8s | %5s | %8s %7s %6s %8s %8s | %6s %6s | %7s %7s %7s | %5s %6s\n",
	       "flood", "snd", "dg/s", "frames/s", "MB/s", "cpu %", "srv drop", "full", "cap dr",
	       "reasm", "backlog", "lost", "up lost", "p50 us", "p99 us", "max us",
	       "turns", "others");
	for (const storm_row &r : rows) {
		const storm_sent &g = r.sent;
		const phase_result &st = r.stream;
		double secs = g.seconds > 0 ? g.seconds : 1;
		printf("%-17s %3d | %8.0f %8.0f %8.0f | %5.1f | %8ld %7ld %6ld %8ld %8ld | %6ld %6ld "
		       "| %7.0f %7.0f %7.0f | %5d %6ld\n",
		       r.path, r.senders, g.datagrams / secs, g.frames / secs, g.bytes / secs / 1e6,
		       st.seconds > 0 ? 100 * st.cpu_s / st.seconds : 0, r.drops.server_socket,
		       r.drops.server_full,
		       r.drops.capture_socket, r.drops.reasm_fails,
		       r.drops.backlog, st.lost(), st.up_sent - st.up_delivered, st.p50_us, st.p99_us,
		       st.max_us, r.flood_turns, r.gateway_others);
	}
	// The verdict per path and sender count: runs with nothing lost
	// either way.
	for (size_t i = 0; i < rows.size(); i++) {
		bool first = true;
		for (size_t j = 0; j < i; j++)
			first = first && !(rows[j].path == rows[i].path && rows[j].senders == rows[i].senders);
		if (!first)
			continue;
		int runs = 0, clean = 0;
		for (const storm_row &r : rows) {
			if (r.path != rows[i].path || r.senders != rows[i].senders)
				continue;
			runs++;
			clean += r.stream.lost() == 0 && r.stream.up_sent == r.stream.up_delivered &&
				 r.gateway_others == 0;
		}
		printf("%s, %d senders: nothing lost either way in %d of %d runs\n", rows[i].path,
		       rows[i].senders, clean, runs);
	}
	printf("(lost: of %ld frames x %d stations, the talker not counted; up lost: of its %ld "
	       "frames to the gateway; p50/p99/max: repeater to the last station; srv drop, cap "
	       "dr: drops at the server and capture sockets; full: of srv drop, those for a full "
	       "receive buffer (the rest the socket's filter dropped); reasm: fragments that made no datagram; backlog: "
	       "the machine's input backlog drops; turns: START user lines from the flood, as "
	       "many as the log's rate limit lets through; others: datagrams at the gateway that "
	       "are not the talker's)\n",
	       rows[0].stream.sent, FLOOD_STATIONS - 1, rows[0].stream.sent);
}

// A lossless rate, or "-" where it was not searched.
static std::string rate_text(double frames_per_s, bool as_ratio)
{
	char s[32] = "-";
	if (frames_per_s >= 0)
		snprintf(s, sizeof s, as_ratio ? "%.2f" : "%.0f", frames_per_s);
	return s;
}

static void print_rows(const topology &topo, const std::vector<row> &rows, double stream_s,
		       double flood_s)
{
	if (rows.empty())
		return;
	printf("\nFan-out, %s (%.0f s stream at 50 frames/s, %.0f s flood)\n", topo.name,
	       stream_s, flood_s);
	printf("%8s %-7s | %9s %9s %7s %10s | %11s %9s %10s | %12s\n", "stations", "program",
	       "p50 us", "p99 us", "lost", "cpu ns/dg", "flood dg/s", "lost", "cpu ns/dg",
	       "lossless f/s");
	for (const row &r : rows) {
		for (int prog = 0; prog < 2; prog++) {
			const phase_result &s = r.stream[prog], &f = r.flood[prog];
			printf("%8d %-7s | %9.1f %9.1f %7ld %10.0f | %11.0f %9ld %10.0f | %12s\n",
			       r.stations, prog_name(prog), s.p50_us, s.p99_us, s.lost(),
			       s.cpu_per_dgram_ns(), f.rate(), f.lost(), f.cpu_per_dgram_ns(),
			       rate_text(r.lossless[prog], false).c_str());
		}
		printf("%8d %-7s | %9.2f %9.2f %7s %10.2f | %11.2f %9s %10.2f | %12s\n",
		       r.stations, "ratio", ratio(r.stream[0].p50_us, r.stream[1].p50_us),
		       ratio(r.stream[0].p99_us, r.stream[1].p99_us), "",
		       ratio(r.stream[0].cpu_per_dgram_ns(), r.stream[1].cpu_per_dgram_ns()),
		       ratio(r.flood[0].rate(), r.flood[1].rate()), "",
		       ratio(r.flood[0].cpu_per_dgram_ns(), r.flood[1].cpu_per_dgram_ns()),
		       rate_text(r.lossless[0] < 0 ? -1 : ratio(r.lossless[0], r.lossless[1]), true)
			       .c_str());
	}
}

// One topology against another, where both ran the same count.
static void print_comparison(const char *title, const std::vector<row> &one,
			     const std::vector<row> &two)
{
	bool header = false;
	for (const row &a : one) {
		for (const row &b : two) {
			if (a.stations != b.stations)
				continue;
			if (!header) {
				printf("\n%s, same run\n", title);
				printf("%8s %-7s | %10s %9s %9s %11s %12s\n", "stations", "program",
				       "cpu ns/dg", "p50", "p99", "flood dg/s", "lossless f/s");
				header = true;
			}
			for (int prog = 0; prog < 2; prog++)
				printf("%8d %-7s | %10.2f %9.2f %9.2f %11.2f %12.2f\n", a.stations,
				       prog_name(prog),
				       ratio(a.stream[prog].cpu_per_dgram_ns(),
					     b.stream[prog].cpu_per_dgram_ns()),
				       ratio(a.stream[prog].p50_us, b.stream[prog].p50_us),
				       ratio(a.stream[prog].p99_us, b.stream[prog].p99_us),
				       ratio(a.flood[prog].rate(), b.flood[prog].rate()),
				       ratio(a.lossless[prog], b.lossless[prog]));
		}
	}
}

// This server against another build (--against) on one topology: each
// turn runs both, the order swapped every turn; [turn][0] is this one.
static std::vector<std::vector<row>> measure_against(const topology &topo,
						     const std::vector<int> &counts,
						     const char *server, const char *other,
						     int rounds, double stream_s, double flood_s,
						     double probe_s)
{
	std::vector<std::vector<row>> turns;
	second_is_server = true;
	for (int r = 0; r < rounds; r++) {
		bool swapped = r % 2 == 1;
		const char *const pair[2] = {swapped ? other : server, swapped ? server : other};
		std::vector<row> rows =
			measure(topo, counts, pair, stream_s, flood_s, probe_s, 0, nullptr, nullptr);
		if (swapped) {
			for (row &x : rows) {
				std::swap(x.stream[0], x.stream[1]);
				std::swap(x.flood[0], x.flood[1]);
				std::swap(x.lossless[0], x.lossless[1]);
			}
		}
		turns.push_back(rows);
		fprintf(stderr, "%4.0f s: side by side, turn %d of %d done\n", now_mono() - run_start,
			r + 1, rounds);
	}
	second_is_server = false;
	return turns;
}

static std::string spread(const std::vector<double> &v);

static void print_against(const topology &topo, const std::vector<std::vector<row>> &turns,
			  const char *other, double stream_s, double flood_s)
{
	if (turns.empty())
		return;
	printf("\nSide by side, %s: this server against %s, %zu turns (%.0f s stream at 50 "
	       "frames/s, %.0f s flood)\n",
	       topo.name, other, turns.size(), stream_s, flood_s);
	printf("%8s %-7s | %10s %9s %9s %7s | %11s %10s | %12s\n", "stations", "program",
	       "cpu ns/dg", "p50 us", "p99 us", "lost", "flood dg/s", "cpu ns/dg", "lossless f/s");
	for (size_t i = 0; i < turns[0].size(); i++) {
		for (int prog = 0; prog < 2; prog++) {
			std::vector<double> cpu, p50, p99, rate, fcpu, lossless;
			long lost = 0;
			for (const std::vector<row> &t : turns) {
				const row &x = t[i];
				cpu.push_back(x.stream[prog].cpu_per_dgram_ns());
				p50.push_back(x.stream[prog].p50_us);
				p99.push_back(x.stream[prog].p99_us);
				lost = std::max(lost, x.stream[prog].lost());
				rate.push_back(x.flood[prog].rate());
				fcpu.push_back(x.flood[prog].cpu_per_dgram_ns());
				lossless.push_back(x.lossless[prog]);
			}
			printf("%8d %-7s | %10.0f %9.1f %9.1f %7ld | %11.0f %10.0f | %12.0f\n",
			       turns[0][i].stations, prog == 0 ? "this" : "against", percentile(cpu, 0.5),
			       percentile(p50, 0.5), percentile(p99, 0.5), lost, percentile(rate, 0.5),
			       percentile(fcpu, 0.5), percentile(lossless, 0.5));
		}
	}
	printf("(medians of the turns; lost: the most of any turn)\n");
	printf("\n%-34s | %-22s %-22s %-22s %-22s %-22s\n", "this / against, median (min-max)",
	       "cpu ns/dg", "p99", "flood dg/s", "flood cpu ns/dg", "lossless f/s");
	for (size_t i = 0; i < turns[0].size(); i++) {
		std::vector<double> v[5];
		for (const std::vector<row> &t : turns) {
			const row &x = t[i];
			v[0].push_back(ratio(x.stream[0].cpu_per_dgram_ns(), x.stream[1].cpu_per_dgram_ns()));
			v[1].push_back(ratio(x.stream[0].p99_us, x.stream[1].p99_us));
			v[2].push_back(ratio(x.flood[0].rate(), x.flood[1].rate()));
			v[3].push_back(ratio(x.flood[0].cpu_per_dgram_ns(), x.flood[1].cpu_per_dgram_ns()));
			v[4].push_back(ratio(x.lossless[0], x.lossless[1]));
		}
		printf("%8d %-25s | %-22s %-22s %-22s %-22s %-22s\n", turns[0][i].stations,
		       "stations", spread(v[0]).c_str(), spread(v[1]).c_str(),
		       spread(v[2]).c_str(), spread(v[3]).c_str(), spread(v[4]).c_str());
	}
}

static void print_floods(const std::vector<flood_row> &floods, double blast_s)
{
	if (floods.empty())
		return;
	printf("\nUnrelated flood, one interface, %d stations, %.0f s at 50 frames/s each way\n",
	       FLOOD_STATIONS, blast_s);
	printf("%-17s %-7s | %10s %10s | %6s | %9s %9s %7s | %9s %10s\n", "flood", "program",
	       "dg/s", "frames/s", "cpu %", "p50 us", "p99 us", "lost", "up lost", "up p99 us");
	for (const flood_row &f : floods) {
		for (int prog = 0; prog < 2; prog++) {
			const phase_result &s = f.stream[prog];
			char up[32] = "-", up_p99[32] = "-";
			if (prog == 0) {
				snprintf(up, sizeof up, "%ld", s.up_sent - s.up_delivered);
				snprintf(up_p99, sizeof up_p99, "%.1f", s.up_p99_us);
			}
			printf("%-17s %-7s | %10.0f %10.0f | %6.1f | %9.1f %9.1f %7ld | %9s %10s\n",
			       f.path, prog_name(prog), f.gen[prog].datagram_rate(),
			       f.gen[prog].frame_rate(), s.seconds > 0 ? 100 * s.cpu_s / s.seconds : 0,
			       s.p50_us, s.p99_us, s.lost(), up, up_p99);
		}
	}
	printf("(lost: of %ld frames x %d stations, the talker not counted; up lost: of its %ld "
	       "frames to the gateway; the bare loop relays no talker)\n",
	       floods[0].stream[0].sent, FLOOD_STATIONS - 1, floods[0].stream[0].sent);
}

// IPv6 stations against IPv4 ones: 1000 stations behind the second veth
// (the same link and path for both families), three servers in turn:
// IPv6 stations on LISTEN_IP ::, IPv4 stations on LISTEN_IP ::, and
// IPv4 stations on an IPv4 LISTEN_IP as before. The bare loop runs
// each case with the same kind of socket (an IPv6 one that also takes
// IPv4 for ::), so the kernel's share of a difference shows beside the
// server's. Run-to-run noise is larger than the 5% looked for, so the
// cases take turns, round after round, in an order that rotates, and
// the ratios are taken within each round; the median is printed.
static station_set far6_stations;
static const topology families[3] = {
	{"IPv6 stations, LISTEN_IP ::", &far6_stations, "::", FAR_STATIONS6, SERVER_SIDE_IP},
	{"IPv4 stations, LISTEN_IP ::", &far_stations, "::", "198.19.0.0", SERVER_SIDE_IP},
	{"IPv4 stations, LISTEN_IP IPv4", &far_stations, SERVER_SIDE_IP, "198.19.0.0"},
};

struct family_result {
	phase_result stream, flood;
	long hwm_kib = -1;	// peak resident memory at the end
};

// One round: [case][program].
using family_round = std::array<std::array<family_result, 2>, 3>;

// The loopback stations live in the server's namespace on its port, and
// a socket on :: that also takes IPv4 cannot share a port with IPv4
// sockets there: they go before the servers on :: start.
static void close_stations(station_set *s)
{
	for (int i = 0; i < MAX_STATIONS; i++) {
		if (s->fd[i] >= 0)
			close(s->fd[i]);
		s->fd[i] = -1;
	}
	if (s->epfd >= 0)
		close(s->epfd);
	s->epfd = -1;
}

static bool open_stations6(station_set *s, const char *ns, const char *server_ip)
{
	sockaddr_in6 server = ipv6(server_ip, STATION_PORT);
	memcpy(&s->server, &server, sizeof server);
	s->server_len = sizeof server;
	s->epfd = epoll_create1(EPOLL_CLOEXEC);
	for (int i = 0; i < MAX_STATIONS; i++)
		if (!add_station(s, i, udp6_in_ns(&w, ns, station_addr6(i), 4 << 20)))
			return false;
	return true;
}

static std::vector<family_round>
measure_families(int rounds, const char *const binary[2], double stream_s, double flood_s)
{
	std::vector<family_round> all(rounds);
	for (int r = 0; r < rounds; r++) {
		for (int k = 0; k < 3; k++) {
			int c = (k + r) % 3;
			for (int prog = 0; prog < 2; prog++) {
				family_result &f = all[r][c][prog];
				pid_t pid = start_program(prog, binary, families[c], MAX_STATIONS);
				if (pid < 0)
					exit(1);
				pace p;
				p.seconds = stream_s;
				f.stream = paced_phase(pid, MAX_STATIONS, p);
				if (prog == 0)
					send_keepalives(MAX_STATIONS);
				f.flood = flood_phase(pid, MAX_STATIONS, flood_s);
				f.hwm_kib = status_kib(pid, "VmHWM:");
				stop_child(&w, pid);
				drain(nullptr, nullptr, 50);
				fprintf(stderr, "%4.0f s: round %d, %s, %s done\n", now_mono() - run_start,
					r + 1, families[c].name, prog == 0 ? "server" : "bare loop");
			}
		}
	}
	return all;
}

static double median(std::vector<double> v)
{
	return percentile(std::move(v), 0.5);
}

// "median (lowest-highest)" of the rounds' figures.
static std::string spread(const std::vector<double> &v)
{
	char s[48];
	snprintf(s, sizeof s, "%.3f (%.2f-%.2f)", median(v), *std::min_element(v.begin(), v.end()),
		 *std::max_element(v.begin(), v.end()));
	return s;
}

static void print_families(const std::vector<family_round> &all,
			   double stream_s, double flood_s)
{
	if (all.empty())
		return;
	printf("\nIPv6 against IPv4, %d stations behind a second veth, %zu rounds (%.0f s stream "
	       "at 50 frames/s, %.0f s flood); medians of the rounds\n",
	       MAX_STATIONS, all.size(), stream_s, flood_s);
	printf("%-30s %-7s | %10s %9s %9s %6s | %11s %10s | %9s\n", "case", "program", "cpu ns/dg",
	       "p50 us", "p99 us", "lost", "flood dg/s", "cpu ns/dg", "VmHWM KiB");
	for (int c = 0; c < 3; c++) {
		for (int prog = 0; prog < 2; prog++) {
			std::vector<double> cpu, p50, p99, lost, rate, fcpu, hwm;
			for (const auto &round : all) {
				const family_result &f = round[c][prog];
				cpu.push_back(f.stream.cpu_per_dgram_ns());
				p50.push_back(f.stream.p50_us);
				p99.push_back(f.stream.p99_us);
				lost.push_back(f.stream.lost());
				rate.push_back(f.flood.rate());
				fcpu.push_back(f.flood.cpu_per_dgram_ns());
				hwm.push_back(f.hwm_kib);
			}
			printf("%-30s %-7s | %10.0f %9.1f %9.1f %6.0f | %11.0f %10.0f | %9.0f\n",
			       families[c].name, prog_name(prog), median(cpu), median(p50), median(p99),
			       *std::max_element(lost.begin(), lost.end()), median(rate), median(fcpu),
			       *std::max_element(hwm.begin(), hwm.end()));
		}
	}
	printf("(lost: the most of any round, of %ld frames x %d stations; VmHWM: the most of any "
	       "round)\n",
	       all[0][0][0].stream.sent, MAX_STATIONS);

	// The server against the bare loop in each case: what the server adds
	// to the kernel's work, family by family.
	printf("\n%-30s | %-22s %-22s %-22s\n", "server / bare (median, min-max)", "cpu ns/dg",
	       "p50", "p99");
	for (int c = 0; c < 3; c++) {
		std::vector<double> v[3];
		for (const auto &round : all) {
			const phase_result &a = round[c][0].stream, &b = round[c][1].stream;
			v[0].push_back(ratio(a.cpu_per_dgram_ns(), b.cpu_per_dgram_ns()));
			v[1].push_back(ratio(a.p50_us, b.p50_us));
			v[2].push_back(ratio(a.p99_us, b.p99_us));
		}
		printf("%-30s | %-22s %-22s %-22s\n", families[c].name, spread(v[0]).c_str(),
		       spread(v[1]).c_str(), spread(v[2]).c_str());
	}

	// Each ratio within a round, then the median and the range of the rounds.
	const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
	const char *pair_names[3] = {"IPv6 / IPv4, both on ::", "IPv6 on :: / IPv4 on IPv4",
				     "IPv4 on :: / IPv4 on IPv4"};
	printf("\n%-26s %-7s | %-22s %-22s %-22s | %-22s\n", "ratio (median, min-max)", "program",
	       "cpu ns/dg", "p50", "p99", "flood dg/s");
	for (int q = 0; q < 3; q++) {
		for (int prog = 0; prog < 2; prog++) {
			std::vector<double> v[4];
			for (const auto &round : all) {
				const family_result &a = round[pairs[q][0]][prog];
				const family_result &b = round[pairs[q][1]][prog];
				v[0].push_back(ratio(a.stream.cpu_per_dgram_ns(), b.stream.cpu_per_dgram_ns()));
				v[1].push_back(ratio(a.stream.p50_us, b.stream.p50_us));
				v[2].push_back(ratio(a.stream.p99_us, b.stream.p99_us));
				v[3].push_back(ratio(a.flood.rate(), b.flood.rate()));
			}
			printf("%-26s %-7s | %-22s %-22s %-22s | %-22s\n", pair_names[q],
			       prog_name(prog), spread(v[0]).c_str(), spread(v[1]).c_str(),
			       spread(v[2]).c_str(), spread(v[3]).c_str());
		}
	}
}

// The server with 8 watchers on its status socket against none, and
// with 8 clients of each socket asking status as fast as they are
// answered beside the watchers; the same 1000 stations, 1000 blocks and
// the same stream, in turns: CPU per datagram and the capture frame's
// delay.
constexpr int BENCH_WATCHERS = 8;
constexpr int BENCH_ASKERS = 8;	// on each socket
constexpr int ASKED_A_WRITE = 73;	// "status\n" 73 times: 511 bytes

struct watch_row {
	phase_result none, watched, asked;
	long requests = 0, replies = 0;	// of the askers
};

// A client of the socket name in dir; -1 on failure.
static int open_client(const std::string &dir, const char *name)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof sun.sun_path, "%s/%s", dir.c_str(), name);
	if (fd >= 0 && connect(fd, (sockaddr *)&sun, sizeof sun) == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

// A watcher of the status socket in dir: connected, "watch" sent and
// its first reply (the whole state, some 150 kB with 1000 stations)
// read; afterwards it is not read, as the events of one stream are a
// few lines. -1 on failure.
static int open_watcher(const std::string &dir)
{
	int fd = open_client(dir, "status");
	if (fd < 0 || write(fd, "watch\n", 6) != 6) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	char buf[65536];
	double until = now_mono() + 5;
	while (now_mono() < until) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		if (memchr(buf, '\n', size_t(n)))
			return fd;
	}
	close(fd);
	return -1;
}

// Clients that ask status without pause: each writes ASKED_A_WRITE
// requests at once, reads every reply, and writes again, until stop;
// then each reads the replies still due, for at most 10 s.
struct askers {
	std::vector<int> fds;
	std::atomic<bool> stop{false};
	long requests = 0, replies = 0;

	void run()
	{
		std::string many;
		for (int i = 0; i < ASKED_A_WRITE; i++)
			many += "status\n";
		std::vector<int> due(fds.size(), 0);
		std::vector<pollfd> p(fds.size());
		static char buf[1 << 16];
		double give_up = 0;
		for (;;) {
			bool stopping = stop.load();
			if (stopping && give_up == 0)
				give_up = now_mono() + 10;
			bool waiting = false;
			for (size_t i = 0; i < fds.size(); i++) {
				if (due[i] == 0 && !stopping &&
				    write(fds[i], many.data(), many.size()) == ssize_t(many.size())) {
					due[i] = ASKED_A_WRITE;
					requests += ASKED_A_WRITE;
				}
				waiting |= due[i] > 0;
				p[i] = {fds[i], short(due[i] > 0 ? POLLIN : 0), 0};
			}
			if (stopping && (!waiting || now_mono() > give_up))
				return;
			if (poll(p.data(), nfds_t(p.size()), 100) <= 0)
				continue;
			for (size_t i = 0; i < fds.size(); i++) {
				if (!(p[i].revents & POLLIN))
					continue;
				ssize_t n = read(fds[i], buf, sizeof buf);
				if (n <= 0) {
					due[i] = 0;
					continue;
				}
				int lines = int(std::count(buf, buf + n, '\n'));
				due[i] -= lines;
				replies += lines;
			}
		}
	}
};

// 1000 blocks in force at start: networks none of the stations is in.
static void write_blocks(const std::string &state_dir)
{
	FILE *f = fopen((state_dir + "/blocks").c_str(), "w");
	if (!f)
		return;
	for (int i = 0; i < 1000; i++)
		fprintf(f, "10.%d.%d.0/24 0\n", i / 256, i % 256);
	fclose(f);
}

static std::vector<watch_row> measure_watchers(const char *binary, double stream_s, int rounds)
{
	std::string dir = std::string(w.dir) + "/run", state = std::string(w.dir) + "/state";
	mkdir(dir.c_str(), 0755);
	mkdir(state.c_str(), 0755);
	setenv("RUNTIME_DIRECTORY", dir.c_str(), 1);
	setenv("STATE_DIRECTORY", state.c_str(), 1);
	std::vector<watch_row> rows;
	for (int round = 0; round < rounds; round++) {
		watch_row r;
		for (int turn = 0; turn < 3; turn++) {
			int watchers = turn ? BENCH_WATCHERS : 0;
			bool asking = turn == 2;
			write_blocks(state);
			const char *const binaries[2] = {binary, nullptr};
			pid_t pid = start_program(0, binaries, two_if, MAX_STATIONS);
			if (pid < 0)
				exit(1);
			std::vector<int> fds;
			for (int i = 0; i < watchers; i++) {
				int fd = open_watcher(dir);
				if (fd < 0) {
					fprintf(stderr, "watcher %d did not get the state\n", i);
					exit(1);
				}
				fds.push_back(fd);
			}
			askers ask;
			for (int i = 0; asking && i < 2 * BENCH_ASKERS; i++) {
				int fd = open_client(dir, i % 2 ? "control" : "status");
				if (fd < 0) {
					fprintf(stderr, "client %d could not connect\n", i);
					exit(1);
				}
				ask.fds.push_back(fd);
			}
			std::thread asker;
			if (asking)
				asker = std::thread([&ask] { ask.run(); });
			send_keepalives(MAX_STATIONS);
			pace p;
			p.seconds = stream_s;
			phase_result got = paced_phase(pid, MAX_STATIONS, p);
			(turn == 0 ? r.none : turn == 1 ? r.watched : r.asked) = got;
			if (asking) {
				ask.stop = true;
				asker.join();
				r.requests = ask.requests;
				r.replies = ask.replies;
				for (int fd : ask.fds)
					close(fd);
			}
			for (int fd : fds)
				close(fd);
			stop_child(&w, pid);
			drain(nullptr, nullptr, 50);
			fprintf(stderr, "%4.0f s: watchers, round %d, %d watching%s, done\n",
				now_mono() - run_start, round + 1, watchers,
				asking ? ", 16 asking" : "");
		}
		rows.push_back(r);
	}
	unsetenv("RUNTIME_DIRECTORY");
	unsetenv("STATE_DIRECTORY");
	return rows;
}

static void print_watchers(const std::vector<watch_row> &rows, double stream_s)
{
	if (rows.empty())
		return;
	printf("\nControl sockets: %d stations on loopback, 1000 blocks, a %.0f s stream at 50 "
	       "frames/s; none, %d watchers on the status socket, and %d watchers with %d clients "
	       "on each socket asking status without pause; each round\n",
	       MAX_STATIONS, stream_s, BENCH_WATCHERS, BENCH_WATCHERS, BENCH_ASKERS);
	printf("%-6s %11s %11s %11s %11s %11s %11s %11s %6s %9s %9s\n", "round", "none ns/dg",
	       "watch ns/dg", "none p50", "none p99", "watch p99", "asked p50", "asked p99",
	       "lost", "requests", "replies");
	for (size_t i = 0; i < rows.size(); i++) {
		const watch_row &r = rows[i];
		printf("%-6zu %11.0f %11.0f %11.0f %11.0f %11.0f %11.0f %11.0f %6ld %9ld %9ld\n",
		       i + 1, r.none.cpu_per_dgram_ns(), r.watched.cpu_per_dgram_ns(), r.none.p50_us,
		       r.none.p99_us, r.watched.p99_us, r.asked.p50_us, r.asked.p99_us,
		       r.none.lost() + r.watched.lost() + r.asked.lost(), r.requests, r.replies);
	}
	std::vector<double> cpu, p99, grown;
	for (const watch_row &r : rows) {
		cpu.push_back(ratio(r.watched.cpu_per_dgram_ns(), r.none.cpu_per_dgram_ns()));
		p99.push_back(ratio(r.watched.p99_us, r.none.p99_us));
		grown.push_back(r.asked.p99_us - r.none.p99_us);
	}
	printf("watched / none, median of the rounds (lowest-highest): CPU per datagram %s, "
	       "p99 %s; asked p99 - none p99 (us): %s\n",
	       spread(cpu).c_str(), spread(p99).c_str(), spread(grown).c_str());
}

static std::vector<std::string> split(char *list)
{
	std::vector<std::string> v;
	for (char *p = strtok(list, ","); p; p = strtok(nullptr, ","))
		v.push_back(p);
	return v;
}

static bool wanted(const std::vector<std::string> &topos, const char *name)
{
	return std::find(topos.begin(), topos.end(), name) != topos.end();
}

int main(int argc, char **argv)
{
	double stream_s = 5, flood_s = 2, probe_s = 1, blast_s = 8, idle_s = 10;
	int senders = 4, runs = 1, rounds = 3;
	std::vector<int> counts_two = {1, 10, 100, 1000}, counts_link = {100, 1000};
	std::vector<std::string> topos = {"two", "two-link", "one", "flood", "flood-other", "ipv6"};
	const char *binary[2] = {ORVELA_SRV_PATH, BARE_LOOP_PATH};
	const char *against = nullptr;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i];
		if (a == "--stream")
			stream_s = std::clamp(atof(argv[i + 1]), 0.1, 600.0);
		else if (a == "--flood")
			flood_s = std::clamp(atof(argv[i + 1]), 0.1, 600.0);
		else if (a == "--probe")
			probe_s = std::clamp(atof(argv[i + 1]), 0.0, 10.0);
		else if (a == "--blast")
			blast_s = std::clamp(atof(argv[i + 1]), 1.0, 120.0);
		else if (a == "--idle")
			idle_s = std::clamp(atof(argv[i + 1]), 0.0, 600.0);
		else if (a == "--senders")
			senders = std::clamp(atoi(argv[i + 1]), 0, STORM_MOST_SENDERS);
		else if (a == "--runs")
			runs = std::clamp(atoi(argv[i + 1]), 1, 100);
		else if (a == "--rounds")
			rounds = std::clamp(atoi(argv[i + 1]), 1, 20);
		else if (a == "--server")
			binary[0] = argv[i + 1];
		else if (a == "--bare")
			binary[1] = argv[i + 1];
		else if (a == "--against")
			against = argv[i + 1];
		else if (a == "--topologies")
			topos = split(argv[i + 1]);
		else if (a == "--counts") {
			counts_two.clear();
			for (const std::string &c : split(argv[i + 1]))
				counts_two.push_back(std::clamp(atoi(c.c_str()), 1, MAX_STATIONS));
			counts_link = counts_two;
		}
	}
	if (geteuid() != 0) {
		printf("fanout_bench: skipped (needs root for network namespaces)\n");
		return 0;
	}
	run_start = now_mono();
	if (!world_start(&w, "ofan"))
		return 1;
	raise_fd_limit(8192);	// three sets of 1000 stations
	bool want_two = wanted(topos, "two"), want_link = wanted(topos, "two-link"),
	     want_one = wanted(topos, "one"),
	     want_flood = wanted(topos, "flood") || wanted(topos, "flood-other") ||
			  wanted(topos, "storm") || wanted(topos, "storm-other"),
	     want_ipv6 = wanted(topos, "ipv6"), want_watchers = wanted(topos, "watchers");
	bool on_link = want_one || want_flood;
	if ((on_link && !world_add_link_stations(&w)) ||
	    ((want_link || want_flood || want_ipv6) && !world_add_far_host(&w)) ||
	    (want_ipv6 && !world_add_far_ipv6(&w))) {
		fprintf(stderr, "could not build the extra links\n");
		return 1;
	}
	if (((want_two || want_watchers) && !open_stations(&loop_stations, w.server_ns, LOOPBACK_STATIONS,
					"127.0.0.1")) ||
	    ((want_link || want_ipv6) &&
	     !open_stations(&far_stations, w.far_ns, FAR_STATIONS, SERVER_SIDE_IP)) ||
	    (want_ipv6 && !open_stations6(&far6_stations, w.far_ns, SERVER_SIDE_IP6)) ||
	    (on_link && !open_stations(&link_stations, w.repeater_ns, LINK_STATIONS,
				       SERVER_VETH_IP)))
		return 1;
	repeater_fd = udp_in_ns(&w, w.repeater_ns, ipv4(REPEATER_VETH_IP, GATEWAY_FRAME_PORT));
	// Takes the frames in the server namespace, so that no port
	// unreachable comes back over the link; never read.
	sink_fd = udp_in_ns(&w, w.server_ns, ipv4(SERVER_VETH_IP, GATEWAY_FRAME_PORT), 4096);
	if (repeater_fd < 0 || sink_fd < 0) {
		fprintf(stderr, "repeater sockets failed\n");
		return 1;
	}
	if (on_link) {
		// The gateway of the one-interface server: on its own host.
		gateway_fd = udp_in_ns(&w, w.server_ns, ipv4(SERVER_VETH_IP, GATEWAY_PORT), 1 << 20);
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.fd = gateway_fd;
		if (gateway_fd < 0 || epoll_ctl(link_stations.epfd, EPOLL_CTL_ADD, gateway_fd, &ev)) {
			fprintf(stderr, "gateway socket failed\n");
			return 1;
		}
	}
	// The first frames across a new link wait for address resolution.
	send_header();
	usleep(200000);

	std::string load0 = read_text("/proc/loadavg");
	double idle_cpu[2] = {0, 0};
	long hwm[2] = {-1, -1};
	std::vector<row> two, link, one;
	std::vector<std::vector<row>> side_by_side;
	std::vector<flood_row> floods;
	std::vector<family_round> by_family;
	std::vector<watch_row> watched;
	if (want_two)
		two = measure(two_if, counts_two, binary, stream_s, flood_s, probe_s, idle_s,
			      idle_cpu, hwm);
	if (want_link)
		link = measure(two_link, counts_link, binary, stream_s, flood_s, probe_s, 0, nullptr,
			       nullptr);
	if (want_one && against)
		side_by_side = measure_against(one_if, counts_link, binary[0], against, rounds,
					       stream_s, flood_s, probe_s);
	else if (want_one)
		one = measure(one_if, counts_link, binary, stream_s, flood_s, probe_s, 0, nullptr,
			      nullptr);
	if (wanted(topos, "flood"))
		floods.push_back(measure_flood(true, binary, blast_s));
	if (wanted(topos, "flood-other"))
		floods.push_back(measure_flood(false, binary, blast_s));
	std::vector<storm_row> storms;
	for (int run = 0; run < runs; run++) {
		for (bool captured : {true, false}) {
			if (!wanted(topos, captured ? "storm" : "storm-other"))
				continue;
			storms.push_back(measure_storm(captured, binary[0], senders, blast_s));
			const storm_row &r = storms.back();
			fprintf(stderr, "%4.0f s: storm %s, %d senders, run %d: %.0f dg/s, lost %ld, "
				"up lost %ld, server socket drops %ld, full %ld\n",
				now_mono() - run_start, r.path, senders, run + 1,
				r.sent.datagrams / std::max(r.sent.seconds, 1.0), r.stream.lost(),
				r.stream.up_sent - r.stream.up_delivered, r.drops.server_socket,
				r.drops.server_full);
		}
	}
	if (want_watchers)
		watched = measure_watchers(binary[0], stream_s, rounds);
	if (want_ipv6) {
		if (want_two || want_watchers)
			close_stations(&loop_stations);
		by_family = measure_families(rounds, binary, stream_s, flood_s);
	}
	std::string load1 = read_text("/proc/loadavg");

	printf("\nLoad average at start: %sLoad average at end:   %sRun time: %.0f s\n",
	       load0.c_str(), load1.c_str(), now_mono() - run_start);
	print_rows(two_if, two, stream_s, flood_s);
	print_rows(two_link, link, stream_s, flood_s);
	print_rows(one_if, one, stream_s, flood_s);
	print_against(one_if, side_by_side, against, stream_s, flood_s);
	print_comparison("One interface / two interfaces, stations behind a second veth", one,
			 link);
	print_comparison("One interface / two interfaces, stations on loopback", one, two);
	print_floods(floods, blast_s);
	print_storms(storms, blast_s);
	print_families(by_family, stream_s, flood_s);
	print_watchers(watched, stream_s);
	if (idle_cpu[0] > 0 || idle_cpu[1] > 0) {
		printf("\nIdle, %d stations registered, %.0f s: orvela %.3f%% CPU, bare loop "
		       "(20 ms wake-ups) %.3f%% CPU, ratio %.2f\n",
		       MAX_STATIONS, idle_s, idle_cpu[0] * 100, idle_cpu[1] * 100,
		       ratio(idle_cpu[0], idle_cpu[1]));
		printf("Peak resident memory (VmHWM) with %d stations: orvela %ld KiB (%.2f MiB), "
		       "bare loop %ld KiB\n",
		       MAX_STATIONS, hwm[0], hwm[0] / 1024.0, hwm[1]);
	}
	return 0;
}
