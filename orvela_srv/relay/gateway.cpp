// SPDX-License-Identifier: GPL-3.0-or-later
#include "relay/gateway.h"

#include <sys/socket.h>

#include "log/ratelimit.h"
#include "log/trace.h"
#include "net/loop.h"
#include "net/sockets.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/packets.h"

uint32_t SAVED_ADDR = 0;

// A header opens a turn for a registered station when nobody else
// talks; the talker's own header is accepted again.
static void user_header(unsigned char *pkt, int recvlen, const sockaddr_in *from)
{
	char ip[16];
	ip_text(from->sin_addr, ip);
	if (!find_user(ip))
		return;
	if (SAVED_ADDR != 0 && from->sin_addr.s_addr != SAVED_ADDR)
		return;

	rewrite_inbound_header(pkt, from->sin_addr);
	SAVED_ADDR = from->sin_addr.s_addr;
	starttimeRX = RTPTime::CurrentTime();
	if (log_allowed(START_USER_LINE))
		traceit("START user: streamID=%d,%d, my=%.8s, sfx=%.4s, ur=%.8s, rpt1=%.8s, "
			"rpt2=%.8s, %d bytes fromIP=%s\n",
			pkt[DSVT_STREAM_ID], pkt[DSVT_STREAM_ID + 1], (const char *)pkt + DSVT_MY,
			(const char *)pkt + DSVT_SFX, (const char *)pkt + DSVT_UR,
			(const char *)pkt + DSVT_RPT1, (const char *)pkt + DSVT_RPT2, recvlen, ip);
	sendto(srv_sock, pkt, recvlen, 0, (const sockaddr *)&toDst4, sizeof toDst4);
}

// Voice passes on the talker's address alone, without a table lookup,
// so a talker that timed out meanwhile still finishes its stream.
static void user_voice(const unsigned char *pkt, int recvlen, const sockaddr_in *from)
{
	if (SAVED_ADDR == 0 || from->sin_addr.s_addr != SAVED_ADDR)
		return;
	starttimeRX = RTPTime::CurrentTime();
	sendto(srv_sock, pkt, recvlen, 0, (const sockaddr *)&toDst4, sizeof toDst4);
	if ((pkt[DSVT_SEQ] & END_FLAG) && log_allowed(END_USER_LINE)) {
		char ip[16];
		ip_text(from->sin_addr, ip);
		traceit("END user: streamID=%d,%d, %d bytes from IP=%s\n",
			pkt[DSVT_STREAM_ID], pkt[DSVT_STREAM_ID + 1], recvlen, ip);
	}
}

void process_user_packet(unsigned char *pkt, int recvlen, const sockaddr_in *from)
{
	if (recvlen == DSVT_HEADER_LEN)
		user_header(pkt, recvlen, from);
	else if (recvlen == DSVT_VOICE_LEN)
		user_voice(pkt, recvlen, from);
}

void idle_release()
{
	if (SAVED_ADDR == 0)
		return;
	in_addr addr = {SAVED_ADDR};
	char ip[16];
	ip_text(addr, ip);
	traceit("End transmission from IP %s\n", ip);
	SAVED_ADDR = 0;
}
