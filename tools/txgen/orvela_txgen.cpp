// SPDX-License-Identifier: GPL-3.0-or-later
// orvela_txgen: plays one D-STAR transmission the way the local gateway
// and its repeater exchange it on UDP port 20000, so that an orvela_srv
// on the gateway host overhears it and relays it to its stations.
//
// It sends a 58-byte header frame, then a voice frame every 20 ms with
// frame numbers 0-20 cycling and the end flag on the last one. Run it on
// the repeater side with --to the gateway host, or on the gateway host
// with --to the repeater: the server captures both directions.

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "gwframe.h"
#include "tool_common.h"

constexpr int GW_UDP_PORT = 20000;
constexpr int FRAMES_PER_SECOND = 50;
constexpr int MAX_FRAMES = 10 * 60 * FRAMES_PER_SECOND;	 // ten minutes

static volatile sig_atomic_t interrupted = 0;

static void on_signal(int)
{
	interrupted = 1;
}

static void usage()
{
	printf("Usage: orvela_txgen --to ADDR[:PORT] [options]\n"
	       "Plays one D-STAR transmission as gateway frames on UDP port 20000:\n"
	       "a 58-byte header frame, then a 29-byte voice frame every 20 ms.\n"
	       "\n"
	       "  --to ADDR[:PORT]     the other side (gateway or repeater), port 20000\n"
	       "  --bind ADDR[:PORT]   local address, default 0.0.0.0:20000 ([::]:20000 when\n"
	       "                       --to is IPv6; an IPv6 address with a port stands in\n"
	       "                       brackets: [2001:db8::1]:20000)\n"
	       "  --my CALL            my field, up to 8 characters (default TXGEN)\n"
	       "  --sfx TEXT           suffix, up to 4 characters (default TEST)\n"
	       "  --ur CALL            ur field, up to 8 characters (default CQCQCQ);\n"
	       "                       e.g. KVZ002BL links, KVZ002BU unlinks\n"
	       "  --rpt1 CALL          rpt1 field, up to 8 characters (default \"LOCAL  C\")\n"
	       "  --rpt2 CALL          rpt2 field, up to 8 characters (default \"LOCAL  G\")\n"
	       "  --module X           sets the 8th character of rpt1 (the module)\n"
	       "  --stream-id N        stream ID 0-65535 (default from the process id)\n"
	       "  --frames N           voice frames, 1-%d (default 50, one second)\n"
	       "  --duration SECONDS   the same as a time; 50 frames a second\n"
	       "  --long               send 32-byte voice frames instead of 29\n"
	       "  --quiet              print nothing but errors\n"
	       "  --help, -h           this text\n"
	       "The server only overhears IPv4 frames whose source and destination port\n"
	       "are both 20000.\n",
	       MAX_FRAMES);
}

// A usage error: one line, and where to find the rest.
static int usage_error(const char *what, const char *arg)
{
	fprintf(stderr, "orvela_txgen: %s%s; see orvela_txgen --help\n", what, arg);
	return 2;
}

// A header field's value: refused when it is longer than the field.
static int field_option(const char *option, const char *value, int width, const char **out)
{
	if (!field_fits("orvela_txgen", option, value, width))
		return 2;
	*out = value;
	return 0;
}

int main(int argc, char **argv)
{
	const char *to_arg = nullptr, *bind_arg = nullptr;
	const char *my = "TXGEN", *sfx = "TEST", *ur = "CQCQCQ";
	const char *rpt1 = "LOCAL  C", *rpt2 = "LOCAL  G";
	char module = 0;
	unsigned char sid[2] = {(unsigned char)((getpid() >> 8) | 0x80), (unsigned char)getpid()};
	int frames = FRAMES_PER_SECOND;
	int voice_len = GW_VOICE_LEN;
	bool quiet = false;

	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		bool has_value = i + 1 < argc;
		if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
			usage();
			return 0;
		} else if (!strcmp(a, "--quiet")) {
			quiet = true;
		} else if (!strcmp(a, "--long")) {
			voice_len = GW_VOICE_LONG_LEN;
		} else if (!has_value) {
			return usage_error("unknown option or missing value: ", a);
		} else if (!strcmp(a, "--to")) {
			to_arg = argv[++i];
		} else if (!strcmp(a, "--bind")) {
			bind_arg = argv[++i];
		} else if (!strcmp(a, "--my")) {
			if (field_option(a, argv[++i], 8, &my))
				return 2;
		} else if (!strcmp(a, "--sfx")) {
			if (field_option(a, argv[++i], 4, &sfx))
				return 2;
		} else if (!strcmp(a, "--ur")) {
			if (field_option(a, argv[++i], 8, &ur))
				return 2;
		} else if (!strcmp(a, "--rpt1")) {
			if (field_option(a, argv[++i], 8, &rpt1))
				return 2;
		} else if (!strcmp(a, "--rpt2")) {
			if (field_option(a, argv[++i], 8, &rpt2))
				return 2;
		} else if (!strcmp(a, "--module")) {
			module = argv[++i][0];
			if (!module || argv[i][1]) {
				return usage_error("--module takes one letter", "");
			}
		} else if (!strcmp(a, "--stream-id")) {
			if (parse_stream_id(argv[++i], sid)) {
				return usage_error("bad stream ID ", argv[i]);
			}
		} else if (!strcmp(a, "--frames")) {
			char *end;
			long n = strtol(argv[++i], &end, 10);
			if (*end || n < 1 || n > MAX_FRAMES) {
				return usage_error("bad --frames ", argv[i]);
			}
			frames = (int)n;
		} else if (!strcmp(a, "--duration")) {
			double s;
			if (parse_seconds(argv[++i], double(MAX_FRAMES) / FRAMES_PER_SECOND, &s)) {
				return usage_error("bad duration ", argv[i]);
			}
			frames = (int)lround(s * FRAMES_PER_SECOND);
			if (frames < 1)
				frames = 1;
		} else {
			return usage_error("unknown option ", a);
		}
	}
	if (!to_arg) {
		return usage_error("--to is required", "");
	}

	endpoint to, local;
	char why[ENDPOINT_WHY_SIZE];
	if (parse_endpoint(to_arg, GW_UDP_PORT, &to, why))
		return usage_error("--to: ", why);
	if (!bind_arg)
		local = any_endpoint(endpoint_family(&to), GW_UDP_PORT);
	else if (parse_endpoint(bind_arg, GW_UDP_PORT, &local, why))
		return usage_error("--bind: ", why);
	else if (endpoint_family(&local) != endpoint_family(&to))
		return usage_error("--bind and --to must be of one address family (both IPv4 or "
				   "both IPv6): ",
				   bind_arg);
	if (endpoint_port(&to) != GW_UDP_PORT || endpoint_port(&local) != GW_UDP_PORT)
		fprintf(stderr,
			"orvela_txgen: note: the server overhears only port 20000 to port 20000\n");
	// The gateway and its repeater speak IPv4; an IPv6 frame is sent, but
	// no server takes it for a transmission.
	if (endpoint_family(&to) == AF_INET6)
		fprintf(stderr, "orvela_txgen: note: the server overhears only IPv4 frames between "
				"the gateway and its repeater\n");

	tx_fields fields;
	put_field(fields.rpt1, rpt1, 8);
	put_field(fields.rpt2, rpt2, 8);
	put_field(fields.ur, ur, 8);
	put_field(fields.my, my, 8);
	put_field(fields.sfx, sfx, 4);
	if (module)
		fields.rpt1[7] = module;

	int sock = bound_udp_socket(&local, true);
	if (sock < 0) {
		int err = errno;
		char b[ENDPOINT_TEXT_SIZE];
		fprintf(stderr, "orvela_txgen: cannot bind %s: %s\n", endpoint_text(&local, b),
			strerror(err));
		// The usual case: run beside the gateway and the repeater, which
		// hold port 20000, each on an address of its own when both run on
		// one host.
		if (err == EADDRINUSE && endpoint_port(&local) == GW_UDP_PORT &&
		    endpoint_family(&local) == AF_INET)
			fprintf(stderr,
				"orvela_txgen: port 20000 is taken, most likely by the gateway or the\n"
				"repeater on this host. The server overhears only frames from port 20000\n"
				"to port 20000, so orvela_txgen must send from that port too, on an address\n"
				"that nothing else holds it on: on a one-box hotspot (LISTEN_IF=lo), a\n"
				"loopback address of its own, --bind 127.0.0.3:20000 (ss -ulpn 'sport = :20000'\n"
				"shows the addresses taken); else on another host on the repeater's side,\n"
				"with --to this host.\n");
		return 2;
	}

	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);

	char tob[ENDPOINT_TEXT_SIZE];
	if (!quiet)
		printf("txgen: streamID=%d,%d my=\"%.8s\" sfx=\"%.4s\" ur=\"%.8s\" rpt1=\"%.8s\" "
		       "rpt2=\"%.8s\" to %s, %d voice frames\n",
		       sid[0], sid[1], fields.my, fields.sfx, fields.ur, fields.rpt1, fields.rpt2,
		       endpoint_text(&to, tob), frames);
	fflush(stdout);

	unsigned char f[GW_HEADER_LEN];
	unsigned short count = 0;
	int failed_sends = 0;
	double t0 = now_seconds();
	gw_header_frame(f, sid, &fields, count++);
	if (sendto(sock, f, GW_HEADER_LEN, 0, (sockaddr *)&to.addr, to.len) != GW_HEADER_LEN)
		failed_sends++;

	int sent = 0;
	for (int i = 0; i < frames; i++) {
		sleep_until(t0 + 0.02 * (i + 1));
		// On an interrupt the frame in hand becomes the last one, so the
		// transmission still ends with the end flag.
		int total = interrupted ? i + 1 : frames;
		gw_voice_frame(f, voice_len, sid, voice_seq(i, total), SILENCE_AMBE, count++);
		if (sendto(sock, f, voice_len, 0, (sockaddr *)&to.addr, to.len) != voice_len)
			failed_sends++;
		sent++;
		if (interrupted)
			break;
	}
	close(sock);

	if (!quiet)
		printf("txgen: sent 1 header and %d voice frames in %.2f s%s\n", sent,
		       now_seconds() - t0, interrupted ? " (interrupted)" : "");
	if (failed_sends)
		fprintf(stderr, "orvela_txgen: %d sends failed\n", failed_sends);
	return interrupted ? 1 : (failed_sends ? 1 : 0);
}
