// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the remembered link read at start, from arbitrary file
// content.
//
// Each input becomes the whole link file in a state directory of the
// target's own (STATE_DIRECTORY, under /dev/shm where there is one),
// and restore_link reads it as at start, with the fixed configuration's
// link table (KVZ002, KVZ003 and, on the IPv6 socket that LISTEN_IP "::"
// asks for, KVZ004). The target judges the file by its own reading of
// the record's form, one line "NAME M ADDRESS L\n":
//   a record of a reflector the table lists at that address links to it
//   exactly as the record says and leaves the file as it was;
//   a record of any other reflector links nowhere and removes the file;
//   anything else links nowhere and leaves the file as it was;
// and the state of fuzz_checks.h holds, with every link request checked
// as it is sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_checks.h"
#include "fuzz_io.h"
#include "fuzz_support.h"
#include "net/server_socket.h"
#include "registry/link.h"
#include "registry/link_file.h"
#include "registry/users.h"

static std::string state_dir;
static std::string link_path;

static void remove_state_dir()
{
	unlink(link_path.c_str());
	unlink((link_path + ".new").c_str());
	rmdir(state_dir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_configure();
	char dir[] = "/dev/shm/fuzz_linkfile.XXXXXX";
	char fallback[] = "/tmp/fuzz_linkfile.XXXXXX";
	const char *made = mkdtemp(dir);
	if (!made)
		made = mkdtemp(fallback);
	if (!made) {
		perror("fuzz_linkfile: mkdtemp");
		abort();
	}
	state_dir = made;
	link_path = state_dir + "/" + LINK_FILE_NAME;
	setenv("STATE_DIRECTORY", made, 1);
	atexit(remove_state_dir);
	return 0;
}

static void write_file(const uint8_t *data, size_t size)
{
	int fd = open(link_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0 || write(fd, data, size) != ssize_t(size) || close(fd) != 0) {
		perror("fuzz_linkfile: writing the link file");
		abort();
	}
}

// The file as it is now; *there false when it is gone.
static std::string read_file(bool *there)
{
	std::ifstream in(link_path, std::ios::binary);
	*there = in.is_open();
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The record's fields, as this target reads its form.
struct record {
	std::string name, ip;
	char module, local;
};

static bool printable_word(const std::string &w)
{
	if (w.empty())
		return false;
	for (char c : w)
		if (c <= ' ' || c > '~')
			return false;
	return true;
}

static bool read_record(const std::string &text, record *r)
{
	if (text.size() < 2 || text.back() != '\n')
		return false;
	std::string line = text.substr(0, text.size() - 1);
	std::string field[4];
	size_t start = 0;
	for (int i = 0; i < 4; i++) {
		size_t space = line.find(' ', start);
		if ((i < 3) != (space != std::string::npos))
			return false;
		field[i] = line.substr(start, i < 3 ? space - start : std::string::npos);
		if (!printable_word(field[i]))
			return false;
		start = space + 1;
	}
	auto module = [](const std::string &f) { return f.size() == 1 && is_module(f[0]); };
	if (field[0].size() != 6 || field[0].compare(0, 3, "KVZ") != 0 || !module(field[1]) ||
	    !module(field[3]) || !fuzz_is_ip_string(field[2].c_str()))
		return false;
	*r = {field[0], field[2], field[1][0], field[3][0]};
	return true;
}

// The link table of the fixed configuration (fuzz_support.cpp).
static bool listed(const record &r)
{
	static const char *const table[][2] = {
		{"KVZ002", "127.0.0.5"}, {"KVZ003", "127.0.0.6"}, {"KVZ004", "2001:db8::5"}};
	for (const auto &entry : table)
		if (r.name == entry[0] && r.ip == entry[1])
			return true;
	return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_reset();
	the_server_socket.srv_family = AF_INET6;
	write_file(data, size);
	restore_link();
	fuzz_check_state();

	std::string given((const char *)data, size);
	bool there;
	std::string now = read_file(&there);
	record r;
	bool is_record = read_record(given, &r);
	if (is_record && listed(r)) {
		if (r.ip != the_link.to_ip || r.name != the_link.to_call ||
		    r.module != the_link.to_mod || r.local != the_link.from_mod)
			fuzz_violated("record of a listed link not restored as written");
		if (!there || now != given)
			fuzz_violated("the record of a restored link was changed");
	} else {
		if (linked())
			fuzz_violated("linked to %.46s from a file that names no listed link",
				      the_link.to_ip);
		if (is_record && there)
			fuzz_violated("the record of a link not in the table was kept");
		if (!is_record && (!there || now != given))
			fuzz_violated("a file that is not a link record was changed");
	}
	if (station_table_now().a_user_list)
		reset_users();
	return 0;
}
