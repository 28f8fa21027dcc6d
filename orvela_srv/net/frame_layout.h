// SPDX-License-Identifier: GPL-3.0-or-later
// Where the fields of a captured frame lie: an Ethernet header, then
// IPv4, then UDP. The in-kernel capture filter and the capture path read
// the same fields at the same offsets, so they are defined here once.
#pragma once

// Offsets from the first byte of the frame.
enum {
	ETHER_TYPE = 12,
	IP_VERSION_IHL = 14,  // the header length (IHL) in its low four bits
	IP_TOTAL_LENGTH = 16,
	IP_FRAGMENT = 20,
	IP_PROTOCOL = 23,
};

// The IPv4 header starts here and is 4 x IHL bytes long; the UDP
// header follows it.
constexpr int ETHER_HEADER_LEN = 14;
constexpr int UDP_HEADER_LEN = 8;
// Offsets in the UDP header.
enum {
	UDP_SOURCE = 0,
	UDP_DEST = 2,
};

constexpr int ETHERTYPE_IPV4 = 0x0800;
constexpr int PROTOCOL_UDP = 17;
constexpr int MORE_FRAGMENTS = 0x2000;	// in the flags and fragment offset field
constexpr int GATEWAY_PORT = 20000;	// the gateway and its repeater, both ends
