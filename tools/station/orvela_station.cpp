// SPDX-License-Identifier: GPL-3.0-or-later
// orvela_station: a remote station for an orvela_srv server, and a quick
// field check of one. It registers with keepalive packets, reports every
// stream it receives and the server's keepalive packets, and can send a
// transmission of its own toward the server's gateway.
//
// The server sends to a station at its IP address on the server's own
// port (LISTEN_PORT), so the station binds that port on its address.
// Without --server it only listens: a stand-in for the gateway socket.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/packets.h"
#include "streams.h"
#include "tool_common.h"

// Runs one UDP socket from a single loop, without threads. Each pass sends the keepalive and the
// voice frames that are due, waits in poll until the next due time, and drains the socket into
// handle_datagram, which sorts packets by length and passes stream packets to the tracker. All
// state of the run is in one station object, which main fills in order: options, addresses,
// socket, keepalive packet, start times. The signal handler just sets a flag that the loop tests,
// so an interrupted run still prints its summary.
constexpr int DEFAULT_SERVER_PORT = 30001;
constexpr double KEEPALIVE_INTERVAL = 5.0;  // the server drops a station after ~25 s
constexpr double MAX_RUN_SECONDS = 24 * 3600.0;
// Ten minutes at 50 frames a second: 30000 frames.
constexpr int MAX_TALK_FRAMES = 10 * 60 * 50;

// volatile sig_atomic_t is the type a signal handler may write while the main program reads it.
static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int)
{
	stop_requested = 1;
}

// The strings point into argv or at literals; nothing here is copied or freed.
struct options {
	const char *server = nullptr;
	const char *bind = nullptr;
	const char *call = "NOCALL";
	double run_for = 12.0;
	bool quiet = false;
	bool talk = false;
	double talk_after = 1.0;
	int frames = 50;
	// 0,0 stands for not chosen; parse_options then derives an ID from the process id.
	unsigned char stream_id[2] = {0, 0};
	const char *my = nullptr, *ur = "CQCQCQ", *rpt1 = "", *rpt2 = "", *sfx = "";
};

static void usage()
{
	printf("Usage: orvela_station --server ADDR[:PORT] --call CALL [options]\n"
	       "       orvela_station --bind ADDR:PORT [options]   (listen only)\n"
	       "A remote station for orvela_srv: registers with keepalive packets every %.0f s,\n"
	       "prints one line per received stream and whether server keepalives arrive.\n"
	       "\n"
	       "  --server ADDR[:PORT]  the server (default port %d); an IPv6 address with a\n"
	       "                        port in brackets: [2001:db8::1]:30001\n"
	       "  --bind ADDR[:PORT]    local address; default 0.0.0.0 (:: for an IPv6 server)\n"
	       "                        and the server's port, where the server sends to its\n"
	       "                        stations\n"
	       "  --call CALL           callsign of the keepalive packets, up to 6 characters\n"
	       "  --for SECONDS         run time (default 12; at most one day)\n"
	       "  --talk                send a transmission to the server\n"
	       "  --talk-after SECONDS  when to start it (default 1)\n"
	       "  --frames N            its voice frames (default 50, one second)\n"
	       "  --my CALL --ur CALL --rpt1 CALL --rpt2 CALL --sfx TEXT\n"
	       "                        its header fields, up to 8 characters (--sfx 4);\n"
	       "                        my defaults to --call, ur to CQCQCQ\n"
	       "  --stream-id N         its stream ID 0-65535 (default from the process id)\n"
	       "  --quiet               print only stream lines and the summary\n"
	       "  --help, -h            this text\n"
	       "Exit status: 0 when the server's keepalives arrived (or in listen-only mode),\n"
	       "1 when none arrived, 2 on a usage or socket error.\n",
	       KEEPALIVE_INTERVAL, DEFAULT_SERVER_PORT);
}

// A usage error: one line, and where to find the rest.
static int usage_error(const char *what, const char *arg)
{
	// The 1 just means failure to the callers; main turns it into exit status 2.
	fprintf(stderr, "orvela_station: %s%s; see orvela_station --help\n", what, arg);
	return 1;
}

// A header field's value: refused when it is longer than the field.
static int field_option(const char *option, const char *value, int width, const char **out)
{
	// On refusal *out keeps its default, and the caller gives up the whole command line.
	if (!field_fits("orvela_station", option, value, width))
		return 1;
	*out = value;
	return 0;
}

// Returns 0 when the options can be used, 1 after an error. Checks that involve two options wait
// until the loop has ended, so the options may come in any order.
static int parse_options(int argc, char **argv, options *o)
{
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		bool has_value = i + 1 < argc;
		if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
			usage();
			exit(0);
		} else if (!strcmp(a, "--quiet")) {
			o->quiet = true;
		} else if (!strcmp(a, "--talk")) {
			// Options without a value must be handled above the has_value test; below it, each
			// branch may take argv[++i] without looking at argc.
			o->talk = true;
		} else if (!has_value) {
			return usage_error("unknown option or missing value: ", a);
		} else if (!strcmp(a, "--server")) {
			o->server = argv[++i];
		} else if (!strcmp(a, "--bind")) {
			o->bind = argv[++i];
		} else if (!strcmp(a, "--call")) {
			o->call = argv[++i];
			if (strlen(o->call) < 1 || strlen(o->call) > 6) {
				return usage_error("--call takes 1 to 6 characters", "");
			}
		} else if (!strcmp(a, "--for")) {
			// i has already moved on here, so argv[i] in the message is the refused value and not
			// the option.
			if (parse_seconds(argv[++i], MAX_RUN_SECONDS, &o->run_for)) {
				return usage_error("bad --for ", argv[i]);
			}
		} else if (!strcmp(a, "--talk-after")) {
			char *end;
			o->talk_after = strtod(argv[++i], &end);
			// Written as !(x >= 0) because strtod accepts "nan", which would pass a test for x <
			// 0. Infinity fails the upper limit.
			if (*end || !(o->talk_after >= 0) || o->talk_after > MAX_RUN_SECONDS) {
				return usage_error("bad --talk-after ", argv[i]);
			}
		} else if (!strcmp(a, "--frames")) {
			char *end;
			long n = strtol(argv[++i], &end, 10);
			// A number too large for long comes back from strtol as LONG_MAX, so the upper limit
			// refuses it too.
			if (*end || n < 1 || n > MAX_TALK_FRAMES) {
				return usage_error("bad --frames ", argv[i]);
			}
			o->frames = (int)n;
		} else if (!strcmp(a, "--stream-id")) {
			if (parse_stream_id(argv[++i], o->stream_id)) {
				return usage_error("bad stream ID ", argv[i]);
			}
		} else if (!strcmp(a, "--my")) {
			if (field_option(a, argv[++i], 8, &o->my))
				return 1;
		} else if (!strcmp(a, "--ur")) {
			if (field_option(a, argv[++i], 8, &o->ur))
				return 1;
		} else if (!strcmp(a, "--rpt1")) {
			if (field_option(a, argv[++i], 8, &o->rpt1))
				return 1;
		} else if (!strcmp(a, "--rpt2")) {
			if (field_option(a, argv[++i], 8, &o->rpt2))
				return 1;
		} else if (!strcmp(a, "--sfx")) {
			if (field_option(a, argv[++i], 4, &o->sfx))
				return 1;
		} else {
			return usage_error("unknown option ", a);
		}
	}
	if (!o->server && !o->bind) {
		return usage_error("give --server, or --bind to listen only", "");
	}
	if (o->talk && !o->server) {
		return usage_error("--talk needs --server", "");
	}
	// Done after the loop, so that --call also sets the default when it comes last.
	if (!o->my)
		o->my = o->call;
	if (o->stream_id[0] == 0 && o->stream_id[1] == 0) {
		// The ID is the low 16 bits of the process id, with 0x40 set in the high byte so that it
		// can't be 0,0 again. Process 4660 (0x1234) gives 82,52.
		o->stream_id[0] = (unsigned char)((getpid() >> 8) | 0x40);
		o->stream_id[1] = (unsigned char)getpid();
	}
	return 0;
}

// The state of one run, kept together so the loop below reads plainly.
struct station {
	options opt;
	int sock = -1;
	bool has_server = false;
	endpoint server{};
	endpoint local{};
	// Filled by main before the loop starts; handle_datagram compares incoming packets with it to
	// recognise the station's own.
	unsigned char keepalive[KEEPALIVE_LEN];
	double start = 0;
	// Zero makes the first keepalive due on the first pass of the loop.
	double next_keepalive = 0;
	int keepalives_sent = 0;
	int server_keepalives = 0;
	// Seconds from start to the first keepalive from the server; -1 while there has been none.
	double first_server_keepalive = -1;
	int other_keepalives = 0;
	int own_echoes = 0;
	int other_datagrams = 0;
	// Fed by handle_datagram as packets arrive, and asked by main on each pass and once at the end
	// for a stream to report.
	stream_tracker tracker{};
	int streams_received = 0;
	// Our own transmission: frame -1 is the header, then 0 .. frames-1.
	int talk_next = -1;
	bool talk_done = false;
	double talk_start = 0;
};

// The server's address, and the local one in the same family (the
// wildcard address with the server's port unless --bind says otherwise).
static int parse_addresses(station *st)
{
	const options *o = &st->opt;
	char why[ENDPOINT_WHY_SIZE];
	int port = DEFAULT_SERVER_PORT;
	if (o->server) {
		if (parse_endpoint(o->server, DEFAULT_SERVER_PORT, &st->server, why))
			return usage_error("--server: ", why);
		st->has_server = true;
		port = endpoint_port(&st->server);
	}
	if (!o->bind) {
		// Without --bind there must be a server, as parse_options refuses a command line with
		// neither, so st->server is filled here.
		st->local = any_endpoint(endpoint_family(&st->server), port);
		return 0;
	}
	if (parse_endpoint(o->bind, port, &st->local, why))
		return usage_error("--bind: ", why);
	// A socket of one address family cannot send to an address of the other, so this is refused
	// before any socket is opened.
	if (st->has_server && endpoint_family(&st->local) != endpoint_family(&st->server))
		return usage_error("--bind and --server must be of one address family (both IPv4 "
				   "or both IPv6): ",
				   o->bind);
	return 0;
}

// Streams are counted when they are reported, that is at their end, not at their first packet.
static void report_stream(station *st, const stream_summary *s)
{
	char line[400];
	format_stream(s, line, sizeof(line));
	printf("%s\n", line);
	st->streams_received++;
}

// The length alone decides what a datagram is taken for. now is the time read after poll returned,
// and goes on to the tracker with stream packets.
static void handle_datagram(station *st, const unsigned char *buf, int len, const endpoint *from,
			    double now)
{
	char fb[ENDPOINT_TEXT_SIZE];
	if (len == KEEPALIVE_LEN) {
		// Six characters of callsign and the terminating zero.
		char call[7];
		printable_field(call, buf, 6);
		bool from_server = st->has_server && same_address(from, &st->server);
		// Our own keepalive coming back from the server's address and
		// port means that address is this station's own socket.
		int from_port = endpoint_port(from);
		// The address, both ports and the whole packet must match. A keepalive from the server
		// with another callsign is therefore still counted as the server's.
		if (from_server && from_port == endpoint_port(&st->server) &&
		    from_port == endpoint_port(&st->local) &&
		    memcmp(buf, st->keepalive, KEEPALIVE_LEN) == 0) {
			// The note appears for the first echo alone. Echoes stay out of server_keepalives, so
			// a station that hears just itself does not end with status 0.
			if (st->own_echoes++ == 0)
				printf("note: the server address %s is this station's own socket\n",
				       endpoint_text(from, fb));
			return;
		}
		if (!from_server) {
			st->other_keepalives++;
			if (!st->opt.quiet)
				printf("keepalive from %s (not the server) call=\"%s\"\n",
				       endpoint_text(from, fb), call);
			return;
		}
		// The old value is 0 just once, so the time of the first keepalive is set once and never
		// overwritten, also with --quiet.
		if (st->server_keepalives++ == 0) {
			st->first_server_keepalive = now - st->start;
			if (!st->opt.quiet)
				printf("keepalive from server %s call=\"%s\" after %.1f s: registered\n",
				       endpoint_text(from, fb), call, st->first_server_keepalive);
		}
		return;
	}
	if (len == DSVT_HEADER_LEN || len == DSVT_VOICE_LEN) {
		stream_summary done;
		// A true result means that done now holds a stream to report; otherwise done is not read.
		if (track_packet(&st->tracker, buf, len, now, &done))
			report_stream(st, &done);
		return;
	}
	st->other_datagrams++;
}

// Needs a server address, so main calls it under has_server.
static void send_keepalive(station *st)
{
	sendto(st->sock, st->keepalive, KEEPALIVE_LEN, 0, (sockaddr *)&st->server.addr,
	       st->server.len);
	st->keepalives_sent++;
}

// Sends whatever part of our transmission is due by now.
static void talk_step(station *st, double now)
{
	options *o = &st->opt;
	// Due times are counted from talk_start and not from the previous packet, so delays do not add
	// up: the header goes at 0 ms, frame 0 at 20 ms, frame 49 at 1 s. After a late wakeup the loop
	// sends all packets that have fallen due, one after another.
	while (!st->talk_done && now >= st->talk_start + 0.02 * (st->talk_next + 1)) {
		if (st->talk_next < 0) {
			// These fields have a fixed width and no terminating zero, which is why the line
			// printed below limits them with %.8s.
			char rpt1[8], rpt2[8], ur[8], my[8], sfx[4];
			put_field(rpt1, o->rpt1, 8);
			put_field(rpt2, o->rpt2, 8);
			put_field(ur, o->ur, 8);
			put_field(my, o->my, 8);
			put_field(sfx, o->sfx, 4);
			unsigned char pkt[DSVT_HEADER_LEN];
			dsvt_header(pkt, o->stream_id, rpt1, rpt2, ur, my, sfx);
			sendto(st->sock, pkt, sizeof(pkt), 0, (sockaddr *)&st->server.addr,
			       st->server.len);
			if (!o->quiet)
				printf("sending stream streamID=%d,%d my=\"%.8s\" ur=\"%.8s\" rpt1=\"%.8s\" "
				       "rpt2=\"%.8s\", %d frames\n",
				       o->stream_id[0], o->stream_id[1], my, ur, rpt1, rpt2,
				       o->frames);
		} else {
			int i = st->talk_next;
			// The sequence number starts again at 0 after FRAMES_PER_CYCLE frames, and the last
			// frame carries the end flag on top of it. With --frames 1, frame 0 is also the last.
			unsigned char seq = (unsigned char)(i % FRAMES_PER_CYCLE);
			if (i == o->frames - 1)
				seq |= END_FLAG;
			unsigned char pkt[DSVT_VOICE_LEN];
			dsvt_voice(pkt, o->stream_id, seq, SILENCE_AMBE);
			sendto(st->sock, pkt, sizeof(pkt), 0, (sockaddr *)&st->server.addr,
			       st->server.len);
			if (i == o->frames - 1) {
				// Ends the loop above and takes the transmission out of wait_ms. It stays false
				// when the run time is over first, and the summary then gives streams_sent=0.
				st->talk_done = true;
				if (!o->quiet)
					printf("sent stream streamID=%d,%d: header and %d frames\n",
					       o->stream_id[0], o->stream_id[1], o->frames);
			}
		}
		st->talk_next++;
	}
}

// Milliseconds until the next thing the loop must do, at most 50.
static int wait_ms(const station *st, double now, double deadline)
{
	// The cap of 50 ms limits how long a stop request that arrives just before poll goes unseen,
	// and keeps the tracker's idle check running when nothing arrives.
	double next = now + 0.05;
	if (deadline < next)
		next = deadline;
	if (st->has_server && st->next_keepalive < next)
		next = st->next_keepalive;
	if (st->opt.talk && !st->talk_done) {
		// The same formula as in talk_step; the two must change together, or the loop wakes at the
		// wrong time for a frame.
		double t = st->talk_start + 0.02 * (st->talk_next + 1);
		if (t < next)
			next = t;
	}
	// Rounds up to whole milliseconds: 0.4 ms left gives 1. Cut down to 0, poll would return at
	// once and the loop would spin until the time came.
	int ms = (int)((next - now) * 1000.0 + 0.999);
	// Something overdue makes ms negative, which poll would take as waiting without limit.
	return ms < 0 ? 0 : ms;
}

int main(int argc, char **argv)
{
	station st;
	// The order matters: parse_addresses reads the options that parse_options has filled.
	if (parse_options(argc, argv, &st.opt) || parse_addresses(&st))
		return 2;
	options *o = &st.opt;
	// Line buffering makes each report appear at once even when the output goes to a pipe or a
	// file.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	const endpoint &local = st.local;
	// The port the server sends its stations to: its own.
	int port = st.has_server ? endpoint_port(&st.server) : DEFAULT_SERVER_PORT;

	char lb[ENDPOINT_TEXT_SIZE], sb[ENDPOINT_TEXT_SIZE];
	st.sock = bound_udp_socket(&local, false);
	if (st.sock < 0) {
		// errno is saved first, because the calls that print the message may change it before it
		// is tested again below.
		int err = errno;
		fprintf(stderr, "orvela_station: cannot bind %s: %s\n", endpoint_text(&local, lb),
			strerror(err));
		// The usual case: run on the server's own host, where the server
		// holds its port, which is also the port it sends every station to.
		if (err == EADDRINUSE && endpoint_port(&local) == port)
			fprintf(stderr,
				"orvela_station: port %d is taken, most likely by orvela_srv itself on this\n"
				"host. The server sends to every station at port %d of its address, so a\n"
				"station beside the server cannot receive there: run orvela_station on\n"
				"another host, or here with --bind %s:OTHERPORT and --call set to the\n"
				"server's LOCAL_USER, the one station answered at its own port.\n",
				port, port,
				endpoint_family(&local) == AF_INET6 ? "[::]" : "0.0.0.0");
		return 2;
	}

	// The keepalive packet: the callsign filled up with spaces to six
	// characters, then a zero byte.
	put_field((char *)st.keepalive, o->call, 6);
	st.keepalive[6] = 0;

	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);

	st.start = now_seconds();
	// The run time and the delay before talking both count from the same start, so a --talk-after
	// beyond --for means that nothing is sent.
	double deadline = st.start + o->run_for;
	st.talk_start = st.start + o->talk_after;
	if (!o->quiet) {
		if (st.has_server)
			printf("station %s on %s, server %s, for %.1f s\n", o->call,
			       endpoint_text(&local, lb), endpoint_text(&st.server, sb),
			       o->run_for);
		else
			printf("listening on %s for %.1f s (no server: not registering)\n",
			       endpoint_text(&local, lb), o->run_for);
		// The socket is bound and works for sending, but what the server sends to its own port
		// number does not reach it here.
		if (st.has_server && endpoint_port(&local) != port)
			printf("note: the server sends to its stations on port %d, not %d\n", port,
			       endpoint_port(&local));
	}

	unsigned char buf[2048];
	for (;;) {
		double now = now_seconds();
		if (stop_requested || now >= deadline)
			break;
		if (st.has_server && now >= st.next_keepalive) {
			send_keepalive(&st);
			// Counted from now and not from the missed due time, so a delayed loop sends one
			// keepalive and not a burst to catch up.
			st.next_keepalive = now + KEEPALIVE_INTERVAL;
		}
		// parse_options lets --talk through only with --server, so talk_step has an address to
		// send to.
		if (o->talk)
			talk_step(&st, now);

		pollfd pfd = {st.sock, POLLIN, 0};
		// When a signal interrupts poll it returns -1; the receive part is skipped and the next
		// pass sees stop_requested.
		int n = poll(&pfd, 1, wait_ms(&st, now, deadline));
		// Read again after the wait, so that packets are judged by the time they were received and
		// not by the time the wait began.
		now = now_seconds();
		if (n > 0 && (pfd.revents & POLLIN)) {
			// Take everything queued, a bounded number at a time.
			for (int k = 0; k < 256; k++) {
				endpoint from;
				// recvfrom overwrites len with the length of the sender's address, so it must be
				// set anew for each call.
				from.len = sizeof(from.addr);
				// MSG_DONTWAIT makes the call fail once the queue is empty, which ends this inner
				// loop instead of blocking the whole one.
				ssize_t len = recvfrom(st.sock, buf, sizeof(buf), MSG_DONTWAIT,
						       (sockaddr *)&from.addr, &from.len);
				if (len < 0)
					break;
				handle_datagram(&st, buf, (int)len, &from, now);
			}
		}
		stream_summary done;
		// Asked on every pass, with or without a packet, so that a stream can also end by time
		// alone.
		if (track_idle(&st.tracker, now, &done))
			report_stream(&st, &done);
	}
	stream_summary done;
	// A stream still open when the run ends is reported here, before the summary, so that
	// streams_received includes it.
	if (track_flush(&st.tracker, &done))
		report_stream(&st, &done);
	close(st.sock);

	const char *interrupted = stop_requested ? " (interrupted)" : "";
	// Listening alone expects no keepalives, so this mode ends with 0 whatever arrived.
	if (!st.has_server) {
		printf("summary: listen-only streams_received=%d other_datagrams=%d%s\n",
		       st.streams_received, st.other_datagrams, interrupted);
		return 0;
	}
	printf("summary: call=%s keepalives_sent=%d server_keepalives=%d streams_received=%d "
	       "streams_sent=%d other_datagrams=%d%s\n",
	       o->call, st.keepalives_sent, st.server_keepalives, st.streams_received,
	       st.talk_done ? 1 : 0, st.other_datagrams, interrupted);
	// The exit status depends on the server's keepalives alone; streams received without any still
	// end in 1.
	if (st.server_keepalives > 0) {
		printf("server %s reachable: keepalives arrive (first after %.1f s)\n",
		       endpoint_text(&st.server, sb), st.first_server_keepalive);
		return 0;
	}
	printf("server %s NOT heard: no keepalive in %.1f s. Check that it runs, that this\n"
	       "address can reach it and receive on port %d, that %s is admitted (ALLOW,\n"
	       "USERS, MAX_USERS), and run for more than one heartbeat (over 5 s).\n",
	       endpoint_text(&st.server, sb), now_seconds() - st.start, port, o->call);
	return 1;
}
