// Fuzz target: the configuration reader on arbitrary file content.
//
// Each input becomes the whole configuration file; the tables of the
// previous input are released first, so memory stays bounded and any
// entry the reader forgets to own shows up as a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "config/config.h"
#include "fuzz_support.h"

static char cfg_path[64];

static void remove_cfg()
{
	unlink(cfg_path);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_quiet_log();
	snprintf(cfg_path, sizeof cfg_path, "/tmp/orvela_fuzz_config.%d", int(getpid()));
	atexit(remove_cfg);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FILE *fp = fopen(cfg_path, "w");
	if (!fp)
		abort();
	fwrite(data, 1, size, fp);
	fclose(fp);

	reset_config();
	read_config(cfg_path);
	return 0;
}
