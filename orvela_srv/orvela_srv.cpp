// orvela_srv: relays the local D-STAR repeater's streams to registered
// remote stations and one station at a time back to the gateway.
//
// Start-up: arguments, log file, configuration, the two sockets, then
// the loop, which never returns. The first failure ends the process
// with status 1.

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "net/loop.h"
#include "net/notify.h"
#include "net/sockets.h"

static const char *VERSION = "v1.6";

// Creates the log file; it must not exist yet, and it serves as the
// guard against a second start. Create-exclusive also refuses a
// symbolic link, even a dangling one, so nothing is ever created at a
// link's target.
static FILE *create_log(const char *name)
{
	struct stat st;
	if (lstat(name, &st) == 0) {
		printf("Log file %s exists, is orvela_srv already running\n", name);
		return nullptr;
	}
	int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (fd < 0) {
		if (errno == EEXIST)
			printf("Log file %s exists, is orvela_srv already running\n", name);
		else
			printf("Cant create log file %s, error=%d\n", name, errno);
		return nullptr;
	}
	FILE *fp = fdopen(fd, "w");
	if (!fp) {
		printf("Cant create log file %s, error=%d\n", name, errno);
		close(fd);
		unlink(name);
		return nullptr;
	}
	setvbuf(fp, nullptr, _IOLBF, 0);
	return fp;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		printf("Usage:  orvela_srv <configFile> <logFile>\n");
		printf("Example: orvela_srv  ./orvela_srv.cfg  ./orvela_srv.log\n");
		return 1;
	}
	notify_init();
	logfp = create_log(argv[2]);
	if (!logfp)
		return 1;

	if (read_config(argv[1]) != 0) {
		traceit("Failed to process config file %s\n", argv[1]);
	} else if (srv_open() != 0) {
		traceit("srv_open() failed\n");
	} else if (raw_open() != 0) {
		traceit("raw_open() failed\n");
		close(srv_sock);
	} else {
		traceit("orvela_srv %s initialized...entering processing loop\n", VERSION);
		notify_ready();
		runit();
	}
	traceit("orvela_srv exiting\n");
	fclose(logfp);
	return 1;
}
