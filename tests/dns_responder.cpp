// SPDX-License-Identifier: GPL-3.0-or-later
#include "dns_responder.h"

#include <arpa/inet.h>
#include <cctype>
#include <poll.h>
#include <sys/socket.h>

dns_responder::dns_responder(int fd) : fd(fd), thread(&dns_responder::serve, this) {}

dns_responder::~dns_responder()
{
	stop = true;
	thread.join();
}

void dns_responder::set(const std::string &name, const std::string &ip)
{
	std::lock_guard<std::mutex> g(lock);
	if (ip.empty())
		names.erase(name);
	else
		names[name] = ip;
}

// The question's name as text, and where the question ends; false for
// anything but one plain question.
static bool read_question(const unsigned char *q, int len, std::string *name, int *end)
{
	if (len < 12 || q[4] != 0 || q[5] != 1)
		return false;
	int p = 12;
	while (p < len && q[p] != 0) {
		int l = q[p];
		if (l > 63 || p + 1 + l >= len)
			return false;
		if (!name->empty())
			*name += '.';
		for (int i = 0; i < l; i++)
			*name += char(tolower(q[p + 1 + i]));
		p += 1 + l;
	}
	if (p + 5 > len)
		return false;
	*end = p + 5;	// the zero, the type and the class
	return true;
}

void dns_responder::serve()
{
	// Bounded by the owner: it ends when stop is set, within 50 ms.
	while (!stop) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 50) <= 0)
			continue;
		unsigned char q[512];
		sockaddr_storage from;
		socklen_t flen = sizeof from;
		int len = int(recvfrom(fd, q, sizeof q, 0, (sockaddr *)&from, &flen));
		if (len <= 0)
			continue;
		count++;
		std::string name;
		int end;
		if (quiet || !read_question(q, len, &name, &end))
			continue;
		int type = q[end - 4] << 8 | q[end - 3];
		std::string ip;
		{
			std::lock_guard<std::mutex> g(lock);
			auto it = names.find(name);
			if (it != names.end())
				ip = it->second;
		}
		unsigned char r[600];
		std::copy(q, q + end, r);
		r[2] = 0x81;			// a response, recursion desired
		r[3] = ip.empty() ? 0x83 : 0x80;	// recursion available; no such name
		r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
		int n = end;
		// An IPv4 address answers A questions (type 1), an IPv6 one
		// AAAA questions (type 28); the other kind gets an answer
		// without records.
		unsigned char addr[16];
		int family = type == 1 ? AF_INET : type == 28 ? AF_INET6 : 0;
		int size = family == AF_INET ? 4 : 16;
		if (!ip.empty() && family && inet_pton(family, ip.c_str(), addr) == 1) {
			r[7] = 1;
			// The name by pointer to the question, the type, class IN,
			// a minute to live, and the address's length.
			const unsigned char rr[] = {0xc0, 12, 0, (unsigned char)type, 0, 1, 0, 0, 0, 60,
						    0, (unsigned char)size};
			std::copy(rr, rr + sizeof rr, r + n);
			n += sizeof rr;
			std::copy(addr, addr + size, r + n);
			n += size;
		}
		sendto(fd, r, size_t(n), 0, (sockaddr *)&from, flen);
	}
}
