#include "fuzz_support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "net/loop.h"
#include "net/rtptime.h"
#include "net/sockets.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "relay/packets.h"

// The configuration reader resolves host names. Under the fuzzer every
// name is random, and a lookup must never reach a name server: only
// numeric addresses are resolved, which also keeps each run fast.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
			   struct addrinfo **res)
{
	typedef int (*lookup_fn)(const char *, const char *, const struct addrinfo *,
				 struct addrinfo **);
	static lookup_fn real = (lookup_fn)dlsym(RTLD_NEXT, "getaddrinfo");
	struct addrinfo numeric = {};
	if (hints)
		numeric = *hints;
	numeric.ai_flags |= AI_NUMERICHOST;
	return real(node, service, &numeric, res);
}

sockaddr_in fuzz_source(int index)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(40100 + index);
	sin.sin_addr.s_addr = htonl(0x7F000002 + index % FUZZ_SOURCES);
	return sin;
}

void fuzz_quiet_log()
{
	if (!logfp)
		logfp = fopen("/dev/null", "w");
}

static const char fixed_config[] =
	"OWNER=KVZ001\n"
	"LOCAL_USER=LOCAL\n"
	"LISTEN_IF=lo\n"
	"LISTEN_IP=127.0.0.1\n"
	"LISTEN_PORT=30001\n"
	"GW_IP=127.0.0.1\n"
	"GW_PORT=9\n"
	"ALLOW=Y\n"
	"MAX_USERS=4\n"
	"LINK=127.0.0.5 KVZ002\n"
	"LINK=127.0.0.6 KVZ003\n"
	"USERS=BLOCKD\n";

void fuzz_configure()
{
	fuzz_quiet_log();
	char path[] = "/tmp/orvela_fuzz_cfg_XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0 || write(fd, fixed_config, sizeof fixed_config - 1) < 0)
		abort();
	close(fd);
	reset_config();
	if (read_config(path) != 0)
		abort();
	unlink(path);

	srv_sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (srv_sock < 0 || bind(srv_sock, (sockaddr *)&sin, sizeof sin) != 0)
		abort();
	socklen_t len = sizeof sin;
	getsockname(srv_sock, (sockaddr *)&sin, &len);
	LISTEN_PORT = ntohs(sin.sin_port);

	// The gateway's port on loopback where nothing listens: what is sent
	// there is dropped by the kernel.
	memset(&toDst4, 0, sizeof toDst4);
	toDst4.sin_family = AF_INET;
	toDst4.sin_port = htons(GW_PORT);
	toDst4.sin_addr.s_addr = inet_addr(GW_IP);
}

static RTPTime virtual_now(1000, 0);

static RTPTime virtual_clock()
{
	return virtual_now;
}

void fuzz_advance_ms(uint32_t ms)
{
	virtual_now.usec += (ms % 1000) * 1000;
	virtual_now.sec += ms / 1000 + virtual_now.usec / 1000000;
	virtual_now.usec %= 1000000;
}

void fuzz_reset()
{
	reset_users();
	clear_link_state();
	SAVED_ADDR = 0;
	memset(rawbytes, 0, sizeof rawbytes);
	rawbytes_len = 0;
	udp_payload = nullptr;
	udp_payload_len = 0;
	virtual_now = RTPTime(1000, 0);
	time_source = virtual_clock;
	HBinterStart = starttimeRX = tNowHB = tNowRX = virtual_now;

	// Nothing left over from the last input on the server socket.
	unsigned char buf[64];
	while (recv(srv_sock, buf, sizeof buf, MSG_DONTWAIT) >= 0)
		;
}

std::string fuzz_gateway_frame(const std::string &payload)
{
	std::string f(14 + 20 + 8, '\0');
	auto put16 = [&](int off, int v) {
		f[off] = char(v >> 8);
		f[off + 1] = char(v & 0xff);
	};
	memcpy(&f[0], "\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02", 12);
	put16(12, 0x0800);
	f[14] = 0x45;
	put16(16, 20 + 8 + int(payload.size()));
	put16(20, 0x4000);
	f[22] = 64;
	f[23] = 17;
	memcpy(&f[26], "\xc6\x12\x00\x01\xc6\x12\x00\x02", 8);
	put16(34, 20000);
	put16(36, 20000);
	put16(38, 8 + int(payload.size()));
	return f + payload;
}
