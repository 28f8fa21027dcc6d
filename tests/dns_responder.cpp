// SPDX-License-Identifier: GPL-3.0-or-later
#include "dns_responder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

dns_responder::dns_responder(int fd) : fd(fd)
{
	// TCP at the UDP socket's own address and port.
	sockaddr_storage at;
	socklen_t len = sizeof at;
	getsockname(fd, (sockaddr *)&at, &len);
	listener = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	int on = 1;
	setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	if (bind(listener, (sockaddr *)&at, len) != 0 || listen(listener, 4) != 0) {
		close(listener);
		listener = -1;
	}
	thread = std::thread(&dns_responder::serve, this);
}

dns_responder::~dns_responder()
{
	stop = true;
	thread.join();
	for (int s : streams)
		close(s);
	if (listener >= 0)
		close(listener);
}

void dns_responder::set(const std::string &name, const std::string &ip, int n)
{
	std::lock_guard<std::mutex> g(lock);
	if (ip.empty())
		names.erase(name);
	else
		names[name] = {ip, n};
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

// The answer to query q; empty for none. Longer than a datagram's 512
// bytes it is cut to the question, with the truncation bit.
std::string dns_responder::answer(const unsigned char *q, int len, bool datagram)
{
	std::string name;
	int end;
	if (quiet || !read_question(q, len, &name, &end))
		return "";
	int type = q[end - 4] << 8 | q[end - 3];
	entry e = {"", 0};
	{
		std::lock_guard<std::mutex> g(lock);
		auto it = names.find(name);
		if (it != names.end())
			e = it->second;
	}
	std::string r((const char *)q, size_t(end));
	r[2] = char(0x81);			// a response, recursion desired
	r[3] = char(e.ip.empty() ? 0x83 : 0x80);	// recursion available; no such name
	for (int i = 6; i < 12; i++)
		r[i] = 0;
	// An IPv4 address answers A questions (type 1), an IPv6 one AAAA
	// questions (type 28); the other kind gets an answer without
	// records.
	unsigned char addr[16];
	int family = type == 1 ? AF_INET : type == 28 ? AF_INET6 : 0;
	int size = family == AF_INET ? 4 : 16;
	if (e.ip.empty() || !family || inet_pton(family, e.ip.c_str(), addr) != 1)
		return r;
	int n = family == AF_INET ? e.count : 1;
	r[6] = char(n >> 8);
	r[7] = char(n & 0xff);
	for (int i = 0; i < n; i++) {
		// The name by pointer to the question, the type, class IN, a
		// minute to live, and the address's length.
		const unsigned char rr[] = {0xc0, 12, 0, (unsigned char)type, 0, 1, 0, 0, 0, 60,
					    0, (unsigned char)size};
		r.append((const char *)rr, sizeof rr);
		r.append((const char *)addr, size_t(size));
		// The next address: the last byte counted up, carrying.
		for (int b = size - 1; b >= 0 && ++addr[b] == 0; b--)
			;
	}
	if (datagram && r.size() > 512) {
		r.resize(size_t(end));
		r[2] = char(0x83);	// truncated
		r[6] = r[7] = 0;
	}
	return r;
}

// One query from a TCP client, its two-byte length first, answered the
// same way; the connection closes at its end or on anything else.
void dns_responder::serve_stream(int s)
{
	unsigned char q[514];
	ssize_t got = recv(s, q, sizeof q, 0);
	if (got < 14 || (q[0] << 8 | q[1]) != got - 2) {
		shutdown(s, SHUT_RDWR);
		return;
	}
	count++;
	std::string r = answer(q + 2, int(got - 2), false);
	if (r.empty())
		return;
	std::string framed(1, char(r.size() >> 8));
	framed += char(r.size() & 0xff);
	framed += r;
	// Blocking, bounded by the answer's size.
	for (size_t sent = 0; sent < framed.size();) {
		ssize_t n = send(s, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
		if (n <= 0)
			break;
		sent += size_t(n);
	}
}

void dns_responder::serve()
{
	// Bounded by the owner: it ends when stop is set, within 50 ms.
	while (!stop) {
		std::vector<pollfd> p = {{fd, POLLIN, 0}};
		if (listener >= 0)
			p.push_back({listener, POLLIN, 0});
		for (int s : streams)
			p.push_back({s, POLLIN, 0});
		if (poll(p.data(), p.size(), 50) <= 0)
			continue;
		if (listener >= 0 && p[1].revents) {
			int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
			if (s >= 0)
				streams.push_back(s);
		}
		for (size_t i = listener >= 0 ? 2 : 1; i < p.size(); i++) {
			if (!p[i].revents)
				continue;
			char peek;
			if (recv(p[i].fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
				close(p[i].fd);
				streams.erase(std::find(streams.begin(), streams.end(), p[i].fd));
				continue;
			}
			serve_stream(p[i].fd);
		}
		if (!p[0].revents)
			continue;
		unsigned char q[512];
		sockaddr_storage from;
		socklen_t flen = sizeof from;
		int len = int(recvfrom(fd, q, sizeof q, MSG_DONTWAIT, (sockaddr *)&from, &flen));
		if (len <= 0)
			continue;
		count++;
		std::string r = answer(q, len, true);
		if (!r.empty())
			sendto(fd, r.data(), r.size(), 0, (sockaddr *)&from, flen);
	}
}
