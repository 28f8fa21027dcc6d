// SPDX-License-Identifier: GPL-3.0-or-later
#include "test_support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "log/ratelimit.h"
#include "log/trace.h"
#include "shell/loop.h"
#include "net/server_socket.h"
#include "net/capture_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "wire/packets.h"

// Points the server's log at a temporary file and lets tests exchange datagrams with the server
// code over sockets. The helpers work on process-wide state: the log stream, the link tree and the
// server's two socket descriptors. A test starts with fresh_server, which replaces the log, resets
// that state and opens a loopback socket whose port the other helpers can then send to.
void log_capture()
{
	if (logfp)
		fclose(logfp);
	log_attach(tmpfile());
}

std::vector<std::string> log_lines()
{
	std::vector<std::string> lines;
	fflush(logfp);
	rewind(logfp);
	char buf[1024];
	while (fgets(buf, sizeof buf, logfp)) {
		std::string line(buf);
		// The stamp ends at the first colon after " at H:MM:SS".
		size_t at = line.find(" at ");
		// For "010226 at 9:05:03:x" the three searches stop at 11, 14 and 17, so the text from 18
		// on is kept, later colons included. A line with fewer colons is returned whole.
		size_t colon = at == std::string::npos ? at : line.find(':', at);
		colon = colon == std::string::npos ? colon : line.find(':', colon + 1);
		colon = colon == std::string::npos ? colon : line.find(':', colon + 1);
		lines.push_back(colon == std::string::npos ? line : line.substr(colon + 1));
	}
	// Reading consumes nothing: the next event goes after these lines, and another call returns
	// them all again.
	fseek(logfp, 0, SEEK_END);
	return lines;
}

void log_clear()
{
	log_capture();
}

sockaddr_in inet_address(const char *ip, int port)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	inet_pton(AF_INET, ip, &sin.sin_addr);
	return sin;
}

ip_address station_address(const char *ip, int port)
{
	ip_address a;
	address_parse(ip, &a);
	address_set_port(&a, port);
	return a;
}

std::string talker_text()
{
	char ip[IP_TEXT_SIZE];
	address_text(&the_talker.SAVED_ADDR, ip);
	return ip;
}

int udp_socket(const char *ip, int port)
{
	ip_address a = station_address(ip, port);
	int fd = socket(a.sa.sa_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	if (bind(fd, &a.sa, address_len(&a)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Asks the kernel, since a socket bound to port 0 learns its port only at bind.
int socket_port(int fd)
{
	ip_address a = {};
	socklen_t len = sizeof a;
	getsockname(fd, &a.sa, &len);
	return address_port(&a);
}

std::vector<std::string> drain(int fd, int settle_ms)
{
	std::vector<std::string> got;
	char buf[9000];
	struct pollfd p = {fd, POLLIN, 0};
	// The wait starts anew after each datagram, so draining ends after settle_ms of silence. An
	// empty datagram counts as an empty string.
	while (poll(&p, 1, settle_ms) > 0) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n < 0)
			break;
		got.emplace_back(buf, n);
	}
	return got;
}

void send_to(int fd, const std::string &data, const char *ip, int port)
{
	ip_address a = station_address(ip, port);
	sendto(fd, data.data(), data.size(), 0, &a.sa, address_len(&a));
}

std::string bytes(std::initializer_list<int> values)
{
	std::string s;
	for (int v : values)
		s.push_back(char(v));
	return s;
}

void keepalive_from(const char *ip, const char *call, int port)
{
	ip_address from = station_address(ip, port);
	unsigned char pkt[7] = {};
	// At most six bytes are copied, so the seventh stays zero.
	memcpy(pkt, call, strnlen(call, 6));
	ip_address to = {};	// the kernel chooses the source of the answers
	process_keepalive(pkt, &from, &to);
}

void add_link(const char *ip, const char *call)
{
	a_link *link = (a_link *)calloc(1, sizeof *link);
	strcpy(link->ip, ip);
	strcpy(link->call, call);
	// The tree keeps this pointer, hence the heap allocation, and the fields are filled before the
	// comparison reads them.
	tsearch(link, &links, compare_link_ip);
}

void close_server()
{
	if (the_server_socket.srv_sock >= 0)
		close(the_server_socket.srv_sock);
	if (the_capture_socket.raw_sock >= 0)
		close(the_capture_socket.raw_sock);
	// With -1 in both, a repeated call cannot close a descriptor number since reused.
	the_server_socket.srv_sock = the_capture_socket.raw_sock = -1;
}

void fresh_server()
{
	log_capture();
	reset_server_state();

	// Six characters and the terminating zero.
	memcpy(OWNER, "KVZ001", 7);
	memcpy(LOCAL_USER, "LOCAL ", 7);
	close_server();
	the_server_socket.srv_sock = udp_socket("127.0.0.1", 0);
	the_server_socket.srv_family = AF_INET;
	the_server_socket.srv_wildcard = false;
	LISTEN_PORT = socket_port(the_server_socket.srv_sock);
	memcpy(LISTEN_IP, "127.0.0.1", 10);
}
