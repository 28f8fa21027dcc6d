// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the configuration reader on arbitrary file content.
//
// Each input becomes the whole configuration file, read from memory
// through the reader's own fopen (fuzz_io.h); the tables of the previous
// input are released first, so memory stays bounded and any entry the
// reader forgets to own shows up as a leak. After each read the settings
// and tables must be what the server relies on (fuzz_checks.h), and the
// reader must give reasons for a file it refuses and none for one it
// takes.
#include <cstdint>

#include "config/config.h"
#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_support.h"

// The fixed configuration must read as valid through the same path
// (fuzz_configure): a reader that stopped using fopen would otherwise
// refuse every input unseen.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_configure();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_config_input(data, size);
	reset_config();
	config_findings found;
	bool refused = read_config(FUZZ_CONFIG_NAME, &running_config, nullptr, &found) != 0;
	fuzz_check_config();
	// A refused file always has a reason to give, and a valid one none.
	if (refused == config_reasons(found).empty())
		fuzz_violated("file %s, but %zu reasons", refused ? "refused" : "valid",
			      config_reasons(found).size());
	return 0;
}
