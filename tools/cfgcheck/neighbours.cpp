// SPDX-License-Identifier: GPL-3.0-or-later
#include "neighbours.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include "cfg_analysis.h"
#include "config/config.h"

// The directory of path as it was given, "" for the working one.
static std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

static bool is_cfg_name(const std::string &name)
{
	return name.size() > 4 && name.compare(name.size() - 4, 4, ".cfg") == 0;
}

// The listening settings of one file as the server's reader leaves
// them, whether it finds the file valid or not: one that is being
// edited may start a server tomorrow. Its lines go to a scratch log.
static Neighbour read_neighbour(const std::string &path)
{
	configuration c = {};
	reset_config(&c);
	captured_log([&] { read_config(path.c_str(), &c); });
	Neighbour n = {path, c.LISTEN_IF, c.LISTEN_IP, c.LISTEN_PORT};
	reset_config(&c);
	return n;
}

std::vector<Neighbour> neighbours(const char *path)
{
	std::vector<Neighbour> found;
	struct stat self;
	if (stat(path, &self) != 0)
		return found;
	std::string dir = directory_of(path);
	DIR *d = opendir(dir.empty() ? "." : dir.c_str());
	if (!d)
		return found;
	std::vector<std::string> names;
	while (const dirent *e = readdir(d))
		if (is_cfg_name(e->d_name))
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		struct stat sb;
		std::string other = dir + name;
		if (stat(other.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
		    (sb.st_dev == self.st_dev && sb.st_ino == self.st_ino))
			continue;
		found.push_back(read_neighbour(other));
	}
	return found;
}

// Every address, or one IPv4 address in *one.
static bool every_address(const std::string &ip, in_addr *one)
{
	if (is_dual_listen_ip(ip.c_str()))
		return true;
	return inet_aton(ip.c_str(), one) && one->s_addr == htonl(INADDR_ANY);
}

bool listen_ips_overlap(const std::string &ip_a, const std::string &ip_b)
{
	in_addr a = {}, b = {};
	if (every_address(ip_a, &a) || every_address(ip_b, &b))
		return true;
	return inet_aton(ip_a.c_str(), &a) && inet_aton(ip_b.c_str(), &b) && a.s_addr == b.s_addr;
}
