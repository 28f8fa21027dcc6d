// SPDX-License-Identifier: GPL-3.0-or-later
// A tiny name server for the tests, on a UDP socket the test opened (on
// a loopback address), and on TCP at the same address and port: it
// answers A queries for the names it is given, an AAAA query for them
// with no address, and every other name with "no such name"; made
// silent it reads every query and answers none, as a name server that
// is down or dropped on the way. An answer too long for a datagram goes
// over UDP truncated, with no records, and whole over TCP, as a name
// server does. It serves its sockets from a thread of its own, so the
// code under test can wait.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class dns_responder {
public:
	// Serves fd, which the responder does not close.
	explicit dns_responder(int fd);
	~dns_responder();

	// name resolves to the IPv4 address ip from now on, or to `count`
	// addresses counted up from it; "" removes it.
	void set(const std::string &name, const std::string &ip, int count = 1);
	void silent(bool on) { quiet = on; }
	// Queries read so far, answered or not.
	int queries() const { return count; }

private:
	struct entry {
		std::string ip;
		int count;
	};
	void serve();
	std::string answer(const unsigned char *q, int len, bool datagram);
	void serve_stream(int fd);
	int fd, listener = -1;
	std::vector<int> streams;
	std::atomic<bool> quiet{false}, stop{false};
	std::atomic<int> count{0};
	std::mutex lock;
	std::map<std::string, entry> names;
	std::thread thread;
};
