// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the memory of who was heard read at start, from
// arbitrary file content.
//
// Each input becomes the whole heard file in a state directory of the
// target's own (STATE_DIRECTORY, under /dev/shm where there is one),
// and restore_heard reads it as at start. Whatever the input:
//   a file taken up leaves both lists within their bounds, the index of
//   callsigns naming exactly the callsigns listed, and the file in
//   place; its lists written again read back into the same text;
//   a file not taken up leaves both lists empty and is set aside whole
//   as heard.bad.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "fuzz_checks.h"
#include "fuzz_support.h"
#include "relay/heard.h"

static std::string state_dir;
static std::string heard_path;

static void remove_state_dir()
{
	unlink(heard_path.c_str());
	unlink((heard_path + ".bad").c_str());
	unlink((heard_path + ".new").c_str());
	rmdir(state_dir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_configure();
	char dir[] = "/dev/shm/fuzz_heardfile.XXXXXX";
	char fallback[] = "/tmp/fuzz_heardfile.XXXXXX";
	const char *made = mkdtemp(dir);
	if (!made)
		made = mkdtemp(fallback);
	if (!made) {
		perror("fuzz_heardfile: mkdtemp");
		abort();
	}
	state_dir = made;
	heard_path = state_dir + "/" + HEARD_FILE_NAME;
	setenv("STATE_DIRECTORY", made, 1);
	atexit(remove_state_dir);
	return 0;
}

static void write_file(const uint8_t *data, size_t size)
{
	unlink((heard_path + ".bad").c_str());
	int fd = open(heard_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0 || write(fd, data, size) != ssize_t(size) || close(fd) != 0) {
		perror("fuzz_heardfile: writing the heard file");
		abort();
	}
}

// The file at path as it is now; *there false when it is gone.
static std::string read_file(const std::string &path, bool *there)
{
	std::ifstream in(path, std::ios::binary);
	*there = in.is_open();
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

static void check_lists()
{
	if (remembered.count < 0 || remembered.count > HEARD_STREAMS)
		fuzz_violated("%d streams remembered", remembered.count);
	if (remembered.calls.size() > size_t(HEARD_CALLS))
		fuzz_violated("%zu callsigns remembered", remembered.calls.size());
	if (remembered.by_call.size() != remembered.calls.size())
		fuzz_violated("an index of %zu callsigns for %zu", remembered.by_call.size(),
			      remembered.calls.size());
	for (const heard_callsign &c : remembered.calls)
		if (heard_call(c.my) != &c)
			fuzz_violated("callsign %s not found by its index", c.my);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_reset();
	write_file(data, size);
	restore_heard();
	check_lists();

	std::string given((const char *)data, size);
	bool there, aside;
	std::string now = read_file(heard_path, &there);
	std::string bad = read_file(heard_path + ".bad", &aside);
	if (there == aside)
		fuzz_violated("the file neither taken up nor set aside");
	if (aside) {
		if (bad != given)
			fuzz_violated("the file set aside is not the file read");
		if (remembered.count != 0 || !remembered.calls.empty())
			fuzz_violated("a file set aside left something heard");
		return 0;
	}
	if (now != given)
		fuzz_violated("a file taken up was changed");
	std::string written = heard_file_text();
	if (read_heard(written.data(), written.size()) != nullptr)
		fuzz_violated("the server's own text is refused");
	check_lists();
	if (heard_file_text() != written)
		fuzz_violated("the text read back is not the text written");
	return 0;
}
