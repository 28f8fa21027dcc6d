// SPDX-License-Identifier: GPL-3.0-or-later
// The end-to-end test world: network namespaces joined by veth pairs,
// the real orvela_srv running inside one of them, UDP sockets opened in
// any of them, and a log file that the tests watch.
//
// Everything a test creates is recorded in its e2e_env and taken down by
// env_cleanup, also when the test fails half-way. Only 198.18.0.0/15 and
// 2001:db8::/32 addresses are used on the veth links (IPv6 ones added
// with nodad, usable at once) and 127.0.0.0/8 or ::1 on each
// namespace's own loopback.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The built server binary.
#ifndef ORVELA_SRV_PATH
#error "ORVELA_SRV_PATH must name the orvela_srv binary"
#endif

// One running server.
struct e2e_server {
	pid_t pid = -1;
	std::string ns;		// namespace it runs in
	std::string log;	// its log file
	std::string cfg;	// its configuration file
	std::string out;	// its standard output and error
	bool exited = false;	// reaped by the fixture
	int status = 0;		// wait status once exited
};

// Everything one test created, so that it can all be taken down.
struct e2e_env {
	std::string dir;			// temporary directory
	std::vector<std::string> namespaces;
	std::vector<int> sockets;
	std::vector<e2e_server> servers;
	int counter = 0;			// for unique names
	// Handed to every server started from now on as RUNTIME_DIRECTORY,
	// where it makes its control sockets; none when empty.
	std::string runtime_dir;
};

// The settings of a generated configuration file. The defaults make a
// valid file of exactly eleven counted settings once listen_if is set.
struct server_cfg {
	std::string owner = "KVZ001";
	std::string local_user = "NOBODY";
	std::string listen_if;
	std::string listen_ip = "127.0.0.1";
	int listen_port = 30001;
	std::string gw_ip = "127.0.0.1";
	int gw_port = 40000;
	std::string allow = "Y";
	int max_users = 20;
	std::string link = "198.18.255.254 KVZ009";	// never contacted
	std::string users = "NOCALL";
	std::string link_source;	// written only when set
	int talk_limit = -1;		// TALK_LIMIT, written only when 0 or more
	// A file the server sees as /etc/resolv.conf (a mount namespace of
	// its own, as `ip netns exec` gives); empty: the machine's.
	std::string resolv_conf;
};

constexpr int LISTEN_PORT = 30001;
constexpr int GW_PORT = 40000;
constexpr int GW_FRAME_PORT = 20000;

// Creates the temporary directory of a test.
bool env_init(e2e_env *env);
// Kills every server (its whole process group), closes every socket,
// deletes every namespace and the temporary directory.
void env_cleanup(e2e_env *env);

// A new namespace with its loopback up; returns its name, "" on failure.
std::string ns_create(e2e_env *env);
// A veth pair between two namespaces, each end up with its address
// (a.b.c.d/24 or 2001:db8::1/64 style text); returns the name of the end
// in ns_a.
std::string veth_create(e2e_env *env, const std::string &ns_a, const std::string &cidr_a,
			const std::string &ns_b, const std::string &cidr_b);

// The pair itself, under the names given: a in ns_a, b in ns_b (also
// to make again a pair that a test removed).
bool veth_make(const std::string &ns_a, const std::string &a, const std::string &cidr_a,
	       const std::string &ns_b, const std::string &b, const std::string &cidr_b);
// One more address (IPv4 or IPv6 cidr) on interface dev in namespace ns.
bool addr_add(const std::string &ns, const std::string &dev, const std::string &cidr);
// Two new namespaces joined by a veth pair, for a server and its
// repeater: the names into *ns_a and *ns_b, the end in ns_a into *if_a.
// False, with a test failure, when any of it cannot be made.
bool linked_pair(e2e_env *env, const std::string &cidr_a, const std::string &cidr_b,
		 std::string *ns_a, std::string *ns_b, std::string *if_a);
// The name of the other end of a pair that veth_create made.
std::string veth_peer(const std::string &if_a);

// Writes a configuration file into the test's directory; returns its path.
std::string write_config(e2e_env *env, const server_cfg &cfg);
// Starts orvela_srv in namespace ns with that configuration and a fresh
// log, and waits (bounded) for its start line. Returns the index into
// env->servers, or -1 if it did not reach its loop. A state_dir is
// handed to the server in STATE_DIRECTORY, as systemd hands it one.
int server_start(e2e_env *env, const std::string &ns, const server_cfg &cfg,
		 const std::string &state_dir = "");
// The same without the wait: returns the index as soon as the process
// runs, or -1.
int server_spawn(e2e_env *env, const std::string &ns, const server_cfg &cfg,
		 const std::string &state_dir = "");
// Writes cfg over the server's configuration file, sends it SIGHUP and
// waits (bounded) for the reload's last line, "Configuration reloaded
// from" (or "Running configuration kept" when cfg is invalid, for
// which expect_valid is false). True when it came.
bool server_reload(e2e_server *srv, const server_cfg &cfg, bool expect_valid = true);
// True while the server is still running (reaps it otherwise).
bool server_running(e2e_server *srv);
// Waits (polling every 10 ms, at most timeout_ms) for the server to end;
// true once it has.
bool server_ended(e2e_server *srv, int timeout_ms);

// Milliseconds of the monotonic clock.
long now_ms();

// A UDP socket created inside namespace ns and bound to ip:port (port 0:
// any); ip is IPv4 or IPv6 text, and an IPv6 socket takes IPv6 only. The
// socket stays in that namespace. Returns -1 on failure.
int udp_open(e2e_env *env, const std::string &ns, const char *ip, int port,
	     bool broadcast = false);
// Sends a datagram to ip:port (IPv4 or IPv6 text, the socket's family).
bool udp_send(int fd, const char *ip, int port, const void *data, size_t len);
// Waits at most timeout_ms for one datagram; returns its length, or -1.
int udp_recv(int fd, unsigned char *buf, size_t size, int timeout_ms,
	     sockaddr_in *from = nullptr);
// The next datagram that is not a 7-byte keepalive, or -1 after timeout_ms.
int udp_recv_stream(int fd, unsigned char *buf, size_t size, int timeout_ms,
		    sockaddr_in *from = nullptr);
// Every datagram until the socket has been quiet for quiet_ms (at most
// 50 datagrams), keepalives left out.
std::vector<std::vector<unsigned char>> udp_collect_stream(int fd, int quiet_ms);
// The port a socket is bound to.
int udp_port(int fd);

// The length of the time stamp "MMDDYY at H:MM:SS:" that starts line,
// its fields in *when (tm_isdst -1, ready for mktime); 0 if the line does
// not start with a well-formed stamp (an hour with a leading zero is not).
size_t stamp_length(const std::string &line, struct tm *when);
// The messages of a log file: each line without its time stamp, newline
// kept.
std::vector<std::string> log_messages(const std::string &log);
// Waits (polling every 20 ms, at most timeout_ms) until the log holds
// count lines whose message is exactly msg (msg ends with its "\n").
bool log_wait(const std::string &log, const std::string &msg, int timeout_ms, int count = 1);
// How many lines of the log have exactly this message.
int log_count(const std::string &log, const std::string &msg);
// The whole log, for failure messages.
std::string read_file(const std::string &path);

// Runs a command with its arguments, without a shell; its output is
// thrown away. True when it exits with status 0 within 10 s.
bool run_quiet(const std::vector<std::string> &args);
// Moves the calling thread into namespace ns; returns a descriptor of the
// namespace it was in (for leave_ns), or -1. Sockets opened in between
// stay in ns.
int enter_ns(const std::string &ns);
void leave_ns(int old);

// Runs the binary with these arguments in directory cwd, in namespace ns
// if one is given; captures standard output, and standard error when err
// is given (else it goes to the test's); returns the exit status, or -1
// if it did not end within timeout_ms (it is killed then).
int run_binary(const std::vector<std::string> &args, const std::string &cwd,
	       std::string *out, std::string *err, const std::string &ns = "",
	       int timeout_ms = 5000);
inline int run_binary(const std::vector<std::string> &args, const std::string &cwd,
		      std::string *out, const std::string &ns = "", int timeout_ms = 5000)
{
	return run_binary(args, cwd, out, nullptr, ns, timeout_ms);
}

// The end-to-end tests that need root share this fixture: it skips them
// without root and always cleans up.
class E2eTest : public ::testing::Test {
protected:
	e2e_env env;
	void SetUp() override;
	void TearDown() override;
};
