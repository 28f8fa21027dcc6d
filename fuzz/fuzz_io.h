// SPDX-License-Identifier: GPL-3.0-or-later
// The fuzz targets' stand-in for the kernel: the server code runs as it
// ships, but the system calls it makes on its server socket and its
// configuration file never leave the process.
//
// - fopen of FUZZ_CONFIG_NAME reads the bytes given to fuzz_config_input
//   through fmemopen; every other name is opened as usual.
// - if_indextoname asks the kernel once for each interface index.
// - getaddrinfo resolves numeric addresses only, so no random name from
//   a configuration input ever reaches a name server.
// - sendto, sendmsg and sendmmsg on the server socket copy each datagram
//   into the harness with memcpy, so AddressSanitizer checks every byte
//   the server hands over, and then pass it to fuzz_check_send.
// - poll and ppoll on the server socket see, and recvfrom, recvmsg and
//   recvmmsg take, the datagrams of an in-memory queue that
//   fuzz_queue_datagram fills, each cut to the buffers given and, with
//   MSG_TRUNC, reported at its whole length; nothing sleeps, since the
//   targets run in virtual time. A source is handed over as the socket
//   family gives it: an IPv4 one v4-mapped when srv_family is AF_INET6.
// - a datagram sent must carry a destination of srv_family's kind (an
//   IPv4 one v4-mapped through an IPv6 socket); it is checked unmapped.
// - write on the log's descriptor (fuzz_log_fd) keeps nothing and costs
//   no system call.
// Calls on any other descriptor go to the C library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "base/address.h"

constexpr const char *FUZZ_CONFIG_NAME = "fuzz-config-input";

// What fopen(FUZZ_CONFIG_NAME) reads next; the bytes must outlive the read.
void fuzz_config_input(const void *data, size_t size);

// A descriptor that stands for the server socket; srv_sock is set to it.
// It is /dev/null opened once, so no other file ever gets its number.
int fuzz_server_fd();

// A descriptor for the log: /dev/null opened once, never written to.
int fuzz_log_fd();

// Datagrams the server has sent through the stand-ins.
extern uint64_t fuzz_sent;

// Queues one datagram of len bytes (at most 65507) from a source for the
// server socket to read; how many wait.
void fuzz_queue_datagram(const ip_address *from, const void *data, size_t len);
int fuzz_queued();
// Drops what the server left unread.
void fuzz_clear_queue();

// The sources the server has read a datagram from since the last
// fuzz_forget_sources. The targets use at most 18 different hosts (six
// each of IPv4, IPv6 and link-local); one more than FUZZ_SEEN_MAX is a
// fault of the harness and aborts, rather than leave a source unnoted.
constexpr int FUZZ_SEEN_MAX = 32;
bool fuzz_source_seen(const ip_address *addr);
void fuzz_note_source(const ip_address *addr);
void fuzz_forget_sources();
