// orvela_cfgcheck: reads a configuration file exactly as orvela_srv does,
// with the server's own reader, and shows the lines the server would log
// for it and whether the server would accept it. It opens no socket and
// needs no privileges; the GW_IP and LINK hosts are resolved as the
// server resolves them.

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "config/config.h"
#include "log/trace.h"
#include "logstamp.h"

static void usage(FILE *out)
{
	fprintf(out,
		"Usage: orvela_cfgcheck [--stamps] [--quiet] CONFIG_FILE\n"
		"Reads CONFIG_FILE with orvela_srv's own configuration reader and prints\n"
		"the lines the server would write to its log, then whether the file is\n"
		"valid. The time stamps of the log lines are left out unless --stamps\n"
		"is given; --quiet prints only the verdict.\n"
		"Exit status: 0 valid, 1 invalid or unreadable, 2 usage error.\n");
}

// Hints about settings that read well but will not work on this host.
// They do not change the verdict: the file may be meant for another host.
static void print_notes()
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s", LISTEN_IF);
	struct stat sb;
	if (LISTEN_IF[0] && stat(path, &sb) != 0)
		printf("note: interface %s does not exist on this host\n", LISTEN_IF);
	if (MAX_USERS <= 0)
		printf("note: MAX_USERS=%d admits no station\n", MAX_USERS);
	if (!ALLOW && allowed_blocked == nullptr)
		printf("note: ALLOW is not Y and USERS lists nobody, so no station is admitted\n");
}

int main(int argc, char **argv)
{
	bool stamps = false, quiet = false;
	const char *path = nullptr;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--help")) {
			usage(stdout);
			return 0;
		} else if (!strcmp(argv[i], "--stamps")) {
			stamps = true;
		} else if (!strcmp(argv[i], "--quiet")) {
			quiet = true;
		} else if (argv[i][0] == '-' || path) {
			usage(stderr);
			return 2;
		} else {
			path = argv[i];
		}
	}
	if (!path) {
		usage(stderr);
		return 2;
	}

	// The reader logs through traceit; collect its lines in a temporary
	// file and print them once it is done.
	FILE *log = tmpfile();
	if (!log) {
		perror("orvela_cfgcheck: tmpfile");
		return 2;
	}
	reset_config();
	logfp = log;
	int rc = read_config(path);
	fflush(log);
	rewind(log);
	if (!quiet) {
		char line[512];
		while (fgets(line, sizeof(line), log))
			fputs(stamps ? line : strip_stamp(line), stdout);
	}
	logfp = nullptr;
	fclose(log);

	if (rc == 0) {
		if (!quiet)
			print_notes();
		printf("orvela_cfgcheck: %s is valid\n", path);
		return 0;
	}
	printf("orvela_cfgcheck: %s is INVALID: orvela_srv would log "
	       "\"Failed to process config file %s\" and exit with status 1\n",
	       path, path);
	return 1;
}
