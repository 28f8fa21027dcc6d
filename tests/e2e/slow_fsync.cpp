// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the server by a test: every fsync and fdatasync takes
// 20 ms longer, as on a slow SD card, so that a test can show what a
// write to the disk costs the loop.
#include <dlfcn.h>
#include <time.h>

static void card_delay()
{
	timespec wait = {0, 20 * 1000 * 1000};
	nanosleep(&wait, nullptr);
}

extern "C" int fsync(int fd)
{
	static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
	card_delay();
	return real(fd);
}

extern "C" int fdatasync(int fd)
{
	static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
	card_delay();
	return real(fd);
}
