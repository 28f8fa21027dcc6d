// SPDX-License-Identifier: GPL-3.0-or-later
// The unrelated flood: what a busy or hostile host on the same network
// throws at the server while it relays. A child process in the far
// host's namespace (more_links.h) sends, as fast as it can, in thirds:
//   - UDP to the server's port, 0 to 65507 bytes (most of them
//     fragmented: 45 frames at the most on a 1500-byte link);
//   - the same to a port nobody holds;
//   - UDP from port 20000 to port 20000 of every length but the three
//     of gateway frames (half of them near misses of 27 to 60 bytes,
//     half up to 1472), for the gateway's port.
// Bounded by time and by count; the child reports what it sent through
// a pipe.
#pragma once

#include <cstdint>
#include <random>
#include <sys/socket.h>
#include <vector>

#include "netns_world.h"
#include "stations.h"

constexpr int FLOOD_OTHER_PORT = 40002;
constexpr long FLOOD_MAX_DATAGRAMS = 20000000;

struct flood_result {
	long datagrams = 0;
	long frames = 0;	// on a 1500-byte link, fragments counted one by one
	double seconds = 0;
	double datagram_rate() const { return seconds > 0 ? datagrams / seconds : 0; }
	double frame_rate() const { return seconds > 0 ? frames / seconds : 0; }
};

inline long frames_of(int payload)
{
	return (payload + 8 + 1479) / 1480;
}

// The flood proper, in the child.
inline flood_result flood_run(sockaddr_in server, double seconds)
{
	flood_result r;
	int any = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int gw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in from20000 = {};
	from20000.sin_family = AF_INET;
	from20000.sin_port = htons(GATEWAY_FRAME_PORT);
	if (any < 0 || gw < 0 || bind(gw, (sockaddr *)&from20000, sizeof from20000) != 0)
		return r;
	// A full send buffer waits at most 50 ms, so the time bound holds.
	struct timeval tv = {0, 50000};
	setsockopt(any, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	setsockopt(gw, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

	static unsigned char noise[65507];
	std::mt19937 rng(12345);
	for (unsigned char &b : noise)
		b = (unsigned char)rng();
	sockaddr_in to_srv = server, to_other = server, to_gw = server;
	to_srv.sin_port = htons(STATION_PORT);
	to_other.sin_port = htons(FLOOD_OTHER_PORT);
	to_gw.sin_port = htons(GATEWAY_FRAME_PORT);

	const int batch = 16;
	mmsghdr ma[2 * batch], mg[batch];
	iovec ia[2 * batch], ig[batch];
	long fa[2 * batch], fg[batch];	// frames of each datagram
	double start = now_mono();
	while (now_mono() - start < seconds && r.datagrams < FLOOD_MAX_DATAGRAMS) {
		for (int j = 0; j < 2 * batch; j++) {
			int len = int(rng() % 65508);
			ia[j] = {noise, size_t(len)};
			ma[j] = {};
			ma[j].msg_hdr.msg_name = j % 2 ? &to_other : &to_srv;
			ma[j].msg_hdr.msg_namelen = sizeof to_srv;
			ma[j].msg_hdr.msg_iov = &ia[j];
			ma[j].msg_hdr.msg_iovlen = 1;
			fa[j] = frames_of(len);
		}
		for (int j = 0; j < batch; j++) {
			int len;
			do
				len = j % 2 ? int(rng() % 1473) : 27 + int(rng() % 34);
			while (len == 29 || len == 32 || len == 58);
			ig[j] = {noise, size_t(len)};
			mg[j] = {};
			mg[j].msg_hdr.msg_name = &to_gw;
			mg[j].msg_hdr.msg_namelen = sizeof to_gw;
			mg[j].msg_hdr.msg_iov = &ig[j];
			mg[j].msg_hdr.msg_iovlen = 1;
			fg[j] = frames_of(len);
		}
		// A batch cut short by a full buffer counts only what went.
		int na = sendmmsg(any, ma, 2 * batch, 0);
		int ng = sendmmsg(gw, mg, batch, 0);
		for (int j = 0; j < na; j++)
			r.frames += fa[j];
		for (int j = 0; j < ng; j++)
			r.frames += fg[j];
		r.datagrams += (na > 0 ? na : 0) + (ng > 0 ? ng : 0);
	}
	r.seconds = now_mono() - start;
	return r;
}

// Starts the flood in the flood host's namespace; *fd receives its
// result when it ends.
inline pid_t flood_start(world *w, sockaddr_in server, double seconds, int *fd)
{
	return spawn_in_far_ns<flood_result>(w, -1, [&] { return flood_run(server, seconds); }, fd);
}

inline flood_result flood_finish(world *w, pid_t pid, int fd)
{
	flood_result r;
	if (read(fd, &r, sizeof r) != sizeof r)
		r = flood_result();
	close(fd);
	stop_child(w, pid);
	return r;
}
