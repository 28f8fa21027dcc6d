// SPDX-License-Identifier: GPL-3.0-or-later
// orvela_ctl: asks the running server for its state and gives it the
// operator's commands, through the server's control socket (or its
// read-only status socket). One request line, one JSON reply line;
// watch goes on with one event per line until either side closes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/control_protocol.h"
#include "control_client.h"
#include "ctl_text.h"
#include "metrics.h"

// Exit status: done, refused by the server, a wrong command line, no
// server to talk to. The command line is this tool's to judge as far as
// the protocol's table goes: the options, the command, the number of
// its words and the line's form (printable ASCII, within its length).
// What a word must be (a callsign, an address, MINUTES within a week, a
// reflector of the link table, a station registered) the server alone
// judges, and a word it will not take is its refusal.
enum {
	EXIT_DONE = 0,
	EXIT_REFUSED = 1,
	EXIT_USAGE = 2,
	EXIT_NO_SERVER = 3
};

// How long a command waits for its reply; the server answers within one
// pass of its loop, but for a reload: that one answers when it ends, at
// most a second later when the last reload began less than a second
// before, and 5 s more when the file's host names must be looked up.
static const int REPLY_TIMEOUT_MS = 10000;

static void usage()
{
	printf("Usage: orvela_ctl [-i NAME] [--socket PATH] [--json] COMMAND [ARGUMENTS]\n"
	       "Asks the running orvela_srv for its state, or gives it a command, through\n"
	       "its control socket.\n"
	       "\n"
	       "Commands:\n"
	       "  status                   the whole state: stations, talker, link, blocks,\n"
	       "                           last heard, counters\n"
	       "  watch                    the state, then one line per event until stopped\n"
	       "  block WHO [MINUTES] [REASON...]\n"
	       "                           remove and keep out a callsign or an address\n"
	       "                           (198.51.100.7, 198.51.100.0/24, 2001:db8:1::/48),\n"
	       "                           for MINUTES or until unblocked (at most a week),\n"
	       "                           with REASON (at most %d characters) kept with it\n"
	       "  unblock WHO              lift a block, WHO as it was given\n"
	       "  kick CALL                remove a station now; it may register again\n"
	       "                           (callsigns and names are taken in any case)\n"
	       "  link NAME MODULE [LOCAL_MODULE]\n"
	       "                           link to reflector NAME's MODULE (KVZ002 B)\n"
	       "  unlink                   drop the link\n"
	       "  reload                   read the configuration file again, as SIGHUP does\n"
	       "  metrics                  the counters and gauges in the Prometheus text format\n"
	       "  heard [CALL]             the streams and callsigns heard, kept across a\n"
	       "                           restart; with CALL that callsign's last time\n"
	       "  config                   the configuration the server runs on: settings,\n"
	       "                           USERS and its kind, the link table\n"
	       "  help                     the server's own list of its commands\n"
	       "\n"
	       "  -i, --instance NAME\n"
	       "                 the server of the unit orvela_srv@NAME: its sockets in\n"
	       "                 %s/NAME/, and the label instance=\"NAME\" on every\n"
	       "                 metric (default: $ORVELA_INSTANCE; unset or empty, the\n"
	       "                 plain unit orvela_srv)\n"
	       "  --socket PATH  the server's socket (default %s, or\n"
	       "                 %s for status, watch, metrics, heard\n"
	       "                 and help\n"
	       "                 when the control socket is not open to this user)\n"
	       "  --json         print the server's replies as they are, one JSON object a line\n"
	       "  --or-hup PID   for reload: when there is no control socket (a server started\n"
	       "                 without a runtime directory), send SIGHUP to PID instead\n"
	       "  --help, -h     this text\n"
	       "Exit status: 0 done, 1 refused by the server (a word it does not take, such as\n"
	       "a bad WHO or MINUTES, or a command it cannot carry out), 2 wrong command line\n"
	       "(an unknown option or command, a wrong number of words), 3 no server to talk\n"
	       "to (not running, running without its runtime directory, or this user not\n"
	       "permitted on the socket).\n",
	       MAX_BLOCK_REASON, ORVELA_RUNTIME_DIR, default_control_socket().c_str(),
	       default_status_socket().c_str());
}

static int usage_error(const std::string &what)
{
	fprintf(stderr, "orvela_ctl: %s; see orvela_ctl --help\n", what.c_str());
	return EXIT_USAGE;
}

struct options {
	std::string socket;    // empty: the default
	std::string instance;  // empty: the plain unit's server
	bool json = false;
	pid_t hup_pid = 0;  // --or-hup: 0 when not given
	std::string command;
	std::vector<std::string> args;
};

// The server's commands (base/control_protocol.h), and three of this
// tool's own, each a status printed another way: metrics, the lists
// heard (all, or one callsign's), and the running configuration.
static const control_command METRICS = {"metrics", 0, 0, true, "metrics"};
static const control_command HEARD = {"heard", 0, 1, true, "heard [CALL]"};
static const control_command CONFIG = {"config", 0, 0, true, "config"};

static const control_command *command_named(const std::string &name)
{
	if (name == METRICS.name)
		return &METRICS;
	if (name == HEARD.name)
		return &HEARD;
	if (name == CONFIG.name)
		return &CONFIG;
	return control_command_named(name.c_str());
}

// A process id as the command line gives it, or 0.
static pid_t pid_word(const char *w)
{
	char *end;
	errno = 0;
	long pid = strtol(w, &end, 10);
	if (errno || end == w || *end || pid <= 0 || pid > 4194304)
		return 0;
	return pid_t(pid);
}

static int parse_options(int argc, char **argv, options &o)
{
	o.instance = instance_from_environment();
	const char *instance_from = "ORVELA_INSTANCE";
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--help" || a == "-h") {
			usage();
			exit(EXIT_DONE);
		} else if (a == "--json") {
			o.json = true;
		} else if (a == "--socket" && i + 1 < argc) {
			o.socket = argv[++i];
		} else if (a == "--or-hup" && i + 1 < argc) {
			o.hup_pid = pid_word(argv[++i]);
			if (o.hup_pid <= 0)
				return usage_error(
					std::string(
						"--or-hup takes the server's process id, not ") +
					argv[i]);
		} else if ((a == "-i" || a == "--instance") && i + 1 < argc) {
			o.instance = argv[++i];
			instance_from = "-i";
		} else if (a.size() > 1 && a[0] == '-') {
			return usage_error("unknown option or missing value: " + a);
		} else if (o.command.empty()) {
			o.command = a;
		} else {
			o.args.push_back(a);
		}
	}
	if (!o.instance.empty() && !instance_name_valid(o.instance))
		return usage_error(std::string(instance_from) + " names no instance: " +
				   o.instance + " (letters, digits, '_', '-' and '.', at most 64)");
	if (o.command.empty())
		return usage_error("no command given");
	if (o.hup_pid > 0 && o.command != "reload")
		return usage_error("--or-hup goes with reload alone");
	const control_command *c = command_named(o.command);
	if (!c)
		return usage_error("unknown command " + o.command);
	int n = (int)o.args.size();
	if (n < c->min_args || n > c->max_args)
		return usage_error(std::string("wrong arguments: ") + c->usage);
	if (o.command == "metrics" && o.json)
		return usage_error(
			"metrics prints the Prometheus text format; --json does not go with it");
	return EXIT_DONE;
}

// Connects to the socket of the options, or to the default one: the
// control socket, or the status socket for a read-only command when
// this user may not use the control socket.
static bool connect_for(const options &o, control_conn &c, std::string &why)
{
	c.unit = unit_name(o.instance);
	if (!o.socket.empty())
		return control_connect(c, o.socket, why);
	std::string control = default_control_socket(o.instance);
	if (control_connect(c, control, why))
		return true;
	if (!is_read_only_command(o.command) || access(control.c_str(), W_OK) == 0 ||
	    errno != EACCES)
		return false;
	return control_connect(c, default_status_socket(o.instance), why);
}

// A reply line parsed; false when it is no JSON object.
static bool parse_reply(const std::string &line, json &reply)
{
	reply = json::parse(line, nullptr, false);
	return reply.is_object();
}

// The reasons a refusal lists, one a line under it: a refused reload's,
// what was wrong with the file, as the reply's "reasons" or its reload's.
static void print_reasons(const json &reply)
{
	const json *reasons = nullptr;
	if (reply.contains("reasons"))
		reasons = &reply.at("reasons");
	else if (reply.contains("reload") && reply.at("reload").is_object() &&
		 reply.at("reload").contains("reasons"))
		reasons = &reply.at("reload").at("reasons");
	if (!reasons || !reasons->is_array())
		return;
	for (const json &r : *reasons)
		fprintf(stderr, "  %s\n",
			shown(r.is_string() ? r.get<std::string>() : r.dump()).c_str());
}

// The error of a refusal, or a note when the reply has none.
static int refused(const json &reply)
{
	const json &e = reply.contains("error") ? reply.at("error") : json();
	std::string why = e.is_string() ? e.get<std::string>()
					: "the server refused without a reason";
	fprintf(stderr, "orvela_ctl: %s\n", shown(why).c_str());
	print_reasons(reply);
	return EXIT_REFUSED;
}

// A reload of a server that has no control socket, started without a
// runtime directory: it is sent SIGHUP, as before there were sockets,
// and its log alone says whether it took the file. Any other reason not
// to connect (a socket nobody answers on, one this user may not use)
// stays a failure.
static bool hup_instead(const options &o, int &rc)
{
	std::string path = o.socket.empty() ? default_control_socket(o.instance) : o.socket;
	if (o.hup_pid <= 0 || access(path.c_str(), F_OK) == 0 || errno != ENOENT)
		return false;
	if (kill(o.hup_pid, SIGHUP) != 0) {
		fprintf(stderr, "orvela_ctl: there is no socket %s, and SIGHUP to %d failed: %s\n",
			path.c_str(), int(o.hup_pid), strerror(errno));
		rc = EXIT_NO_SERVER;
		return true;
	}
	printf("No socket %s: sent SIGHUP to %d instead; the server's log says whether it "
	       "took the file\n",
	       path.c_str(), int(o.hup_pid));
	rc = EXIT_DONE;
	return true;
}

// Follows a watch after its first reply: one event per line until the
// server closes. An overflow event means this end read too slowly.
static int follow(control_conn &c, bool raw)
{
	for (;;) {
		std::string line, why;
		int r = control_read_line(c, line, -1, why);
		if (r == 0)
			return EXIT_DONE;
		if (r < 0) {
			fprintf(stderr, "orvela_ctl: %s\n", why.c_str());
			return EXIT_NO_SERVER;
		}
		json event;
		bool ok = parse_reply(line, event);
		if (raw)
			printf("%s\n", line.c_str());
		else if (ok)
			fputs(event_line(event).c_str(), stdout);
		fflush(stdout);
		if (ok && event.value("event", json()) == "overflow") {
			fprintf(stderr,
				"orvela_ctl: the server closed the watch: this end read too slowly\n");
			return EXIT_REFUSED;
		}
	}
}

// The running configuration: as text, or with --json its object alone.
// A server older than this tool gives none.
static int print_config(const json &status, bool raw)
{
	const json &config = member(status, "config");
	if (!config.is_object()) {
		fprintf(stderr, "orvela_ctl: the server's status has no configuration: it is older "
				"than this orvela_ctl\n");
		return EXIT_REFUSED;
	}
	if (raw)
		printf("%s\n", config.dump().c_str());
	else
		fputs(config_text(status).c_str(), stdout);
	return EXIT_DONE;
}

// JSON is parsed without exceptions here; what can still escape is
// std::bad_alloc, and ending the program on it is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char **argv)
{
	options o;
	int rc = parse_options(argc, argv, o);
	if (rc != EXIT_DONE)
		return rc;
	signal(SIGPIPE, SIG_IGN);

	std::string why;
	// metrics, heard and config are the status, shown otherwise.
	bool of_status = o.command == "metrics" || o.command == "heard" || o.command == "config";
	std::string line = request_line(of_status ? "status" : o.command, o.args.data(),
					of_status ? 0 : (int)o.args.size(), why);
	if (line.empty())
		return usage_error(why);
	control_conn c;
	if (!connect_for(o, c, why)) {
		if (hup_instead(o, rc))
			return rc;
		fprintf(stderr, "orvela_ctl: %s\n", why.c_str());
		return EXIT_NO_SERVER;
	}
	std::string reply_line;
	int r = control_ask(c, line, reply_line, REPLY_TIMEOUT_MS, why);
	if (r <= 0) {
		if (r == 0)
			why = "the server closed " + c.path + " without a reply";
		fprintf(stderr, "orvela_ctl: %s\n", why.c_str());
		return EXIT_NO_SERVER;
	}
	json reply;
	if (!parse_reply(reply_line, reply)) {
		fprintf(stderr, "orvela_ctl: the reply on %s is no JSON object\n", c.path.c_str());
		return EXIT_REFUSED;
	}
	if (o.json && o.command != "config")
		printf("%s\n", reply_line.c_str());
	if (reply.value("ok", json()) != true)
		return refused(reply);
	const json &status = reply.contains("status") ? reply.at("status") : json();
	if (o.command == "config")
		return print_config(status, o.json);
	if (o.command == "metrics")
		fputs(metrics_text(status, o.instance).c_str(), stdout);
	else if (!o.json && o.command == "heard")
		fputs(heard_text(status, o.args.empty() ? "" : o.args[0]).c_str(), stdout);
	else if (!o.json && (o.command == "status" || o.command == "watch"))
		fputs(status_summary(status).c_str(), stdout);
	else if (!o.json)
		fputs(result_text(o.command, reply).c_str(), stdout);
	fflush(stdout);
	rc = o.command == "watch" ? follow(c, o.json) : EXIT_DONE;
	control_close(c);
	return rc;
}
