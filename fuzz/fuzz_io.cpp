// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_checks.h"
#include "net/server_socket.h"

// The C library's own function of the same name, for every call that
// is not the harness's business.
template <typename F> static F real(const char *name)
{
	F f = (F)dlsym(RTLD_NEXT, name);
	if (!f)
		abort();
	return f;
}

// --- The configuration file ---

static const void *config_data = "";
static size_t config_size = 0;

void fuzz_config_input(const void *data, size_t size)
{
	config_data = data;
	config_size = size;
}

extern "C" FILE *fopen(const char *name, const char *mode)
{
	static auto real_fopen = real<FILE *(*)(const char *, const char *)>("fopen");
	if (strcmp(name, FUZZ_CONFIG_NAME) != 0)
		return real_fopen(name, mode);
	// Read-only, so fmemopen never writes to the fuzzer's input.
	return fmemopen((void *)config_data, config_size, "r");
}

// The configuration reader resolves host names. Under the fuzzer every
// name is random, and a lookup must never reach a name server: only
// numeric addresses are resolved, which also keeps each run fast.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
			   addrinfo **res)
{
	static auto real_getaddrinfo =
		real<int (*)(const char *, const char *, const addrinfo *, addrinfo **)>(
			"getaddrinfo");
	addrinfo numeric = {};
	if (hints)
		numeric = *hints;
	numeric.ai_flags |= AI_NUMERICHOST;
	return real_getaddrinfo(node, service, &numeric, res);
}

// The interfaces of the targets' own network namespace never change, so
// each index is asked of the kernel once: the text of every link-local
// address the server or a check writes asks for its interface's name,
// a socket and an ioctl each time.
extern "C" char *if_indextoname(unsigned int index, char *name)
{
	static auto real_if_indextoname =
		real<char *(*)(unsigned int, char *)>("if_indextoname");
	struct known_interface {
		unsigned int index;
		bool found;
		char name[IF_NAMESIZE];
	};
	static known_interface known[8];
	static int known_count = 0;
	for (int i = 0; i < known_count; i++) {
		if (known[i].index != index)
			continue;
		if (!known[i].found) {
			errno = ENXIO;
			return nullptr;
		}
		memcpy(name, known[i].name, IF_NAMESIZE);
		return name;
	}
	char *found = real_if_indextoname(index, name);
	if (known_count < 8) {
		known_interface *k = &known[known_count++];
		k->index = index;
		k->found = found != nullptr;
		if (found)
			memcpy(k->name, name, IF_NAMESIZE);
	}
	return found;
}

// --- The server socket ---

int fuzz_server_fd()
{
	static int fd = -1;
	if (fd < 0)
		fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		abort();
	return fd;
}

int fuzz_log_fd()
{
	static int fd = -1;
	if (fd < 0)
		fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		abort();
	return fd;
}

// Every line the log writes to its descriptor is taken here and kept
// nowhere, without a system call; it was formatted in full.
extern "C" ssize_t write(int fd, const void *buf, size_t len)
{
	static auto real_write = real<ssize_t (*)(int, const void *, size_t)>("write");
	if (fd >= 0 && fd == fuzz_log_fd())
		return ssize_t(len);
	return real_write(fd, buf, len);
}

static bool is_server(int fd)
{
	return fd >= 0 && fd == fuzz_server_fd();
}

// Datagrams waiting to be read: a ring of more than two of the loop's
// batches, so that an input can fill a batch and go on into the next.
// A full ring drops, as a full socket buffer would. A datagram longer
// than DATAGRAM_MAX keeps its length but only its first DATAGRAM_MAX
// bytes, the rest read as zeros: the server reads the first few dozen.
constexpr int QUEUE_SLOTS = 160;
constexpr size_t DATAGRAM_MAX = 9000;
constexpr size_t UDP_MAX = 65507;
struct queued {
	ip_address from;	// as the server socket's family gives it
	size_t len;
	unsigned char data[DATAGRAM_MAX];
};
static queued queue[QUEUE_SLOTS];
static int queue_head = 0, queue_count = 0;

void fuzz_queue_datagram(const ip_address *from, const void *data, size_t len)
{
	if (queue_count == QUEUE_SLOTS || len > UDP_MAX)
		return;
	queued *q = &queue[(queue_head + queue_count++) % QUEUE_SLOTS];
	address_for_socket(from, the_server_socket.srv_family, &q->from);
	q->len = len;
	memcpy(q->data, data, len < DATAGRAM_MAX ? len : DATAGRAM_MAX);
}

int fuzz_queued()
{
	return queue_count;
}

void fuzz_clear_queue()
{
	queue_head = queue_count = 0;
}

// Kept unmapped, as the server keeps its stations.
static ip_address seen[FUZZ_SEEN_MAX];
static int seen_count = 0;

bool fuzz_source_seen(const ip_address *addr)
{
	for (int i = 0; i < seen_count; i++)
		if (same_host(&seen[i], addr))
			return true;
	return false;
}

void fuzz_note_source(const ip_address *addr)
{
	ip_address host = *addr;
	address_unmap(&host);
	if (fuzz_source_seen(&host))
		return;
	if (seen_count == FUZZ_SEEN_MAX)
		fuzz_violated("more than %d sources: the harness keeps no more", FUZZ_SEEN_MAX);
	seen[seen_count++] = host;
}

void fuzz_forget_sources()
{
	seen_count = 0;
}

// The server socket is readable when a datagram waits; every other
// descriptor in the same call (the capture socket, which the targets
// leave closed) never is. Nothing sleeps: time is virtual.
static int fake_poll(pollfd *fds, nfds_t nfds)
{
	int ready = 0;
	for (nfds_t i = 0; i < nfds; i++) {
		fds[i].revents = 0;
		if (is_server(fds[i].fd) && queue_count > 0 && (fds[i].events & POLLIN))
			fds[i].revents = POLLIN;
		if (fds[i].revents)
			ready++;
	}
	return ready;
}

static bool polls_server(const pollfd *fds, nfds_t nfds)
{
	for (nfds_t i = 0; i < nfds; i++)
		if (is_server(fds[i].fd))
			return true;
	return false;
}

extern "C" int poll(pollfd *fds, nfds_t nfds, int timeout)
{
	static auto real_poll = real<int (*)(pollfd *, nfds_t, int)>("poll");
	if (!polls_server(fds, nfds))
		return real_poll(fds, nfds, timeout);
	return fake_poll(fds, nfds);
}

extern "C" int ppoll(pollfd *fds, nfds_t nfds, const timespec *timeout, const sigset_t *mask)
{
	static auto real_ppoll =
		real<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)>("ppoll");
	if (!polls_server(fds, nfds))
		return real_ppoll(fds, nfds, timeout, mask);
	return fake_poll(fds, nfds);
}

// Like the kernel's UDP: a datagram longer than the buffers is cut to
// them, and the sender's address to the room given; with MSG_TRUNC the
// result is the datagram's whole length.
static ssize_t give_datagram(msghdr *msg, int flags)
{
	if (queue_count == 0) {
		errno = EAGAIN;
		return -1;
	}
	queued *q = &queue[queue_head];
	queue_head = (queue_head + 1) % QUEUE_SLOTS;
	queue_count--;
	size_t n = 0;
	for (size_t i = 0; i < msg->msg_iovlen && n < q->len; i++) {
		const iovec *v = &msg->msg_iov[i];
		size_t part = q->len - n < v->iov_len ? q->len - n : v->iov_len;
		size_t stored = n >= DATAGRAM_MAX ? 0 : DATAGRAM_MAX - n < part ? DATAGRAM_MAX - n : part;
		memcpy(v->iov_base, q->data + n, stored);
		memset((unsigned char *)v->iov_base + stored, 0, part - stored);
		n += part;
	}
	if (msg->msg_name) {
		socklen_t size = address_len(&q->from);
		socklen_t room = msg->msg_namelen < size ? msg->msg_namelen : size;
		memcpy(msg->msg_name, &q->from, room);
		msg->msg_namelen = size;
	}
	msg->msg_controllen = 0;
	msg->msg_flags = n < q->len ? MSG_TRUNC : 0;
	fuzz_note_source(&q->from);
	return ssize_t((flags & MSG_TRUNC) ? q->len : n);
}

extern "C" ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *from,
			    socklen_t *fromlen)
{
	static auto real_recvfrom =
		real<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
	if (!is_server(fd))
		return real_recvfrom(fd, buf, len, flags, from, fromlen);
	iovec v = {buf, len};
	msghdr msg = {};
	msg.msg_name = fromlen ? from : nullptr;
	msg.msg_namelen = fromlen ? *fromlen : 0;
	msg.msg_iov = &v;
	msg.msg_iovlen = 1;
	ssize_t n = give_datagram(&msg, flags);
	if (n >= 0 && fromlen)
		*fromlen = msg.msg_namelen;
	return n;
}

extern "C" ssize_t recvmsg(int fd, msghdr *msg, int flags)
{
	static auto real_recvmsg = real<ssize_t (*)(int, msghdr *, int)>("recvmsg");
	if (!is_server(fd))
		return real_recvmsg(fd, msg, flags);
	return give_datagram(msg, flags);
}

extern "C" int recvmmsg(int fd, mmsghdr *vec, unsigned int vlen, int flags, timespec *timeout)
{
	static auto real_recvmmsg =
		real<int (*)(int, mmsghdr *, unsigned int, int, timespec *)>("recvmmsg");
	if (!is_server(fd))
		return real_recvmmsg(fd, vec, vlen, flags, timeout);
	unsigned int got = 0;
	while (got < vlen && queue_count > 0) {
		vec[got].msg_len = unsigned(give_datagram(&vec[got].msg_hdr, flags));
		got++;
	}
	if (got == 0) {
		errno = EAGAIN;
		return -1;
	}
	return int(got);
}

// Every datagram the server sends is copied here with memcpy, so that
// AddressSanitizer stops a send that reads past the end of the server's
// buffer, as the kernel would not.
static unsigned char sent[65536];
uint64_t fuzz_sent = 0;

static ssize_t take_datagram(const msghdr *msg)
{
	size_t len = 0;
	for (size_t i = 0; i < msg->msg_iovlen; i++) {
		const iovec *v = &msg->msg_iov[i];
		if (v->iov_len > sizeof sent - len)
			fuzz_violated("a datagram of more than %zu bytes", sizeof sent);
		memcpy(sent + len, v->iov_base, v->iov_len);
		len += v->iov_len;
	}
	// The socket takes only destinations of its own family: through an
	// IPv6 socket an IPv4 station must go v4-mapped.
	ip_address to = {};
	socklen_t want = the_server_socket.srv_family == AF_INET6 ? sizeof to.v6 : sizeof to.v4;
	if (!msg->msg_name || msg->msg_namelen != want)
		fuzz_violated("a datagram sent with a destination of %u bytes through a socket of "
			      "family %d", msg->msg_name ? unsigned(msg->msg_namelen) : 0u, the_server_socket.srv_family);
	memcpy(&to, msg->msg_name, want);
	if (to.sa.sa_family != the_server_socket.srv_family)
		fuzz_violated("a destination of family %d through a socket of family %d",
			      to.sa.sa_family, the_server_socket.srv_family);
	address_unmap(&to);
	fuzz_check_send(sent, len, &to);
	fuzz_sent++;
	return ssize_t(len);
}

extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to,
			  socklen_t tolen)
{
	static auto real_sendto =
		real<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>(
			"sendto");
	if (!is_server(fd))
		return real_sendto(fd, buf, len, flags, to, tolen);
	iovec v = {(void *)buf, len};
	msghdr msg = {};
	msg.msg_name = (void *)to;
	msg.msg_namelen = tolen;
	msg.msg_iov = &v;
	msg.msg_iovlen = 1;
	return take_datagram(&msg);
}

extern "C" ssize_t sendmsg(int fd, const msghdr *msg, int flags)
{
	static auto real_sendmsg = real<ssize_t (*)(int, const msghdr *, int)>("sendmsg");
	if (!is_server(fd))
		return real_sendmsg(fd, msg, flags);
	return take_datagram(msg);
}

extern "C" int sendmmsg(int fd, mmsghdr *vec, unsigned int vlen, int flags)
{
	static auto real_sendmmsg = real<int (*)(int, mmsghdr *, unsigned int, int)>("sendmmsg");
	if (!is_server(fd))
		return real_sendmmsg(fd, vec, vlen, flags);
	for (unsigned int i = 0; i < vlen; i++)
		vec[i].msg_len = unsigned(take_datagram(&vec[i].msg_hdr));
	return int(vlen);
}
