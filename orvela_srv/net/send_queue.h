// SPDX-License-Identifier: GPL-3.0-or-later
// Datagrams from the server socket to many stations, handed to the
// kernel in batches: one system call per batch instead of one per
// station. The walks of the fan-out and of the heartbeat pass queue
// their datagrams and flush at the end; every datagram keeps its own
// bytes, and they leave in the order they were queued.
#pragma once

#include "base/address.h"

constexpr int SEND_QUEUE_SIZE = 64;	// datagrams per system call
constexpr int SEND_QUEUE_MAX_LEN = 56;	// the longest packet a walk sends

// Copies the datagram, its destination, as srv_sock takes it (an IPv4
// station v4-mapped through an IPv6 socket), and its source, the local
// address from (the kernel chooses when it is none); flushes first when
// the queue is full. A datagram longer than SEND_QUEUE_MAX_LEN is a
// programming error and aborts.
void queue_datagram(const void *data, int len, const ip_address *to, const ip_address *from);

// Sends everything queued through srv_sock. A datagram the kernel
// refuses is passed over, as a failed single send would be.
void flush_datagrams();
