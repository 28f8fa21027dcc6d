// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/resolver.h"

#include <ares.h>
#include <cstring>
#include <string>
#include <vector>

#include "base/rtptime.h"

bool resolver_may_wait = true;
bool resolver_offline = false;

// One name and what is known of it.
struct answer {
	std::string host;
	bool done;		// answered, refused or timed out
	bool has_v4, has_v6;
	ip_address v4, v6;	// the first address of each family
};

static ares_channel channel;
static bool channel_ready;
static std::vector<answer> answers;
static int out_count;		// names asked and not done
static long batch_end_ms;	// when the names still out are given up

// The loop's clock, so that tests run the timeout in virtual time.
static long now_ms()
{
	RTPTime t = RTPTime::CurrentTime();
	return long(t.GetSeconds()) * 1000 + t.GetMicroSeconds() / 1000;
}

// The channel, made at the first name. Each server is asked for 2 s,
// twice: c-ares gives up by itself about when our own timeout ends the
// batch.
static bool open_channel()
{
	if (channel_ready)
		return true;
	if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
		return false;
	struct ares_options opts = {};
	opts.timeout = 2000;
	opts.tries = 2;
	if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
		return false;
	channel_ready = true;
	return true;
}

static answer *find_answer(const char *host)
{
	for (answer &a : answers)
		if (a.host == host)
			return &a;
	return nullptr;
}

// c-ares calls it once per name: with the answer, an error, or
// ARES_ECANCELLED from resolver_forget and the timeout. arg is the
// answer's index, which stays valid while the table only grows.
static void on_answer(void *arg, int status, int, struct ares_addrinfo *res)
{
	size_t i = size_t(arg);
	if (i < answers.size() && !answers[i].done) {
		answer &a = answers[i];
		a.done = true;
		out_count--;
		for (ares_addrinfo_node *n = status == ARES_SUCCESS && res ? res->nodes : nullptr; n;
		     n = n->ai_next) {
			ip_address *to = nullptr;
			if (n->ai_family == AF_INET && !a.has_v4) {
				a.has_v4 = true;
				to = &a.v4;
			} else if (n->ai_family == AF_INET6 && !a.has_v6) {
				a.has_v6 = true;
				to = &a.v6;
			}
			if (to) {
				*to = {};
				memcpy(to, n->ai_addr,
				       n->ai_addrlen < sizeof *to ? n->ai_addrlen : sizeof *to);
			}
		}
	}
	if (res)
		ares_freeaddrinfo(res);
}

void resolver_ask(const char *host)
{
	if (find_answer(host))
		return;
	answers.push_back({host, true, false, false, {}, {}});
	if (resolver_offline || !open_channel())
		return;	// done, with no address
	answers.back().done = false;
	out_count++;
	batch_end_ms = now_ms() + RESOLVE_TIMEOUT_MS;
	struct ares_addrinfo_hints hints = {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_DGRAM;
	// A name in the hosts file is answered here, before the call returns.
	ares_getaddrinfo(channel, host, nullptr, &hints, on_answer, (void *)(answers.size() - 1));
}

bool resolver_busy()
{
	return out_count > 0;
}

bool resolver_done(const char *host)
{
	const answer *a = find_answer(host);
	return a && a->done;
}

bool resolver_get(const char *host, int family, ip_address *addr)
{
	if (!find_answer(host) && resolver_may_wait) {
		resolver_ask(host);
		resolver_wait();
	}
	const answer *a = find_answer(host);
	if (!a || !a->done)
		return false;
	if (family == AF_INET && a->has_v4)
		*addr = a->v4;
	else if (family == AF_INET6 && a->has_v6)
		*addr = a->v6;
	else
		return false;
	return true;
}

void resolver_wait()
{
	struct pollfd fds[RESOLVER_POLL_FDS];
	while (resolver_busy()) {
		int n = resolver_poll_fds(fds);
		long left = batch_end_ms - now_ms();
		poll(fds, nfds_t(n), left < 100 ? (left > 0 ? int(left) : 0) : 100);
		resolver_serve(fds, n);
	}
}

void resolver_forget()
{
	if (channel_ready && out_count > 0)
		ares_cancel(channel);	// each name out gets ARES_ECANCELLED now
	out_count = 0;
	answers.clear();
}

int resolver_poll_fds(struct pollfd *fds)
{
	if (!resolver_busy())
		return 0;
	ares_socket_t socks[ARES_GETSOCK_MAXNUM];
	int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
	int n = 0;
	for (int i = 0; i < ARES_GETSOCK_MAXNUM && n < RESOLVER_POLL_FDS; i++) {
		short events = 0;
		if (ARES_GETSOCK_READABLE(bits, i))
			events |= POLLIN;
		if (ARES_GETSOCK_WRITABLE(bits, i))
			events |= POLLOUT;
		if (events)
			fds[n++] = {socks[i], events, 0};
	}
	return n;
}

void resolver_serve(const struct pollfd *fds, int n)
{
	if (!resolver_busy())
		return;
	for (int i = 0; i < n; i++) {
		if (!fds[i].revents)
			continue;
		bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
		bool out = fds[i].revents & POLLOUT;
		ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
				out ? fds[i].fd : ARES_SOCKET_BAD);
	}
	// No socket: c-ares sends again what is due and ends what it gave up.
	ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
	if (resolver_busy() && now_ms() >= batch_end_ms)
		ares_cancel(channel);	// the rest have timed out: done, no address
}

bool resolver_use_servers(const char *servers)
{
	return open_channel() && ares_set_servers_ports_csv(channel, servers) == ARES_SUCCESS;
}
