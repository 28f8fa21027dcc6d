// The end-to-end fan-out benchmark: the real orvela_srv in a network
// namespace, fed by a repeater in another namespace across a veth pair,
// sending to 1, 10, 100 and 1000 stations on the server namespace's
// loopback; and, in the same run and against the same stations, the
// bare loop that does only the essential work.
//
//   fanout_bench [--stream S] [--flood S] [--idle S] [--counts 1,10,..]
//                [--server PATH] [--bare PATH]
//
// Needs root (namespaces, packet sockets); prints "skipped" otherwise.
// For each station count and program: a voice stream at 50 frames per
// second (latency from the repeater's send to the kernel's receive
// stamp at the last station, p50 and p99; frames lost) and a flood (as
// fast as the program keeps up, at most 16 frames in flight); CPU time
// per delivered datagram from /proc/PID/schedstat. Then idle CPU with 1000
// stations registered against the bare loop waking every 20 ms, and the
// server's peak resident memory. Figures only; nothing is asserted.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include "netns_world.h"
#include "stations.h"

static world w;
static int station_fd[MAX_STATIONS];
static int repeater_fd = -1;
static int sink_fd = -1;
static int epfd = -1;

struct phase_result {
	double p50_us = 0, p99_us = 0;
	long sent = 0, expected = 0, delivered = 0;
	double cpu_s = 0, seconds = 0;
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
};

static const unsigned char MAGIC = 0xB5;

// Takes every datagram waiting on the stations; counts this phase's
// voice packets and keeps the latest receive stamp of each frame.
static void drain_stations(frame_track *t, int timeout_ms)
{
	struct epoll_event ev[256];
	int n = epoll_wait(epfd, ev, 256, timeout_ms);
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
			if (!t || len != 27 || buf[15] != MAGIC || buf[16] != t->run)
				continue;
			uint32_t k;
			memcpy(&k, buf + 17, 4);
			if (k >= t->got.size())
				continue;
			double at = now_real();
			for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
				if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
					struct timespec ts;
					memcpy(&ts, CMSG_DATA(c), sizeof ts);
					at = ts.tv_sec + ts.tv_nsec / 1e9;
				}
			}
			t->got[k]++;
			t->last_at[k] = std::max(t->last_at[k], at);
			t->delivered++;
		}
	}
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

static double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = size_t(p * (v.size() - 1) + 0.5);
	return v[i];
}

static unsigned char next_run = 1;

// A voice stream at 50 frames per second for the given time.
static phase_result stream_phase(pid_t pid, int stations, double seconds)
{
	frame_track t;
	t.run = next_run++;
	int frames = int(seconds * 50);
	t.sent_at.assign(frames, 0);
	t.last_at.assign(frames, 0);
	t.got.assign(frames, 0);

	send_header();
	drain_stations(nullptr, 100);
	double cpu0 = cpu_seconds(pid), start = now_mono();
	for (int k = 0; k < frames; k++) {
		double due = start + k * 0.02;
		while (now_mono() < due)
			drain_stations(&t, std::max(0, int((due - now_mono()) * 1000)));
		send_frame(&t, k);
	}
	double end = now_mono() + 0.3;
	while (now_mono() < end)
		drain_stations(&t, 10);

	phase_result r;
	r.cpu_s = cpu_seconds(pid) - cpu0;
	r.seconds = now_mono() - start;
	r.sent = frames;
	r.expected = long(frames) * stations;
	r.delivered = t.delivered;
	std::vector<double> lat;
	for (int k = 0; k < frames; k++)
		if (t.got[k] == stations)
			lat.push_back((t.last_at[k] - t.sent_at[k]) * 1e6);
	r.p50_us = percentile(lat, 0.50);
	r.p99_us = percentile(lat, 0.99);
	return r;
}

// As fast as the program keeps up, with at most 16 frames in flight.
static phase_result flood_phase(pid_t pid, int stations, double seconds)
{
	const long window = 16;
	frame_track t;
	t.run = next_run++;
	size_t most = 400000 / size_t(stations) + 1000;
	t.sent_at.assign(most, 0);
	t.last_at.assign(most, 0);
	t.got.assign(most, 0);

	double cpu0 = cpu_seconds(pid), start = now_mono();
	uint32_t k = 0;
	double last_progress = start;
	long seen = 0;
	while (now_mono() - start < seconds && k < most) {
		long in_flight = long(k) - t.delivered / stations;
		// A frame lost on the way would stall the window for good.
		if (in_flight < window) {
			send_frame(&t, k++);
		} else if (now_mono() - last_progress > 0.2) {
			send_frame(&t, k++);
			last_progress = now_mono();
		}
		drain_stations(&t, 0);	// busy: no wake-up cost on the sender
		if (t.delivered != seen) {
			seen = t.delivered;
			last_progress = now_mono();
		}
	}
	double end = now_mono() + 0.3;
	while (now_mono() < end)
		drain_stations(&t, 10);

	phase_result r;
	r.cpu_s = cpu_seconds(pid) - cpu0;
	r.seconds = now_mono() - start - 0.3;
	r.sent = k;
	r.expected = long(k) * stations;
	r.delivered = t.delivered;
	return r;
}

static void send_keepalives(int stations);

// The stations keep refreshing, as real ones do every few seconds, so
// the server's idle cost includes the keepalive exchange but no mass
// timeout of silent stations.
static double idle_phase(pid_t pid, double seconds)
{
	send_keepalives(MAX_STATIONS);
	double cpu0 = cpu_seconds(pid), start = now_mono(), refreshed = start;
	while (now_mono() - start < seconds) {
		drain_stations(nullptr, 100);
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
	sockaddr_in srv = ipv4("127.0.0.1", STATION_PORT);
	for (int i = 0; i < stations; i++) {
		if (i % 50 == 49)
			usleep(2000);
		char ka[7];
		snprintf(ka, sizeof ka, "S%05d", i);
		sendto(station_fd[i], ka, 7, 0, (sockaddr *)&srv, sizeof srv);
	}
}

static int server_serial = 0;

// Starts the server and registers the stations; returns its pid or -1.
static pid_t start_server(const char *binary, int stations)
{
	char cfg[128], log[128], want[64];
	snprintf(cfg, sizeof cfg, "%s/srv%d.cfg", w.dir, server_serial);
	snprintf(log, sizeof log, "%s/srv%d.log", w.dir, server_serial);
	server_serial++;
	write_server_config(cfg, w.server_if, MAX_STATIONS);
	char *argv[] = {(char *)binary, cfg, log, nullptr};
	pid_t pid = spawn_in_ns(&w, w.server_ns, argv, nullptr);
	if (pid < 0 || !wait_for_text(log, "entering processing loop", 5)) {
		fprintf(stderr, "server did not start; log:\n%s\n", read_text(log).c_str());
		return -1;
	}
	snprintf(want, sizeof want, ", users=%d\n", stations);
	bool all = false;
	for (int attempt = 0; attempt < 3 && !all; attempt++) {
		send_keepalives(stations);
		all = wait_for_text(log, want, 5);
	}
	if (!all) {
		fprintf(stderr, "stations did not register\n");
		return -1;
	}
	drain_stations(nullptr, 50);
	return pid;
}

static pid_t start_bare(const char *binary, int stations)
{
	char count[16], out[128];
	snprintf(count, sizeof count, "%d", stations);
	snprintf(out, sizeof out, "%s/bare%d.out", w.dir, server_serial++);
	char *argv[] = {(char *)binary, w.server_if, count, nullptr};
	pid_t pid = spawn_in_ns(&w, w.server_ns, argv, out);
	if (pid < 0 || !wait_for_text(out, "ready", 5)) {
		fprintf(stderr, "bare loop did not start\n");
		return -1;
	}
	usleep(50000);
	return pid;
}

struct row {
	int stations;
	phase_result stream[2], flood[2];	// [0] server, [1] bare loop
};

static double ratio(double a, double b)
{
	return b > 0 ? a / b : 0;
}

int main(int argc, char **argv)
{
	double stream_s = 10, flood_s = 3, idle_s = 20;
	std::vector<int> counts = {1, 10, 100, 1000};
	const char *server = ORVELA_SRV_PATH;
	const char *bare = BARE_LOOP_PATH;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i];
		if (a == "--stream")
			stream_s = atof(argv[i + 1]);
		else if (a == "--flood")
			flood_s = atof(argv[i + 1]);
		else if (a == "--idle")
			idle_s = atof(argv[i + 1]);
		else if (a == "--server")
			server = argv[i + 1];
		else if (a == "--bare")
			bare = argv[i + 1];
		else if (a == "--counts") {
			counts.clear();
			for (char *p = strtok(argv[i + 1], ","); p; p = strtok(nullptr, ","))
				counts.push_back(std::clamp(atoi(p), 1, MAX_STATIONS));
		}
	}
	if (geteuid() != 0) {
		printf("fanout_bench: skipped (needs root for network namespaces)\n");
		return 0;
	}
	if (!world_start(&w, "ofan"))
		return 1;

	epfd = epoll_create1(EPOLL_CLOEXEC);
	int on = 1;
	for (int i = 0; i < MAX_STATIONS; i++) {
		station_fd[i] = udp_in_ns(&w, w.server_ns, station_addr(i), 1 << 20);
		if (station_fd[i] < 0) {
			fprintf(stderr, "station socket %d: %s\n", i, strerror(errno));
			return 1;
		}
		setsockopt(station_fd[i], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.fd = station_fd[i];
		epoll_ctl(epfd, EPOLL_CTL_ADD, station_fd[i], &ev);
	}
	repeater_fd = udp_in_ns(&w, w.repeater_ns, ipv4(REPEATER_VETH_IP, GATEWAY_FRAME_PORT));
	// Takes the frames in the server namespace, so that no port
	// unreachable comes back over the link; never read.
	sink_fd = udp_in_ns(&w, w.server_ns, ipv4(SERVER_VETH_IP, GATEWAY_FRAME_PORT), 4096);
	if (repeater_fd < 0 || sink_fd < 0) {
		fprintf(stderr, "repeater sockets failed\n");
		return 1;
	}
	// The first frames across a new link wait for address resolution.
	send_header();
	usleep(200000);

	std::vector<row> rows;
	double idle_cpu[2] = {0, 0};
	long hwm = -1, bare_hwm = -1;
	for (int n : counts) {
		row r;
		r.stations = n;
		for (int prog = 0; prog < 2; prog++) {
			pid_t pid = prog == 0 ? start_server(server, n) : start_bare(bare, n);
			if (pid < 0)
				return 1;
			r.stream[prog] = stream_phase(pid, n, stream_s);
			if (prog == 0)
				send_keepalives(n);
			r.flood[prog] = flood_phase(pid, n, flood_s);
			if (n == MAX_STATIONS) {
				if (prog == 0)
					send_keepalives(n);
				drain_stations(nullptr, 200);
				idle_cpu[prog] = idle_phase(pid, idle_s);
				(prog == 0 ? hwm : bare_hwm) = status_kib(pid, "VmHWM:");
			}
			stop_child(&w, pid);
			drain_stations(nullptr, 50);
			fprintf(stderr, "%5d stations, %s done\n", n, prog == 0 ? "server" : "bare loop");
		}
		rows.push_back(r);
	}

	printf("\nFan-out, end to end (%.0f s stream at 50 frames/s, %.0f s flood)\n", stream_s,
	       flood_s);
	printf("%8s %-9s | %9s %9s %7s %10s | %11s %9s %10s\n", "stations", "program",
	       "p50 us", "p99 us", "lost", "cpu ns/dg", "flood dg/s", "lost", "cpu ns/dg");
	for (const row &r : rows) {
		for (int prog = 0; prog < 2; prog++) {
			const phase_result &s = r.stream[prog], &f = r.flood[prog];
			printf("%8d %-9s | %9.1f %9.1f %7ld %10.0f | %11.0f %9ld %10.0f\n", r.stations,
			       prog == 0 ? "orvela" : "bare", s.p50_us, s.p99_us,
			       s.expected - s.delivered, s.cpu_per_dgram_ns(), f.rate(),
			       f.expected - f.delivered, f.cpu_per_dgram_ns());
		}
		printf("%8d %-9s | %9.2f %9.2f %7s %10.2f | %11.2f %9s %10.2f\n", r.stations,
		       "ratio", ratio(r.stream[0].p50_us, r.stream[1].p50_us),
		       ratio(r.stream[0].p99_us, r.stream[1].p99_us), "",
		       ratio(r.stream[0].cpu_per_dgram_ns(), r.stream[1].cpu_per_dgram_ns()),
		       ratio(r.flood[0].rate(), r.flood[1].rate()), "",
		       ratio(r.flood[0].cpu_per_dgram_ns(), r.flood[1].cpu_per_dgram_ns()));
	}
	if (idle_cpu[0] > 0 || idle_cpu[1] > 0) {
		printf("\nIdle, %d stations registered, %.0f s: orvela %.3f%% CPU, bare loop "
		       "(20 ms wake-ups) %.3f%% CPU, ratio %.2f\n",
		       MAX_STATIONS, idle_s, idle_cpu[0] * 100, idle_cpu[1] * 100,
		       ratio(idle_cpu[0], idle_cpu[1]));
		printf("Peak resident memory (VmHWM) with %d stations: orvela %ld KiB (%.2f MiB), "
		       "bare loop %ld KiB\n",
		       MAX_STATIONS, hwm, hwm / 1024.0, bare_hwm);
	}
	return 0;
}
