// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the unit tests: a captured log, a virtual clock,
// loopback UDP sockets and a clean server state for every test.
#pragma once

#include <netinet/in.h>
#include <string>
#include <vector>

#include "fresh_state.h"
#include "base/address.h"

// The log goes to a temporary file; lines come back without their stamp.
void log_capture();
std::vector<std::string> log_lines();
void log_clear();

// A non-blocking UDP socket bound to ip:port (port 0: any free port);
// ip is IPv4 or IPv6 text, and so it is for send_to.
int udp_socket(const char *ip, int port = 0);
int socket_port(int fd);
sockaddr_in inet_address(const char *ip, int port);
// A station's address, IPv4 or IPv6 text (as address_parse reads it).
ip_address station_address(const char *ip, int port = 0);
// The active talker's IP string; "" while nobody talks.
std::string talker_text();
// Every datagram waiting on fd, after a short settle time.
std::vector<std::string> drain(int fd, int settle_ms = 20);
void send_to(int fd, const std::string &data, const char *ip, int port);
std::string bytes(std::initializer_list<int> values);

// A keepalive packet from ip:port (IPv4 or IPv6) with call, zero-filled
// to six bytes.
void keepalive_from(const char *ip, const char *call, int port = 50000);

// The reflector call at ip, added to the link table.
void add_link(const char *ip, const char *call);

// Everything process-wide back to its start (reset_server_state), and a server socket on
// 127.0.0.1 at a free port that becomes LISTEN_PORT. OWNER "KVZ001",
// LOCAL_USER "LOCAL ", an empty block list, MAX_USERS 20.
void fresh_server();
void close_server();
