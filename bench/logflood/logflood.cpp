// SPDX-License-Identifier: GPL-3.0-or-later
// How fast a remote sender can grow the server's log. Three cases:
//
// - headers: one registered station sends DSVT header packets as fast
//   as it can; also how many of them still reach the gateway;
// - keepalive: one keepalive from each of 1000 addresses every 30 s at
//   MAX_USERS=1000, so that every 30 s all of them are admitted, and 25
//   to 30 s later all of them time out and are removed;
// - flapping: link and unlink headers for the link table's reflector on
//   LISTEN_IF, 1000 pairs a second.
//
// Run it on the server of a build before a change and after.
//
//   logflood [--case headers|keepalive|flapping|all] [--seconds S] [--server PATH]
//
// Needs root (namespaces, packet sockets); prints "skipped" otherwise.
// The server runs in a namespace of its own, the stations and the
// gateway socket on that namespace's loopback. Figures only; nothing is
// asserted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <vector>

#include "netns_world.h"
#include "wire/packets.h"

static world w;

static long file_size(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? long(st.st_size) : -1;
}

// Lines of the log that hold text, from byte offset from on.
static long count_lines(const char *path, const char *text, long from = 0)
{
	FILE *fp = fopen(path, "r");
	if (!fp)
		return -1;
	fseek(fp, from, SEEK_SET);
	char line[512];
	long n = 0;
	while (fgets(line, sizeof line, fp))
		n += strstr(line, text) != nullptr;
	fclose(fp);
	return n;
}

// Datagrams waiting on fd, all taken and counted.
static long drain_count(int fd)
{
	unsigned char buf[2048];
	long n = 0;
	while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
		n++;
	return n;
}

// A server of its own in the server namespace, with MAX_USERS stations;
// false when it did not start. Each case has its own log file.
static bool start_server(const char *server, const char *name, int max_users, char *log,
			 size_t log_size)
{
	char cfg[128];
	snprintf(cfg, sizeof cfg, "%s/%s.cfg", w.dir, name);
	snprintf(log, log_size, "%s/%s.log", w.dir, name);
	if (!write_server_config(cfg, w.server_if, max_users))
		return false;
	char *args[] = {(char *)server, cfg, log, nullptr};
	pid_t pid = spawn_in_ns(&w, w.server_ns, args, nullptr);
	if (pid < 0 || !wait_for_text(log, "entering processing loop", 5)) {
		fprintf(stderr, "the server did not start\n");
		return false;
	}
	return true;
}

static void stop_servers()
{
	for (int i = 0; i < w.nchildren; i++)
		if (w.children[i] > 0)
			stop_child(&w, w.children[i]);
	w.nchildren = 0;
}

static int header_flood(const char *server, double seconds)
{
	char log[128];
	if (!start_server(server, "headers", 20, log, sizeof log))
		return 1;
	int station = udp_in_ns(&w, w.server_ns, ipv4("127.0.0.2", 30001));
	int gateway = udp_in_ns(&w, w.server_ns, ipv4("127.0.0.1", 40000), 8 << 20);
	if (station < 0 || gateway < 0) {
		fprintf(stderr, "could not open the sockets\n");
		return 1;
	}

	sockaddr_in srv = ipv4("127.0.0.1", 30001);
	const char keepalive[7] = "DL1ABC";
	sendto(station, keepalive, 7, 0, (sockaddr *)&srv, sizeof srv);
	if (!wait_for_text(log, "new CALL=DL1ABC", 5)) {
		fprintf(stderr, "the station was not admitted\n");
		return 1;
	}

	unsigned char header[DSVT_HEADER_LEN];
	unsigned char sid[2] = {0x4f, 0x76};
	dsvt_header(header, sid, "ORVELA B", "ORVELA G", "CQCQCQ  ", "DL1ABC  ", "ID51");

	long start_size = file_size(log);
	long start_lines = count_lines(log, "START user");
	long sent = 0, relayed = 0;
	double start = now_mono(), next_keepalive = start + 5;
	while (now_mono() - start < seconds) {
		// As fast as the socket takes them; when its buffer is full,
		// wait for room briefly and take what reached the gateway.
		for (int i = 0; i < 64; i++) {
			if (sendto(station, header, sizeof header, MSG_DONTWAIT, (sockaddr *)&srv,
				   sizeof srv) == (ssize_t)sizeof header)
				sent++;
		}
		relayed += drain_count(gateway);
		if (now_mono() > next_keepalive) {
			sendto(station, keepalive, 7, 0, (sockaddr *)&srv, sizeof srv);
			next_keepalive += 5;
		}
		struct pollfd p = {station, POLLOUT, 0};
		poll(&p, 1, 1);
	}
	double took = now_mono() - start;
	usleep(1200000);	// the last count of suppressed lines
	relayed += drain_count(gateway);
	long bytes = file_size(log) - start_size;
	long lines = count_lines(log, "START user") - start_lines;
	close(station);
	close(gateway);
	stop_servers();

	printf("case              headers: DSVT headers from one station, %.1f s\n", took);
	printf("headers sent      %ld (%.0f/s)\n", sent, sent / took);
	printf("headers relayed   %ld (%.0f/s) to the gateway\n", relayed, relayed / took);
	printf("START user lines  %ld (%.1f/s)\n", lines, lines / took);
	printf("log growth        %ld bytes (%.0f bytes/s)\n", bytes, bytes / took);
	return 0;
}

static int keepalive_bursts(const char *server, double seconds)
{
	const int STATIONS = 1000;
	const double PERIOD = 30;
	char log[128];
	if (!start_server(server, "keepalive", STATIONS, log, sizeof log))
		return 1;
	// 127.1.0.1 to 127.1.3.232: addresses on the namespace's loopback.
	std::vector<int> socks;
	for (int i = 0; i < STATIONS; i++) {
		char ip[32];
		snprintf(ip, sizeof ip, "127.1.%d.%d", i / 250, i % 250 + 1);
		int fd = udp_in_ns(&w, w.server_ns, ipv4(ip, 30001));
		if (fd < 0) {
			fprintf(stderr, "could not open the socket of %s\n", ip);
			return 1;
		}
		socks.push_back(fd);
	}
	sockaddr_in srv = ipv4("127.0.0.1", 30001);
	auto burst = [&] {
		for (int i = 0; i < STATIONS; i++) {
			char call[7];
			snprintf(call, sizeof call, "D%05d", i);
			sendto(socks[i], call, 7, 0, (sockaddr *)&srv, sizeof srv);
			// The server reads one datagram per turn of its loop; a
			// pause every 100 keeps the socket's buffer from overflowing.
			if (i % 100 == 99)
				usleep(2000);
		}
	};

	// The first burst is logged as the limit allows; what is measured is
	// everything after it: the removals, the next bursts and their
	// removals, the counts of lines held back.
	double start = now_mono();
	burst();
	int bursts = 1;
	usleep(2000000);
	for (int fd : socks)
		drain_count(fd);
	long from = file_size(log);
	double measure_start = now_mono();
	while (now_mono() - start < seconds) {
		if (now_mono() - start >= bursts * PERIOD) {
			burst();
			bursts++;
		}
		usleep(100000);
		for (int fd : socks)
			drain_count(fd);
	}
	double took = now_mono() - measure_start;
	long bytes = file_size(log) - from;
	printf("case              keepalive: %d addresses, one keepalive each every %.0f s, "
	       "MAX_USERS=%d\n", STATIONS, PERIOD, STATIONS);
	printf("bursts            %d in %.0f s; measured from 2 s after the first\n", bursts,
	       now_mono() - start);
	const char *kinds[] = {"new CALL", "countdown for", "Trying to remove", "timeout, removed",
			       "similar lines suppressed"};
	for (const char *k : kinds)
		printf("  %-24s %ld lines\n", k, count_lines(log, k, from));
	printf("log growth        %ld bytes in %.1f s (%.0f bytes/s)\n", bytes, took, bytes / took);
	for (int fd : socks)
		close(fd);
	stop_servers();
	return 0;
}

static int link_flapping(const char *server, double seconds)
{
	char log[128];
	if (!start_server(server, "flapping", 20, log, sizeof log))
		return 1;
	// The repeater's side of LISTEN_IF: its frames reach the capture.
	int repeater = udp_in_ns(&w, w.repeater_ns, ipv4(REPEATER_VETH_IP, GATEWAY_FRAME_PORT));
	if (repeater < 0) {
		fprintf(stderr, "could not open the repeater's socket\n");
		return 1;
	}
	unsigned char link[58], unlink[58];
	gateway_header_frame(link, "KVZ009AL");
	gateway_header_frame(unlink, "KVZ009AU");
	sockaddr_in to = ipv4(SERVER_VETH_IP, GATEWAY_FRAME_PORT);

	// Measured from 5 s in, once the bursts of the allowances are spent:
	// what goes on as long as the flapping does. The bursts, at most
	// 11 kB, come once.
	long from = -1;
	long pairs = 0;
	double start = now_mono(), measured_from = start + 5;
	while (now_mono() - start < seconds + 5) {
		if (from < 0 && now_mono() >= measured_from) {
			from = file_size(log);
			pairs = 0;
		}
		// Ten pairs every 10 ms.
		for (int i = 0; i < 10; i++) {
			sendto(repeater, link, sizeof link, 0, (sockaddr *)&to, sizeof to);
			sendto(repeater, unlink, sizeof unlink, 0, (sockaddr *)&to, sizeof to);
			pairs++;
		}
		usleep(10000);
	}
	double took = now_mono() - measured_from;
	usleep(1200000);	// the last counts of suppressed lines
	long bytes = file_size(log) - from;
	printf("case              flapping: link and unlink headers on LISTEN_IF, %.1f s "
	       "measured after the first 5 s\n", took);
	printf("pairs sent        %ld (%.0f/s)\n", pairs, pairs / took);
	const char *kinds[] = {"START capture",	   "trying to link to",
			       "sending link command", "trying to link from",
			       "Trying to remove",	   "Could not find the connected station",
			       "similar lines suppressed"};
	for (const char *k : kinds)
		printf("  %-38s %ld lines\n", k, count_lines(log, k, from));
	printf("log growth        %ld bytes (%.0f bytes/s)\n", bytes, bytes / took);
	close(repeater);
	stop_servers();
	return 0;
}

int main(int argc, char **argv)
{
	double seconds = 0;
	const char *server = ORVELA_SRV_PATH;
	const char *which = "all";
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
			seconds = atof(argv[++i]);
		else if (strcmp(argv[i], "--server") == 0 && i + 1 < argc)
			server = argv[++i];
		else if (strcmp(argv[i], "--case") == 0 && i + 1 < argc)
			which = argv[++i];
		else {
			fprintf(stderr, "usage: logflood [--case headers|keepalive|flapping|all] "
					"[--seconds S] [--server PATH]\n");
			return 2;
		}
	}
	bool all = strcmp(which, "all") == 0;
	bool headers = all || strcmp(which, "headers") == 0;
	bool keepalive = all || strcmp(which, "keepalive") == 0;
	bool flapping = all || strcmp(which, "flapping") == 0;
	if (!headers && !keepalive && !flapping) {
		fprintf(stderr, "logflood: unknown case %s; see the usage at the top of logflood.cpp\n",
			which);
		return 2;
	}
	if (geteuid() != 0) {
		printf("skipped: needs root for network namespaces\n");
		return 0;
	}
	if (seconds != 0 && (seconds < 1 || seconds > 600)) {
		fprintf(stderr, "logflood: --seconds wants 1 to 600\n");
		return 2;
	}
	if (!world_start(&w, "oflo"))
		return 1;
	printf("server            %s\n", server);
	int rc = 0;
	// Defaults: a minute of headers; four bursts of keepalives and the
	// removals after each; a minute of flapping.
	if (headers)
		rc |= header_flood(server, seconds ? seconds : 60);
	if (keepalive)
		rc |= keepalive_bursts(server, seconds ? seconds : 125);
	if (flapping)
		rc |= link_flapping(server, seconds ? seconds : 60);
	return rc;
}
