// SPDX-License-Identifier: GPL-3.0-or-later
// The capture boundary. What the kernel lets through to the capture
// socket, by the filter that raw_open attaches, and what the capture path
// accepts of it, for the same frames, on a real veth link; and a capture
// whose interface goes down, goes away and comes back.
//
//   namespace cap                      namespace peer
//   capture socket on <a>  <-- veth -->  <b>: frames injected as crafted
//   198.18.2.1/24                        198.18.2.2/24
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../frames.h"
#include "gw_frames.h"
#include "netns_fixture.h"
#include "log/trace.h"
#include "net/capture_socket.h"
#include "relay/capture.h"
#include "wire/packets.h"

// The capture interface setting of the server's configuration. (Its
// header would clash with the fixture's port constants.)
extern char (&LISTEN_IF)[17];

namespace {

// How a crafted frame is put on the link, named by the packet type with
// which the capture socket sees it.
enum how {
	HOST = PACKET_HOST,
	BROADCAST = PACKET_BROADCAST,
	MULTICAST = PACKET_MULTICAST,
	OTHER_HOST = PACKET_OTHERHOST,
	OUTGOING = PACKET_OUTGOING,
};

// A packet socket that only sends, on interface ifname of namespace ns.
struct injector {
	int fd = -1;
	sockaddr_ll to = {};

	bool open_on(e2e_env *env, const std::string &ns, const std::string &ifname)
	{
		int old = enter_ns(ns);
		if (old < 0)
			return false;
		fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
		to.sll_family = AF_PACKET;
		to.sll_ifindex = (int)if_nametoindex(ifname.c_str());
		to.sll_halen = 6;
		leave_ns(old);
		if (fd >= 0)
			env->sockets.push_back(fd);
		return fd >= 0 && to.sll_ifindex > 0;
	}
	bool send(const std::string &frame)
	{
		return sendto(fd, frame.data(), frame.size(), 0, (sockaddr *)&to, sizeof to) ==
		       (ssize_t)frame.size();
	}
};

// The frame as sent to the other side: its destination address decides
// the packet type there, and a VLAN tag, if any, follows the addresses.
std::string on_the_wire(std::string frame, how h, const unsigned char own_mac[6], int tpid)
{
	static const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	static const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	static const unsigned char other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
	const unsigned char *dst = h == BROADCAST ? bcast : h == MULTICAST ? mcast
				 : h == OTHER_HOST ? other : own_mac;
	memcpy(&frame[0], dst, 6);
	if (tpid) {
		const char tag[4] = {char(tpid >> 8), char(tpid & 0xff), 0x03, char(0xE7)}; // VID 999
		frame.insert(12, tag, 4);
	}
	return frame;
}

} // namespace

class E2eCaptureFilter : public E2eTest {
protected:
	std::string cap_ns, peer_ns, cap_if;
	unsigned char cap_mac[6] = {};
	injector from_peer, from_cap;
	std::string marker;	// a gateway frame that passes everything

	void SetUp() override
	{
		E2eTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_TRUE(linked_pair(&env, "198.18.2.1/24", "198.18.2.2/24", &cap_ns, &peer_ns,
					&cap_if));
		std::string peer_if = veth_peer(cap_if);

		logfp = tmpfile();
		snprintf(LISTEN_IF, sizeof LISTEN_IF, "%s", cap_if.c_str());
		int old = enter_ns(cap_ns);
		ASSERT_GE(old, 0);
		int rc = raw_open();
		ifreq ifr = {};
		snprintf(ifr.ifr_name, IFNAMSIZ, "%s", cap_if.c_str());
		ioctl(the_capture_socket.raw_sock, SIOCGIFHWADDR, &ifr);
		memcpy(cap_mac, ifr.ifr_hwaddr.sa_data, 6);
		leave_ns(old);
		ASSERT_EQ(rc, 0);
		ASSERT_TRUE(from_peer.open_on(&env, peer_ns, peer_if));
		ASSERT_TRUE(from_cap.open_on(&env, cap_ns, cap_if));
		marker = ethernet_frame(gateway_header("MARKER B", "MARKER G", "CQCQCQ"));
	}

	void TearDown() override
	{
		raw_close();
		if (logfp)
			fclose(logfp);
		logfp = nullptr;
		E2eTest::TearDown();
	}

	// Puts the frame on the link, then the marker the same way, and reads
	// the capture socket up to the marker: true when the frame came
	// through, with the frame and packet type as read.
	bool through_kernel(const std::string &wire, how h, std::string *got, int *pkttype)
	{
		injector &inj = h == OUTGOING ? from_cap : from_peer;
		std::string mark = on_the_wire(marker, h == OUTGOING ? OUTGOING : HOST, cap_mac, 0);
		EXPECT_TRUE(inj.send(wire));
		EXPECT_TRUE(inj.send(mark));
		bool seen = false;
		for (int i = 0; i < 20; i++) {
			pollfd p = {the_capture_socket.raw_sock, POLLIN, 0};
			if (poll(&p, 1, 2000) <= 0)
				break;
			unsigned char buf[2048];
			sockaddr_ll from = {};
			socklen_t len = sizeof from;
			ssize_t n = recvfrom(the_capture_socket.raw_sock, buf, sizeof buf, 0, (sockaddr *)&from, &len);
			if (n < 0)
				break;
			std::string frame((const char *)buf, n);
			if (frame == mark)
				return seen;
			*got = frame;
			*pkttype = from.sll_pkttype;
			seen = true;
		}
		ADD_FAILURE() << "the marker frame never came through";
		return seen;
	}
};

// Every frame of the capture path's own table, sent over a real link: the
// kernel passes whatever the capture path accepts, and what the kernel
// drops the capture path would have dropped too, apart from the outgoing
// copy on a loopback interface and VLAN-tagged frames, which the kernel
// drops by design.
TEST_F(E2eCaptureFilter, KernelAndCapturePathAgree)
{
	struct {
		const char *name;
		FrameShape shape;
		int payload_len;
		how h;
		int tpid;		// VLAN tag on the wire, 0 for none
		bool kernel;		// the kernel lets it through
		bool accepted;		// the capture path accepts it as read
	} cases[] = {
		{"outgoing", {}, 58, OUTGOING, 0, true, true},
		{"incoming", {}, 58, HOST, 0, true, true},
		{"broadcast", {}, 58, BROADCAST, 0, false, false},
		{"multicast", {}, 58, MULTICAST, 0, false, false},
		{"other host", {}, 58, OTHER_HOST, 0, false, false},
		{"voice 29", {}, 29, HOST, 0, true, true},
		{"voice 32", {}, 32, OUTGOING, 0, true, true},
		{"payload 56", {}, 56, HOST, 0, false, false},
		{"payload 27", {}, 27, HOST, 0, false, false},
		{"payload 57", {}, 57, HOST, 0, false, false},
		{"payload 30", {}, 30, OUTGOING, 0, false, false},
		{"IPv6 type", {.ethertype = 0x86DD}, 58, HOST, 0, false, false},
		{"TCP", {.protocol = 6}, 58, HOST, 0, false, false},
		{"more fragments", {.frag = 0x2000}, 58, HOST, 0, false, false},
		{"offset alone", {.frag = 0x0010}, 58, HOST, 0, true, true},
		{"source port", {.sport = 20001}, 58, HOST, 0, false, false},
		{"destination port", {.dport = 40000}, 58, OUTGOING, 0, false, false},
		{"options IHL 6", {.ihl = 6}, 58, HOST, 0, true, true},
		{"options IHL 15", {.ihl = 15}, 29, OUTGOING, 0, true, true},
		{"total length too long", {.total_adjust = 1}, 58, HOST, 0, false, false},
		{"total length short", {.total_adjust = -1}, 58, HOST, 0, false, false},
		{"802.1Q VID 999", {}, 58, HOST, 0x8100, false, true},
		{"802.1ad VID 999", {}, 29, HOST, 0x88A8, false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string payload = payload_of_length(c.payload_len);
		std::string frame = on_the_wire(ethernet_frame(payload, c.shape), c.h, cap_mac, 0);
		std::string wire = on_the_wire(frame, c.h, cap_mac, c.tpid);
		std::string got;
		int pkttype = -1;
		bool kernel = through_kernel(wire, c.h, &got, &pkttype);
		EXPECT_EQ(kernel, c.kernel);
		if (kernel) {
			EXPECT_EQ(got, frame) << "the frame came through changed";
			EXPECT_EQ(capture_accepts(got, pkttype), c.accepted);
		} else {
			// The verdict of the capture path on the frame as the
			// socket would have read it (tag already taken out).
			EXPECT_EQ(capture_accepts(frame, c.h), c.accepted);
			if (!c.tpid) {
				EXPECT_FALSE(c.accepted) << "the kernel drops a gateway frame";
			}
		}
	}
}

// Frames cut short at every length the link carries: the kernel reads
// nothing beyond a frame's end (it passes a frame only while the ports
// are still in it), and the capture path drops every one of them.
TEST_F(E2eCaptureFilter, FramesCutShort)
{
	for (int ihl : {5, 15}) {
		FrameShape shape;
		shape.ihl = ihl;
		std::string whole = on_the_wire(
			ethernet_frame(gateway_header("DB0ABC B", "DB0ABC G", "CQ"), shape), HOST,
			cap_mac, 0);
		for (size_t len = 14; len < whole.size(); len++) {
			SCOPED_TRACE("ihl " + std::to_string(ihl) + " length " + std::to_string(len));
			std::string frame = whole.substr(0, len);
			std::string got;
			int pkttype = -1;
			bool ports_in_frame = len >= size_t(14 + 4 * ihl + 4);
			EXPECT_EQ(through_kernel(frame, HOST, &got, &pkttype), ports_in_frame);
			if (ports_in_frame) {
				EXPECT_FALSE(capture_accepts(got, pkttype));
			}
		}
	}
}

// The running server, its capture interface taken down and brought up
// again, removed and created anew under its name, and removed while down.
class E2eCaptureRecovery : public E2eTest {
protected:
	std::string srv_ns, rpt_ns, cap_if, peer_if, log;
	int gateway = -1, repeater = -1, station = -1;

	void SetUp() override
	{
		E2eTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_TRUE(linked_pair(&env, "198.18.3.1/24", "198.18.3.2/24", &srv_ns, &rpt_ns,
					&cap_if));
		peer_if = veth_peer(cap_if);
		server_cfg cfg;
		cfg.listen_if = cap_if;
		int s = server_start(&env, srv_ns, cfg);
		ASSERT_GE(s, 0);
		log = env.servers[s].log;
		gateway = udp_open(&env, srv_ns, "0.0.0.0", GW_FRAME_PORT);
		station = udp_open(&env, srv_ns, "127.0.0.2", LISTEN_PORT);
		ASSERT_GE(gateway, 0);
		ASSERT_GE(station, 0);
		const unsigned char k[7] = {'S', 'T', 'N', '1', ' ', ' ', 0};
		ASSERT_TRUE(udp_send(station, "127.0.0.1", LISTEN_PORT, k, 7));
		ASSERT_TRUE(log_wait(log, "new CALL=STN1  ,ip=127.0.0.2, users=1\n", 2000));
		repeater = udp_open(&env, rpt_ns, "198.18.3.2", GW_FRAME_PORT);
		ASSERT_GE(repeater, 0);
	}

	// A header from the repeater reaches the station, once.
	void header_relayed(unsigned char id)
	{
		const tx_header h = {{id, id}, "KVZ001 C", "KVZ001 G", "CQCQCQ  ", "TEST1   ", "ABCD"};
		std::vector<unsigned char> f = gw_header_frame(h);
		ASSERT_TRUE(udp_send(repeater, "198.18.3.1", GW_FRAME_PORT, f.data(), f.size()));
		std::vector<std::vector<unsigned char>> got = udp_collect_stream(station, 300);
		ASSERT_EQ(got.size(), 1u) << read_file(log);
		EXPECT_EQ(header_mismatch(got[0], h), "");
	}

	void recreate_link()
	{
		ASSERT_TRUE(veth_make(srv_ns, cap_if, "198.18.3.1/24", rpt_ns, peer_if, "198.18.3.2/24"));
		// The repeater's socket stays bound to its address, which is
		// back.
	}
};

TEST_F(E2eCaptureRecovery, ComesBackAfterTheInterfaceDoes)
{
	const std::string lost = "Capture on " + cap_if + " lost, errno=100\n";
	const std::string resumed = "Capture on " + cap_if + " resumed\n";

	// Down and up: the same interface, the same socket, nothing logged.
	ASSERT_TRUE(run_quiet({"ip", "-n", srv_ns, "link", "set", cap_if, "down"}));
	ASSERT_TRUE(run_quiet({"ip", "-n", srv_ns, "link", "set", cap_if, "up"}));
	usleep(300 * 1000);	// the link's carrier comes back
	header_relayed(0x11);
	EXPECT_EQ(log_count(log, lost), 0) << read_file(log);

	// Removed: lost by the next heartbeat pass, while the server socket
	// serves on.
	ASSERT_TRUE(run_quiet({"ip", "-n", srv_ns, "link", "del", cap_if}));
	ASSERT_TRUE(log_wait(log, lost, 7000)) << read_file(log);
	int late = udp_open(&env, srv_ns, "127.0.0.3", LISTEN_PORT);
	const unsigned char k[7] = {'S', 'T', 'N', '2', ' ', ' ', 0};
	ASSERT_TRUE(udp_send(late, "127.0.0.1", LISTEN_PORT, k, 7));
	ASSERT_TRUE(log_wait(log, "new CALL=STN2  ,ip=127.0.0.3, users=2\n", 2000));

	// Created again under its name: resumed within a heartbeat pass.
	recreate_link();
	ASSERT_TRUE(log_wait(log, resumed, 7000)) << read_file(log);
	usleep(300 * 1000);
	header_relayed(0x22);

	// Removed while it was down, when the socket had reported the down
	// long before.
	ASSERT_TRUE(run_quiet({"ip", "-n", srv_ns, "link", "set", cap_if, "down"}));
	usleep(300 * 1000);
	ASSERT_TRUE(run_quiet({"ip", "-n", srv_ns, "link", "del", cap_if}));
	ASSERT_TRUE(log_wait(log, lost, 7000, 2)) << read_file(log);
	recreate_link();
	ASSERT_TRUE(log_wait(log, resumed, 7000, 2)) << read_file(log);
	usleep(300 * 1000);
	header_relayed(0x33);

	EXPECT_EQ(log_count(log, lost), 2);
	EXPECT_EQ(log_count(log, resumed), 2);
	EXPECT_TRUE(server_running(&env.servers[0]));
}
