#include "net/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/ethernet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "log/trace.h"
#include "net/loop.h"

int srv_sock = -1;
int raw_sock = -1;
sockaddr_in toDst4;

void ip_text(in_addr addr, char ip[16])
{
	inet_ntop(AF_INET, &addr, ip, 16);
}

int srv_open()
{
	srv_sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (srv_sock < 0) {
		traceit("Failed to create server socket,errno=%d\n", errno);
		return 1;
	}
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = inet_addr(LISTEN_IP);
	sin.sin_port = htons(LISTEN_PORT);
	if (bind(srv_sock, (sockaddr *)&sin, sizeof sin) != 0) {
		traceit("Failed to bind server socket on port %s,%d, errno=%d\n",
			LISTEN_IP, LISTEN_PORT, errno);
		close(srv_sock);
		srv_sock = -1;
		return 1;
	}
	fcntl(srv_sock, F_SETFL, O_NONBLOCK);

	memset(&toDst4, 0, sizeof toDst4);
	toDst4.sin_family = AF_INET;
	toDst4.sin_port = htons(GW_PORT);
	toDst4.sin_addr.s_addr = inet_addr(GW_IP);
	return 0;
}

// On the loopback interface every frame passes twice, once as sent and
// once as received, and would be relayed twice: there the socket is told
// to leave out what the host sends. On any other interface a frame
// passes once, in one direction or the other, and both are wanted.
static void skip_own_frames_on_loopback(const ifreq &ifr)
{
	ifreq flags = ifr;
	if (ioctl(raw_sock, SIOCGIFFLAGS, &flags) != 0 || !(flags.ifr_flags & IFF_LOOPBACK))
		return;
	int on = 1;
	setsockopt(raw_sock, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
}

int raw_open()
{
	raw_sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
	if (raw_sock < 0) {
		traceit("Failed to create raw socket, errno=%d\n", errno);
		return 1;
	}
	int on = 1;
	if (setsockopt(raw_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
		traceit("setsockopt REUSE raw socket failed,errno=%d\n", errno);
		close(raw_sock);
		raw_sock = -1;
		return 1;
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	memcpy(ifr.ifr_name, LISTEN_IF, IFNAMSIZ);	// at most 16 characters
	if (ioctl(raw_sock, SIOCGIFINDEX, &ifr) != 0) {
		traceit("SIOCGIFINDEX failed on %s, errno=%d\n", LISTEN_IF, errno);
		close(raw_sock);
		raw_sock = -1;
		return 1;
	}
	// Binding with every protocol makes the socket see each frame that
	// passes this interface, both those the host receives and those it
	// sends; the capture path tells them apart by packet type.
	memset(&sll, 0, sizeof sll);
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(ETH_P_ALL);
	sll.sll_ifindex = ifr.ifr_ifindex;
	if (bind(raw_sock, (sockaddr *)&sll, sizeof sll) != 0) {
		traceit("Failed to bind raw socket on %s, errno=%d\n", LISTEN_IF, errno);
		close(raw_sock);
		raw_sock = -1;
		return 1;
	}
	skip_own_frames_on_loopback(ifr);
	fcntl(raw_sock, F_SETFL, O_NONBLOCK);
	return 0;
}
