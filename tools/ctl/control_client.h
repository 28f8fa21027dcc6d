// SPDX-License-Identifier: GPL-3.0-or-later
// The client side of the server's control and status sockets: connect,
// send one request line, read reply lines. When there is no server to
// talk to, the reason is a sentence for the operator.
#pragma once

#include <string>
#include <vector>

// The sockets of the packaged unit, in its RuntimeDirectory: of the
// plain orvela_srv.service for the instance "", of the template's
// orvela_srv@NAME.service in a directory of its own for the instance NAME.
std::string default_control_socket(const std::string &instance = "");
std::string default_status_socket(const std::string &instance = "");

// Whether NAME may name an instance: letters, digits, '_', '-' and '.',
// not first, at most 64 of them, so that it is one path element.
bool instance_name_valid(const std::string &name);

// The instance the environment names (ORVELA_INSTANCE), or "".
std::string instance_from_environment();

// The commands that the status socket answers as well.
bool is_read_only_command(const std::string &command);

struct control_conn {
	int fd = -1;
	std::string path;
	// The systemd unit whose socket this is meant to be (unit_name), or
	// empty; asked after when there is no socket, to tell it apart from
	// a server started by hand.
	std::string unit;
	std::string pending;  // bytes read after the last whole line
};

// Connects to the socket at path. On failure returns false with why
// saying whether the server is not running, runs without its runtime
// directory, or does not let this user in.
bool control_connect(control_conn &c, const std::string &path, std::string &why);

// Sends one request line; the newline is added here.
bool control_send(control_conn &c, const std::string &line, std::string &why);

// Sends one request line and reads one reply line, as control_read_line
// does. A send that fails still looks for a reply: a server that refuses
// the connection (too many clients) writes its reason and closes, and
// the reason, not the failed send, is what the operator needs.
int control_ask(control_conn &c, const std::string &line, std::string &reply, int timeout_ms,
		std::string &why);

// Reads one reply line, without its newline, waiting at most timeout_ms
// (-1: for ever). Returns 1 with a line, 0 when the server closed the
// connection, -1 on an error or time-out (why says which).
int control_read_line(control_conn &c, std::string &line, int timeout_ms, std::string &why);

void control_close(control_conn &c);

// The unit of an instance: orvela_srv, or orvela_srv@NAME.
std::string unit_name(const std::string &instance);

// The processes named orvela_srv on this host, as far as /proc lets this
// user see: their pid and command line.
struct server_process {
	int pid;
	std::string command;
};
std::vector<server_process> server_processes();

// The state systemctl is-active gives for the unit ("active",
// "inactive", "failed", ...); empty without systemctl or systemd.
std::string unit_state(const std::string &unit);

// The request line of a command and its arguments, as the server reads
// it: words joined by single spaces. Empty with why set when a word is
// empty or holds a space (but in the free text that ends a command such
// as block) or a byte outside printable ASCII, or when the line would
// pass the server's CONTROL_LINE_MAX bytes.
std::string request_line(const std::string &command, const std::string *args, int nargs,
			 std::string &why);
