// SPDX-License-Identifier: GPL-3.0-or-later
// The in-kernel half of the capture filter.
//
// The capture socket sees every frame that passes LISTEN_IF: on a box
// with one network card that is all of its traffic, the server's own
// datagrams to every station included. A classic BPF program attached to
// the socket lets the kernel drop all of that before it is queued, so
// that only frames which the capture path could accept cost a wake-up
// and a read. The capture path keeps its own filter, unchanged, for
// whatever the program passes; the program only ever drops frames that
// the capture path would drop too, with two exceptions it exists for:
//   - on a loopback interface every datagram passes twice, once as sent
//     and once as received; only the received copy is let through;
//   - a frame that carried a VLAN tag on the wire is not the gateway's
//     traffic (the kernel moves the tag out of the frame before a packet
//     socket sees it, so the frame alone would look untagged).
#pragma once

#include <linux/filter.h>

// Room for the longest program capture_filter writes.
constexpr int CAPTURE_FILTER_MAX = 32;

// Writes the program for an interface that is (or is not) a loopback
// interface into prog and returns its length in instructions.
int capture_filter(bool loopback, sock_filter prog[CAPTURE_FILTER_MAX]);
