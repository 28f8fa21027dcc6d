// SPDX-License-Identifier: GPL-3.0-or-later
// The other server configurations beside a file: each *.cfg of its
// directory, read with the server's own reader, for the settings that
// two servers on one host must not share.
#pragma once

#include <string>
#include <vector>

struct Neighbour {
	std::string path;  // as the operator would name it
	std::string listen_if, listen_ip;
	int listen_port;
};

// Every other *.cfg in the directory of path (not path itself, nor a
// link to it, nor a directory), in the order of their names.
std::vector<Neighbour> neighbours(const char *path);

// True when a server socket on ip_a and one on ip_b, on one port, would
// take the same addresses: the same address, or either of them every
// address (0.0.0.0 or ::).
bool listen_ips_overlap(const std::string &ip_a, const std::string &ip_b);
