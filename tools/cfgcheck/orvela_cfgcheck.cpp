// SPDX-License-Identifier: GPL-3.0-or-later
// orvela_cfgcheck: reads a configuration file exactly as orvela_srv does,
// with the server's own reader, and shows the lines the server would log
// for it and whether the server would accept it. Then it says why: which
// lines the server ignores or refuses, which keys are missing or
// repeated, which accepted values are almost surely mistakes, and which
// settings it shares with the other servers' files beside it. It
// opens no socket and needs no privileges; the GW_IP and LINK hosts are
// resolved as the server resolves them.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfg_analysis.h"
#include "config/config.h"
#include "log/trace.h"
#include "logstamp.h"

static void usage()
{
	printf("Usage: orvela_cfgcheck [--stamps] [--quiet] [--user NAME] CONFIG_FILE\n"
	       "Reads CONFIG_FILE with orvela_srv's own configuration reader and prints\n"
	       "the lines the server would write to its log, then whether the file is\n"
	       "valid, then why: each line that is ignored or refused, keys missing or\n"
	       "given more than once, and warnings about values that are accepted but\n"
	       "almost surely wrong, each with its line number; among them the other\n"
	       "*.cfg files of its directory that share its LISTEN_IF, or its LISTEN_PORT\n"
	       "on an overlapping LISTEN_IP.\n"
	       "\n"
	       "  --stamps     keep the time stamps of the log lines\n"
	       "  --quiet      print only the verdict\n"
	       "  --user NAME  the service's user, who must be able to read the file\n"
	       "               (default orvela_srv; checked when run as root)\n"
	       "  -h, --help   this text\n"
	       "\n"
	       "Exit status: 0 valid, 1 invalid or unreadable, also for the service's\n"
	       "user (warnings never change it), 2 usage error.\n");
}

static int usage_error(const char *what, const char *arg)
{
	fprintf(stderr, "orvela_cfgcheck: %s%s; see orvela_cfgcheck --help\n", what, arg);
	return 2;
}

// Runs the server's reader on the file, prints what it logged and keeps
// in *found what it saw.
static int read_and_print(const char *path, bool stamps, bool quiet, config_findings *found)
{
	reset_config();
	int rc = 1;
	std::vector<std::string> lines = captured_log(
		[&] { rc = read_config(path, &running_config, nullptr, found); });
	for (const std::string &line : lines) {
		if (quiet)
			continue;
		fputs(stamps ? line.c_str() : strip_stamp(line.c_str()), stdout);
		if (line.back() != '\n')
			putchar('\n');
	}
	return rc;
}

// Whether the service's user can open the file: a child takes on that
// user's identity and tries. Only root can do that; for anyone else, and
// for a user this host does not have, the answer is "cannot tell" (-1).
// Returns 0 when it can, else the errno.
static int readable_as(const char *user, const char *path)
{
	if (geteuid() != 0)
		return -1;
	const passwd *pw = getpwnam(user);
	if (!pw)
		return -1;
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
		    setuid(pw->pw_uid) != 0)
			_exit(255);
		int fd = open(path, O_RDONLY);
		_exit(fd >= 0 ? 0 : (errno & 0x7f));
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
		return -1;
	return WEXITSTATUS(status);
}

static void print_finding(const Finding &f)
{
	printf("  ");
	if (f.line > 0)
		printf("line %d: ", f.line);
	if (f.warning)
		printf("warning: ");
	printf("%s\n", f.text.c_str());
}

int main(int argc, char **argv)
{
	bool stamps = false, quiet = false;
	const char *path = nullptr;
	const char *user = "orvela_srv";
	bool user_given = false;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
			usage();
			return 0;
		} else if (!strcmp(argv[i], "--stamps")) {
			stamps = true;
		} else if (!strcmp(argv[i], "--quiet")) {
			quiet = true;
		} else if (!strcmp(argv[i], "--user")) {
			if (i + 1 >= argc)
				return usage_error("--user needs a user name", "");
			user = argv[++i];
			user_given = true;
		} else if (argv[i][0] == '-') {
			return usage_error("unknown option ", argv[i]);
		} else if (path) {
			return usage_error("only one configuration file, please: ", argv[i]);
		} else {
			path = argv[i];
		}
	}
	if (!path)
		return usage_error("no configuration file given", "");
	// A user named on purpose must exist: a misspelt name would
	// otherwise leave the check undone without a word.
	if (user_given && !getpwnam(user))
		return usage_error("--user: this host has no user ", user);

	// Why the reader may not get at the file, in the system's words.
	std::string cannot;
	int open_errno = 0;
	struct stat sb;
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		open_errno = errno;
		cannot = std::string("cannot open ") + path + ": " + strerror(errno) + " (errno " +
			 std::to_string(errno) + ")";
	} else {
		if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode))
			cannot = std::string(path) + " is a directory, not a configuration file";
		close(fd);
	}

	config_findings found;
	bool valid = read_and_print(path, stamps, quiet, &found) == 0;
	Settings in_force = take_settings();
	// The service reads the file as its own user: a file that only root
	// can read is as good as missing to it.
	int user_err = cannot.empty() ? readable_as(user, path) : -1;
	if (valid && user_err > 0)
		printf("orvela_cfgcheck: %s is valid, but the service's user %s cannot read it: "
		       "orvela_srv, run as the service, would log \"Failed to open file %s\" and exit "
		       "with status 1\n",
		       path, user, path);
	else if (valid)
		printf("orvela_cfgcheck: %s is valid\n", path);
	else
		printf("orvela_cfgcheck: %s is INVALID: orvela_srv would log "
		       "\"Failed to process config file %s\" and exit with status 1\n",
		       path, path);
	if (quiet)
		return valid && user_err <= 0 ? 0 : 1;

	if (!cannot.empty()) {
		printf("  %s\n", cannot.c_str());
		if (open_errno == EACCES)
			printf("  the service reads it as the user %s: check that user's access with\n"
			       "  runuser -u %s -- orvela_cfgcheck %s\n",
			       user, user, path);
		return 1;
	}
	if (user_err > 0)
		printf("  the service's user %s cannot read %s (%s): give it read access, and\n"
		       "  check as that user with runuser -u %s -- orvela_cfgcheck %s\n",
		       user, path, strerror(user_err), user, path);
	else if (!user_given && geteuid() == 0 && !getpwnam(user))
		printf("  note: this host has no user %s, so whether the service can read the file\n"
		       "  is not checked; --user names the service's user\n",
		       user);
	for (const Finding &f : analyse_config(path, found, in_force))
		print_finding(f);
	return valid && user_err <= 0 ? 0 : 1;
}
