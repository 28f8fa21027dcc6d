// SPDX-License-Identifier: GPL-3.0-or-later
#include "config/resolver.h"

#include <ares.h>
#include <cstring>
#include <netdb.h>
#include <string>
#include <vector>

#include "base/rtptime.h"

resolver_modes the_resolver;

// One name and what is known of it.
struct answer {
	std::string host;
	bool done;	   // answered, refused or timed out
	int families_out;  // of its two questions, A and AAAA, those still out
	bool has_v4, has_v6;
	ip_address v4, v6;  // the first address of each family
};

static ares_channel channel;
static bool channel_ready;
static std::vector<answer> answers;
static int out_count;	   // names asked and not done
static long batch_end_ms;  // when the names still out are given up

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

// The server uses the first address of each family of an answer, and
// reads no more than this many of its records: a host with a few
// addresses is read whole, and an answer of thousands (a zone gone
// wrong, or a name server that means harm) costs what one of a few
// does, in one turn of the loop. A family whose first address comes
// later in such an answer counts as not there.
static const int ANSWER_RECORDS = 8;

// Past a name in a message, compressed or not; null when it runs out.
static const unsigned char *skip_name(const unsigned char *p, const unsigned char *end)
{
	while (p < end) {
		if (*p == 0)
			return p + 1;
		if ((*p & 0xc0) == 0xc0)
			return p + 2 <= end ? p + 2 : nullptr;
		p += 1 + *p;
	}
	return nullptr;
}

// The first address of family in the first ANSWER_RECORDS records of
// the answer section of message m into *to; false when there is none.
static bool first_address(const unsigned char *m, int len, int family, ip_address *to)
{
	if (len < 12)
		return false;
	const unsigned char *p = m + 12, *end = m + len;
	int questions = m[4] << 8 | m[5], records = m[6] << 8 | m[7];
	for (int i = 0; i < questions && p; i++) {
		p = skip_name(p, end);
		p = p && p + 4 <= end ? p + 4 : nullptr;
	}
	int type = family == AF_INET ? 1 : 28;
	size_t size = family == AF_INET ? 4 : 16;
	for (int i = 0; i < records && i < ANSWER_RECORDS && p; i++) {
		p = skip_name(p, end);
		if (!p || p + 10 > end)
			return false;
		size_t rdlen = size_t(p[8] << 8 | p[9]);
		const unsigned char *data = p + 10;
		if (data + rdlen > end)
			return false;
		// Type, class IN, and an address's length.
		if ((p[0] << 8 | p[1]) == type && p[2] == 0 && p[3] == 1 && rdlen == size) {
			*to = {};
			if (family == AF_INET) {
				to->v4.sin_family = AF_INET;
				memcpy(&to->v4.sin_addr, data, size);
			} else {
				to->v6.sin6_family = AF_INET6;
				memcpy(&to->v6.sin6_addr, data, size);
			}
			return true;
		}
		p = data + rdlen;
	}
	return false;
}

static void family_done(answer &a)
{
	if (--a.families_out == 0) {
		a.done = true;
		out_count--;
	}
}

// c-ares calls it once per question: with the answer, an error, or
// ARES_ECANCELLED from resolver_forget and the timeout. arg is the
// answer's index, which stays valid while the table only grows, times
// two, plus one for the AAAA question.
static void on_answer(void *arg, int status, int, unsigned char *m, int len)
{
	size_t i = size_t(arg) / 2;
	bool v6 = size_t(arg) % 2;
	if (i >= answers.size() || answers[i].done)
		return;
	answer &a = answers[i];
	if (status == ARES_SUCCESS) {
		if (v6)
			a.has_v6 = first_address(m, len, AF_INET6, &a.v6);
		else
			a.has_v4 = first_address(m, len, AF_INET, &a.v4);
	}
	family_done(a);
}

// A name in the hosts file, answered from it at once.
static bool from_hosts_file(answer &a)
{
	for (int family : {AF_INET, AF_INET6}) {
		struct hostent *h = nullptr;
		if (ares_gethostbyname_file(channel, a.host.c_str(), family, &h) != ARES_SUCCESS)
			continue;
		if (h->h_addr_list[0]) {
			ip_address *to = family == AF_INET ? &a.v4 : &a.v6;
			*to = {};
			to->sa.sa_family = sa_family_t(family);
			if (family == AF_INET)
				memcpy(&to->v4.sin_addr, h->h_addr_list[0], 4);
			else
				memcpy(&to->v6.sin6_addr, h->h_addr_list[0], 16);
			(family == AF_INET ? a.has_v4 : a.has_v6) = true;
		}
		ares_free_hostent(h);
	}
	return a.has_v4 || a.has_v6;
}

void resolver_ask(const char *host)
{
	if (find_answer(host))
		return;
	answers.push_back({host, true, 0, false, false, {}, {}});
	if (the_resolver.offline || !open_channel())
		return;	 // done, with no address
	answer &a = answers.back();
	if (from_hosts_file(a))
		return;
	// The two questions are read as the records come, never put in
	// order of the routes to them, which would connect a socket per
	// address: 4000 for an answer of 4000.
	a.done = false;
	a.families_out = 2;
	out_count++;
	batch_end_ms = now_ms() + RESOLVE_TIMEOUT_MS;
	size_t index = answers.size() - 1;
	// The question's number rides in the callback's pointer: nothing
	// is allocated per question, and the answer finds its slot by it.
	// NOLINTNEXTLINE(performance-no-int-to-ptr): a number, never dereferenced
	ares_search(channel, host, 1 /* IN */, 1 /* A */, on_answer, (void *)(index * 2));
	// NOLINTNEXTLINE(performance-no-int-to-ptr): as above
	ares_search(channel, host, 1, 28 /* AAAA */, on_answer, (void *)(index * 2 + 1));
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
	if (!find_answer(host) && the_resolver.may_wait) {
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
		ares_cancel(channel);  // each name out gets ARES_ECANCELLED now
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
		ares_cancel(channel);  // the rest have timed out: done, no address
}

bool resolver_use_servers(const char *servers)
{
	return open_channel() && ares_set_servers_ports_csv(channel, servers) == ARES_SUCCESS;
}
