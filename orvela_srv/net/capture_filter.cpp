// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/capture_filter.h"

#include <linux/if_packet.h>

#include "net/frame_layout.h"

// Where a test jumps when it fails or, for the length tests, succeeds.
// Real offsets in so short a program never come near these values.
enum {
	NEXT = 0,
	DROP = 0xF0,
	ACCEPT = 0xF1
};

// Kept of an accepted frame: all of it.
static const unsigned KEEP_WHOLE_FRAME = 0x40000;

int capture_filter(bool loopback, sock_filter prog[CAPTURE_FILTER_MAX])
{
	int n = 0;
	auto op = [&](unsigned short code, unsigned k) {
		prog[n++] = BPF_STMT(code, k);
	};
	auto test = [&](unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
		prog[n++] = BPF_JUMP(code, k, jt, jf);
	};

	// Packet type: sent or received by this host. On a loopback
	// interface the received copy alone.
	op(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE);
	if (loopback) {
		test(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, NEXT, DROP);
	} else {
		test(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 1, NEXT);
		test(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, NEXT, DROP);
	}
	// No VLAN tag on the wire.
	op(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT);
	test(BPF_JMP | BPF_JEQ | BPF_K, 0, NEXT, DROP);
	// IPv4, UDP, not a fragment that more fragments follow.
	op(BPF_LD | BPF_H | BPF_ABS, ETHER_TYPE);
	test(BPF_JMP | BPF_JEQ | BPF_K, ETHERTYPE_IPV4, NEXT, DROP);
	op(BPF_LD | BPF_B | BPF_ABS, IP_PROTOCOL);
	test(BPF_JMP | BPF_JEQ | BPF_K, PROTOCOL_UDP, NEXT, DROP);
	op(BPF_LD | BPF_H | BPF_ABS, IP_FRAGMENT);
	test(BPF_JMP | BPF_JSET | BPF_K, MORE_FRAGMENTS, DROP, NEXT);
	// Both ports 20000, behind an IPv4 header of 4 x IHL bytes: X holds
	// 4 x IHL, the load adds the Ethernet header.
	op(BPF_LDX | BPF_B | BPF_MSH, IP_VERSION_IHL);
	op(BPF_LD | BPF_H | BPF_IND, ETHER_HEADER_LEN + UDP_SOURCE);
	test(BPF_JMP | BPF_JEQ | BPF_K, GATEWAY_PORT, NEXT, DROP);
	op(BPF_LD | BPF_H | BPF_IND, ETHER_HEADER_LEN + UDP_DEST);
	test(BPF_JMP | BPF_JEQ | BPF_K, GATEWAY_PORT, NEXT, DROP);
	// A payload of 58, 29 or 32 bytes by the IPv4 total length.
	op(BPF_LD | BPF_H | BPF_ABS, IP_TOTAL_LENGTH);
	op(BPF_ALU | BPF_SUB | BPF_X, 0);
	op(BPF_ALU | BPF_SUB | BPF_K, UDP_HEADER_LEN);
	test(BPF_JMP | BPF_JEQ | BPF_K, 58, ACCEPT, NEXT);
	test(BPF_JMP | BPF_JEQ | BPF_K, 29, ACCEPT, NEXT);
	test(BPF_JMP | BPF_JEQ | BPF_K, 32, ACCEPT, DROP);
	int accept = n;
	op(BPF_RET | BPF_K, KEEP_WHOLE_FRAME);
	int drop = n;
	op(BPF_RET | BPF_K, 0);

	// A load beyond the end of a short frame ends the program with 0,
	// which drops the frame, as the capture path would.
	for (int i = 0; i < accept; i++) {
		if (BPF_CLASS(prog[i].code) != BPF_JMP)
			continue;
		unsigned char *jumps[2] = {&prog[i].jt, &prog[i].jf};
		for (unsigned char *j : jumps) {
			if (*j == DROP)
				*j = (unsigned char)(drop - i - 1);
			else if (*j == ACCEPT)
				*j = (unsigned char)(accept - i - 1);
		}
	}
	return n;
}
