// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/server_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "net/open_hints.h"
#include "net/socket_options.h"
#include "wire/packets.h"

server_socket the_server_socket;

// The in-kernel filter of the server socket: only datagrams of the
// three lengths the loop takes are queued (the length the program sees
// counts the 8-byte UDP header too). Everything else a flood sends is
// dropped by the kernel as it arrives, before it takes room in the
// receive buffer or costs the loop a read, so a link full of other
// datagrams can no longer crowd out a station's packets. The loop
// still checks every datagram it reads; the filter drops only what the
// loop would drop. What it costs: the socket's drops column now counts
// the datagrams the filter dropped too.
static const sock_filter datagram_lengths[] = {
	BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8 + KEEPALIVE_LEN, 3, 0),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8 + DSVT_HEADER_LEN, 2, 0),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8 + DSVT_VOICE_LEN, 1, 0),
	BPF_STMT(BPF_RET | BPF_K, 0),
	BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
};

// One control message of size bytes at room; returns the room it takes.
static int put_control(void *room, int level, int type, const void *data, size_t size)
{
	cmsghdr *c = (cmsghdr *)room;
	c->cmsg_level = level;
	c->cmsg_type = type;
	c->cmsg_len = CMSG_LEN(size);
	memcpy(CMSG_DATA(c), data, size);
	return CMSG_SPACE(size);
}

int source_control(const ip_address *from, void *room)
{
	if (!the_server_socket.srv_wildcard || !from || !address_is_set(from))
		return 0;
	if (from->sa.sa_family == AF_INET) {
		// Through an IPv6 socket too: the kernel sends an IPv4
		// destination on the IPv4 path, which takes this message.
		in_pktinfo info = {};
		info.ipi_spec_dst = from->v4.sin_addr;
		return put_control(room, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
	}
	in6_pktinfo info = {};
	info.ipi6_addr = from->v6.sin6_addr;
	info.ipi6_ifindex = from->v6.sin6_scope_id;
	return put_control(room, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
}

bool srv_send(const void *data, int len, const ip_address *to, const ip_address *from)
{
	// An IPv6 address cannot be reached through an IPv4 socket; the
	// kernel would refuse it.
	ip_address dst;
	if (!address_for_socket(to, the_server_socket.srv_family, &dst)) {
		errno = EAFNOSUPPORT;
		return false;
	}
	control_room control;
	iovec iov = {(void *)data, (size_t)len};
	msghdr msg = {};
	msg.msg_name = &dst;
	msg.msg_namelen = address_len(&dst);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_controllen = source_control(from, control.room);
	msg.msg_control = msg.msg_controllen ? control.room : nullptr;
	return sendmsg(the_server_socket.srv_sock, &msg, 0) == len;
}

// The address of the server socket: an IPv4 LISTEN_IP as inet_addr
// reads it (inet_aton takes the same texts, and tells 255.255.255.255
// from a text it cannot read), or "::". The configuration reader refuses
// everything else; this is the last guard for a caller that set
// LISTEN_IP itself, so the server never binds to what it misread.
static bool listen_address(ip_address *a)
{
	memset(a, 0, sizeof *a);
	if (inet_aton(LISTEN_IP, &a->v4.sin_addr)) {
		a->v4.sin_family = AF_INET;
	} else if (strcmp(LISTEN_IP, LISTEN_IP_DUAL) == 0) {
		a->v6.sin6_family = AF_INET6;
		a->v6.sin6_addr = in6addr_any;
	} else {
		traceit("LISTEN_IP value %s invalid\n", LISTEN_IP);
		return false;
	}
	address_set_port(a, LISTEN_PORT);
	return true;
}

static bool listens_everywhere(const ip_address *a)
{
	if (a->sa.sa_family == AF_INET)
		return a->v4.sin_addr.s_addr == htonl(INADDR_ANY);
	return IN6_IS_ADDR_UNSPECIFIED(&a->v6.sin6_addr);
}

int srv_open()
{
	server_socket &s = the_server_socket;
	ip_address local;
	if (!listen_address(&local))
		return 1;
	s.srv_family = local.sa.sa_family;
	s.srv_sock = socket(s.srv_family, SOCK_DGRAM, 0);
	if (s.srv_sock < 0) {
		traceit("Failed to create server socket,errno=%d\n", errno);
		return 1;
	}
	// IPv4 stations and the gateway come through the IPv6 socket as
	// v4-mapped addresses, whatever net.ipv6.bindv6only says.
	int off = 0;
	if (s.srv_family == AF_INET6 &&
	    setsockopt(s.srv_sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
		return setsockopt_failed(&s.srv_sock, "IPV6_V6ONLY", "server socket");
	// On every address of the host, each datagram read tells the address
	// it was sent to, so that the answers leave from it (a host with
	// several addresses). IP_PKTINFO gives an IPv4 datagram's as the
	// kernel would answer from it: a broadcast one's is the address of
	// the interface it came in on. The IPv6 socket takes it too, for its
	// IPv4 datagrams; its own message tells only where they were sent,
	// a broadcast address among them.
	s.srv_wildcard = listens_everywhere(&local);
	int on = 1;
	if (s.srv_wildcard &&
	    (setsockopt(s.srv_sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
	     (s.srv_family == AF_INET6 &&
	      setsockopt(s.srv_sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)))
		return setsockopt_failed(&s.srv_sock, "PKTINFO", "server socket");
	sock_fprog fprog = {(unsigned short)(sizeof datagram_lengths / sizeof datagram_lengths[0]),
			    (sock_filter *)datagram_lengths};
	if (setsockopt(s.srv_sock, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
		return setsockopt_failed(&s.srv_sock, "FILTER", "server socket");
	if (bind(s.srv_sock, &local.sa, address_len(&local)) != 0) {
		int err = errno;
		traceit("Failed to bind server socket on port %s,%d, errno=%d\n", LISTEN_IP,
			LISTEN_PORT, err);
		hint_bind(err, LISTEN_IP, LISTEN_PORT);
		close(s.srv_sock);
		s.srv_sock = -1;
		return 1;
	}
	fcntl(s.srv_sock, F_SETFL, O_NONBLOCK);
	size_receive_buffer(s.srv_sock);

	set_gateway_address();
	return 0;
}

void set_gateway_address()
{
	server_socket &s = the_server_socket;
	memset(&s.toDst4, 0, sizeof s.toDst4);
	s.toDst4.sin_family = AF_INET;
	s.toDst4.sin_port = htons(GW_PORT);
	s.toDst4.sin_addr.s_addr = inet_addr(GW_IP);
}

// The local address to answer a datagram from, from its control messages:
// for IPv4 the one IP_PKTINFO names, through either socket. A v4-mapped
// IPV6_PKTINFO is only where the datagram was sent, which for a
// broadcast or multicast one is no address to send from, and an IPv6
// multicast one is none either: the kernel chooses then.
static void local_address(msghdr *h, ip_address *to)
{
	memset(to, 0, sizeof *to);
	for (cmsghdr *c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c)) {
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
			in_pktinfo info;
			memcpy(&info, CMSG_DATA(c), sizeof info);
			to->v4.sin_family = AF_INET;
			to->v4.sin_addr = info.ipi_spec_dst;
		} else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
			in6_pktinfo info;
			memcpy(&info, CMSG_DATA(c), sizeof info);
			if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr) ||
			    IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr))
				continue;
			to->v6.sin6_family = AF_INET6;
			to->v6.sin6_addr = info.ipi6_addr;
			// Only a link-local address needs its interface; any other
			// leaves by the route, as the kernel would choose.
			if (is_link_local(to))
				to->v6.sin6_scope_id = info.ipi6_ifindex;
		}
	}
}

int srv_read()
{
	server_socket &s = the_server_socket;
	static mmsghdr msgs[DATAGRAM_BATCH];
	static iovec iov[DATAGRAM_BATCH];
	static control_room control[DATAGRAM_BATCH];
	static bool ready = false;
	if (!ready) {
		for (int i = 0; i < DATAGRAM_BATCH; i++) {
			iov[i] = {s.datagrams[i].data, sizeof s.datagrams[i].data};
			msgs[i].msg_hdr.msg_name = &s.datagrams[i].from;
			msgs[i].msg_hdr.msg_namelen = sizeof s.datagrams[i].from;
			msgs[i].msg_hdr.msg_iov = &iov[i];
			msgs[i].msg_hdr.msg_iovlen = 1;
			msgs[i].msg_hdr.msg_control = control[i].room;
			msgs[i].msg_hdr.msg_controllen = sizeof control[i].room;
		}
		ready = true;
	}
	// MSG_TRUNC: each length is the datagram's own, not what was copied.
	int n = recvmmsg(s.srv_sock, msgs, DATAGRAM_BATCH, MSG_TRUNC | MSG_DONTWAIT, nullptr);
	// The kernel wrote back the address and control lengths of each
	// datagram it filled; those headers get their room again for the
	// next read.
	for (int i = 0; i < n; i++) {
		s.datagrams[i].len = int(msgs[i].msg_len);
		local_address(&msgs[i].msg_hdr, &s.datagrams[i].to);
		msgs[i].msg_hdr.msg_namelen = sizeof s.datagrams[i].from;
		msgs[i].msg_hdr.msg_controllen = sizeof control[i].room;
	}
	return n > 0 ? n : 0;
}
