// SPDX-License-Identifier: GPL-3.0-or-later
// A tiny name server for the tests, on a UDP socket the test opened (on
// a loopback address): it answers A queries for the names it is given,
// an AAAA query for them with no address, and every other name with
// "no such name"; made silent it reads every query and answers none, as
// a name server that is down or dropped on the way. It serves its
// socket from a thread of its own, so the code under test can wait.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class dns_responder {
public:
	// Serves fd, which the responder does not close.
	explicit dns_responder(int fd);
	~dns_responder();

	// name resolves to the IPv4 address ip from now on; "" removes it.
	void set(const std::string &name, const std::string &ip);
	void silent(bool on) { quiet = on; }
	// Queries read so far, answered or not.
	int queries() const { return count; }

private:
	void serve();
	int fd;
	std::atomic<bool> quiet{false}, stop{false};
	std::atomic<int> count{0};
	std::mutex lock;
	std::map<std::string, std::string> names;
	std::thread thread;
};
