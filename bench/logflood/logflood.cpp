// SPDX-License-Identifier: GPL-3.0-or-later
// The log under a header flood: one registered station sends DSVT header
// packets as fast as it can for a while, and this measures how fast the
// server's log grows and how many of the headers still reach the
// gateway. Run it on the server of a build before a change and after.
//
//   logflood [--seconds S] [--server PATH]
//
// Needs root (namespaces, packet sockets); prints "skipped" otherwise.
// The server runs in a namespace of its own, the station and the
// gateway socket on that namespace's loopback. Figures only; nothing is
// asserted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>

#include "netns_world.h"
#include "relay/packets.h"

static world w;

static long file_size(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? long(st.st_size) : -1;
}

static long count_lines(const char *path, const char *start)
{
	FILE *fp = fopen(path, "r");
	if (!fp)
		return -1;
	char line[512];
	long n = 0;
	while (fgets(line, sizeof line, fp))
		n += strstr(line, start) != nullptr;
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

int main(int argc, char **argv)
{
	double seconds = 60;
	const char *server = ORVELA_SRV_PATH;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
			seconds = atof(argv[++i]);
		else if (strcmp(argv[i], "--server") == 0 && i + 1 < argc)
			server = argv[++i];
		else {
			fprintf(stderr, "usage: logflood [--seconds S] [--server PATH]\n");
			return 2;
		}
	}
	if (geteuid() != 0) {
		printf("skipped: needs root for network namespaces\n");
		return 0;
	}
	if (seconds < 1 || seconds > 600)
		seconds = 60;
	if (!world_start(&w, "oflo"))
		return 1;

	char cfg[128], log[128];
	snprintf(cfg, sizeof cfg, "%s/srv.cfg", w.dir);
	snprintf(log, sizeof log, "%s/srv.log", w.dir);
	if (!write_server_config(cfg, w.server_if, 20))
		return 1;
	int station = udp_in_ns(&w, w.server_ns, ipv4("127.0.0.2", 30001));
	int gateway = udp_in_ns(&w, w.server_ns, ipv4("127.0.0.1", 40000), 8 << 20);
	if (station < 0 || gateway < 0) {
		fprintf(stderr, "could not open the sockets\n");
		return 1;
	}
	char *args[] = {(char *)server, cfg, log, nullptr};
	if (spawn_in_ns(&w, w.server_ns, args, nullptr) < 0 ||
	    !wait_for_text(log, "entering processing loop", 5)) {
		fprintf(stderr, "the server did not start\n");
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
	usleep(200000);
	relayed += drain_count(gateway);
	long bytes = file_size(log) - start_size;
	long lines = count_lines(log, "START user") - start_lines;

	printf("server            %s\n", server);
	printf("flood             %.1f s of DSVT headers from one station\n", took);
	printf("headers sent      %ld (%.0f/s)\n", sent, sent / took);
	printf("headers relayed   %ld (%.0f/s) to the gateway\n", relayed, relayed / took);
	printf("START user lines  %ld (%.1f/s)\n", lines, lines / took);
	printf("log growth        %ld bytes (%.0f bytes/s)\n", bytes, bytes / took);
	return 0;
}
