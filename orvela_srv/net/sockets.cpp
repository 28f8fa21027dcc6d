// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/ethernet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/config.h"
#include "log/events.h"
#include "log/json.h"
#include "log/trace.h"
#include "net/capture_filter.h"
#include "net/open_hints.h"
#include "wire/packets.h"

int srv_sock = -1;
int srv_family = AF_INET;
bool srv_wildcard = false;
int raw_sock = -1;
sockaddr_in toDst4;

unsigned char readBuffer[READ_BUFFER_SIZE];
sockaddr_ll sll;
datagram datagrams[DATAGRAM_BATCH];

// Set while the capture is lost: its interface was removed, and
// raw_check tries to open it again.
static bool raw_lost = false;
// The error of the last failed capture read, for the line that says the
// capture was lost.
static int raw_error = 0;

// Receive buffer of both sockets. The kernel counts what a queued packet
// really occupies, some 2.3 KiB for a full-size Ethernet frame and
// about 1 KiB even for a keepalive, so its default of about 208 KiB
// holds only a few hundred of them. 8 MiB holds 1000 stations'
// keepalives arriving at once, far more than queues up during one
// iteration of the loop; what the in-kernel filters drop never takes
// room in it. It costs nothing until it is used. Without
// CAP_NET_ADMIN the kernel grants at most net.core.rmem_max; the
// service ships a sysctl setting that raises it.
static const int RECEIVE_BUFFER = 8 << 20;

static void size_receive_buffer(int sock)
{
	int size = RECEIVE_BUFFER;
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
		setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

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
	if (!srv_wildcard || !from || !address_is_set(from))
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
	if (!address_for_socket(to, srv_family, &dst)) {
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
	return sendmsg(srv_sock, &msg, 0) == len;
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
	ip_address local;
	if (!listen_address(&local))
		return 1;
	srv_family = local.sa.sa_family;
	srv_sock = socket(srv_family, SOCK_DGRAM, 0);
	if (srv_sock < 0) {
		traceit("Failed to create server socket,errno=%d\n", errno);
		return 1;
	}
	// IPv4 stations and the gateway come through the IPv6 socket as
	// v4-mapped addresses, whatever net.ipv6.bindv6only says.
	int off = 0;
	if (srv_family == AF_INET6 &&
	    setsockopt(srv_sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
		traceit("setsockopt IPV6_V6ONLY server socket failed,errno=%d\n", errno);
		close(srv_sock);
		srv_sock = -1;
		return 1;
	}
	// On every address of the host, each datagram read tells the address
	// it was sent to, so that the answers leave from it (a host with
	// several addresses). IP_PKTINFO gives an IPv4 datagram's as the
	// kernel would answer from it: a broadcast one's is the address of
	// the interface it came in on. The IPv6 socket takes it too, for its
	// IPv4 datagrams; its own message tells only where they were sent,
	// a broadcast address among them.
	srv_wildcard = listens_everywhere(&local);
	int on = 1;
	if (srv_wildcard &&
	    (setsockopt(srv_sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
	     (srv_family == AF_INET6 &&
	      setsockopt(srv_sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0))) {
		traceit("setsockopt PKTINFO server socket failed,errno=%d\n", errno);
		close(srv_sock);
		srv_sock = -1;
		return 1;
	}
	sock_fprog fprog = {(unsigned short)(sizeof datagram_lengths / sizeof datagram_lengths[0]),
			    (sock_filter *)datagram_lengths};
	if (setsockopt(srv_sock, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
		traceit("setsockopt FILTER server socket failed,errno=%d\n", errno);
		close(srv_sock);
		srv_sock = -1;
		return 1;
	}
	if (bind(srv_sock, &local.sa, address_len(&local)) != 0) {
		int err = errno;
		traceit("Failed to bind server socket on port %s,%d, errno=%d\n",
			LISTEN_IP, LISTEN_PORT, err);
		hint_bind(err, LISTEN_IP, LISTEN_PORT);
		close(srv_sock);
		srv_sock = -1;
		return 1;
	}
	fcntl(srv_sock, F_SETFL, O_NONBLOCK);
	size_receive_buffer(srv_sock);

	set_gateway_address();
	return 0;
}

void set_gateway_address()
{
	memset(&toDst4, 0, sizeof toDst4);
	toDst4.sin_family = AF_INET;
	toDst4.sin_port = htons(GW_PORT);
	toDst4.sin_addr.s_addr = inet_addr(GW_IP);
}

int raw_open(bool quiet)
{
	raw_sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
	if (raw_sock < 0) {
		if (!quiet) {
			int err = errno;
			traceit("Failed to create raw socket, errno=%d\n", err);
			hint_capture_refused(err);
		}
		return 1;
	}
	int on = 1;
	if (setsockopt(raw_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
		if (!quiet)
			traceit("setsockopt REUSE raw socket failed,errno=%d\n", errno);
		return raw_close();
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	memcpy(ifr.ifr_name, LISTEN_IF, IFNAMSIZ);	// at most 16 characters
	if (ioctl(raw_sock, SIOCGIFINDEX, &ifr) != 0) {
		if (!quiet) {
			int err = errno;
			traceit("SIOCGIFINDEX failed on %s, errno=%d\n", LISTEN_IF, err);
			if (err == ENODEV)
				hint_no_interface(LISTEN_IF);
		}
		return raw_close();
	}
	int ifindex = ifr.ifr_ifindex;
	bool loopback = ioctl(raw_sock, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_LOOPBACK);

	// The in-kernel filter goes on before the bind, so that no frame of
	// the interface is queued unfiltered.
	sock_filter prog[CAPTURE_FILTER_MAX];
	sock_fprog fprog = {(unsigned short)capture_filter(loopback, prog), prog};
	if (setsockopt(raw_sock, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
		if (!quiet)
			traceit("setsockopt FILTER raw socket failed,errno=%d\n", errno);
		return raw_close();
	}

	// Binding with every protocol makes the socket see each frame that
	// passes this interface, both those the host receives and those it
	// sends; the capture path tells them apart by packet type.
	sockaddr_ll at = {};
	at.sll_family = AF_PACKET;
	at.sll_protocol = htons(ETH_P_ALL);
	at.sll_ifindex = ifindex;
	if (bind(raw_sock, (sockaddr *)&at, sizeof at) != 0) {
		if (!quiet)
			traceit("Failed to bind raw socket on %s, errno=%d\n", LISTEN_IF, errno);
		return raw_close();
	}

	// Created with a protocol, the socket took IPv4 frames of every
	// interface, unfiltered, until the filter was attached, and
	// filtered frames of every interface until the bind. Those are
	// thrown away; the queue is bounded by the default receive buffer,
	// which is enlarged only after this.
	for (int i = 0; i < 100000; i++)
		if (recv(raw_sock, readBuffer, sizeof readBuffer, MSG_DONTWAIT) < 0)
			break;

	fcntl(raw_sock, F_SETFL, O_NONBLOCK);
	size_receive_buffer(raw_sock);
	return 0;
}

// The claim on the capture interface: a Unix socket bound to an abstract
// name made of the interface's. Such names belong to the network
// namespace, as the interface does, and the kernel frees one when its
// process ends however it ends, so a crash leaves no claim behind. It is
// never read; it is held open for the life of the process.
static int claim_sock = -1;

int capture_claim()
{
	claim_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (claim_sock < 0) {
		traceit("Failed to create claim socket, errno=%d\n", errno);
		return 1;
	}
	// The name starts with a zero byte, and its length ends it.
	static const char prefix[] = "orvela_srv capture ";
	sockaddr_un at = {};
	at.sun_family = AF_UNIX;
	size_t len = sizeof prefix - 1;
	memcpy(at.sun_path + 1, prefix, len);
	size_t iflen = strnlen(LISTEN_IF, sizeof LISTEN_IF);
	memcpy(at.sun_path + 1 + len, LISTEN_IF, iflen);
	socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len + iflen);
	if (bind(claim_sock, (sockaddr *)&at, size) == 0)
		return 0;
	if (errno == EADDRINUSE)
		traceit("Another orvela_srv captures on %s: each server needs its own LISTEN_IF, "
			"the interface its gateway and repeater talk on\n", LISTEN_IF);
	else
		traceit("Failed to bind claim socket on %s, errno=%d\n", LISTEN_IF, errno);
	close(claim_sock);
	claim_sock = -1;
	return 1;
}

int raw_read()
{
	socklen_t fromlen = sizeof sll;
	return int(recvfrom(raw_sock, readBuffer, sizeof readBuffer, 0, (sockaddr *)&sll, &fromlen));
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
	static mmsghdr msgs[DATAGRAM_BATCH];
	static iovec iov[DATAGRAM_BATCH];
	static control_room control[DATAGRAM_BATCH];
	static bool ready = false;
	if (!ready) {
		for (int i = 0; i < DATAGRAM_BATCH; i++) {
			iov[i] = {datagrams[i].data, sizeof datagrams[i].data};
			msgs[i].msg_hdr.msg_name = &datagrams[i].from;
			msgs[i].msg_hdr.msg_namelen = sizeof datagrams[i].from;
			msgs[i].msg_hdr.msg_iov = &iov[i];
			msgs[i].msg_hdr.msg_iovlen = 1;
			msgs[i].msg_hdr.msg_control = control[i].room;
			msgs[i].msg_hdr.msg_controllen = sizeof control[i].room;
		}
		ready = true;
	}
	// MSG_TRUNC: each length is the datagram's own, not what was copied.
	int n = recvmmsg(srv_sock, msgs, DATAGRAM_BATCH, MSG_TRUNC | MSG_DONTWAIT, nullptr);
	// The kernel wrote back the address and control lengths of each
	// datagram it filled; those headers get their room again for the
	// next read.
	for (int i = 0; i < n; i++) {
		datagrams[i].len = int(msgs[i].msg_len);
		local_address(&msgs[i].msg_hdr, &datagrams[i].to);
		msgs[i].msg_hdr.msg_namelen = sizeof datagrams[i].from;
		msgs[i].msg_hdr.msg_controllen = sizeof control[i].room;
	}
	return n > 0 ? n : 0;
}

int raw_close()
{
	if (raw_sock >= 0)
		close(raw_sock);
	raw_sock = -1;
	return 1;
}

static void capture_event(const char *name)
{
	if (!watched())
		return;
	std::string e;
	event_begin(e, name);
	json_text(e, "interface", LISTEN_IF);
	event_send(e);
}

void raw_check(int err)
{
	if (err)
		raw_error = err;
	if (raw_lost) {
		if (raw_open(true) == 0) {
			raw_lost = false;
			traceit("Capture on %s resumed\n", LISTEN_IF);
			capture_event("capture_resumed");
		}
		return;
	}
	// The kernel unbinds a packet socket whose interface is removed: its
	// index turns to -1. The socket reports an error when the interface
	// goes down, which it does first on its way out, but the index may
	// still stand when that error is read; so the index is looked at
	// again at every heartbeat pass. An interface that only went down
	// keeps its index, and the socket takes frames again once it is up.
	// One plugged in again under the same name is another interface, to
	// which only a new socket can be bound.
	sockaddr_ll bound = {};
	socklen_t len = sizeof bound;
	if (raw_sock < 0 || getsockname(raw_sock, (sockaddr *)&bound, &len) != 0 ||
	    bound.sll_family != AF_PACKET || bound.sll_ifindex != -1)
		return;
	traceit("Capture on %s lost, errno=%d\n", LISTEN_IF, raw_error ? raw_error : ENODEV);
	capture_event("capture_lost");
	raw_close();
	raw_lost = true;
	raw_error = 0;
}
