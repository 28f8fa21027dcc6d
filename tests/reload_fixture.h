// SPDX-License-Identifier: GPL-3.0-or-later
// The reload's fixture: a configuration file in a temporary directory,
// a reflector on a loopback socket, the virtual clock; shared by the
// reload tests and the link file's.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/resolver.h"
#include "shell/reload.h"
#include "registry/link.h"
#include "registry/link_names.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "wire/packets.h"
#include "fresh_state.h"
#include "frames.h"
#include "test_support.h"

inline std::string read_text(const std::string &file)
{
	std::ifstream in(file);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The settings of a file the reload reads; the LISTEN_ values are those
// the server runs with unless a test changes them.
struct cfg_text {
	std::string allow = "Y";
	std::string users = "NOCALL";
	std::string link = "127.0.0.5 KVZ002";
	int max_users = 20;
	int gw_port = 40000;
	std::string listen_if = "lo";
	int listen_port = 0;	// 0: the running one
	std::string owner = "KVZ001";
	int talk_limit = -1;	// -1: no TALK_LIMIT line
};

struct Reload : ::testing::Test {
	std::string dir, path;
	int reflector = -1;

	void SetUp() override
	{
		fresh_server();
		char tmpl[] = "/tmp/orvela_reload.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/orvela_srv.cfg";
		config_file = path.c_str();
		memcpy(LISTEN_IF, "lo", 3);
		memcpy(GW_IP, "127.0.0.1", 10);
		reflector = udp_socket("127.0.0.5", LISTEN_PORT);
		// Names are asked where nothing listens, never this machine's
		// name server; a test that needs answers gives its own.
		resolver_use_servers("127.0.0.1:1");
		start_over();
	}
	// The running configuration is the default file's own; no station.
	void start_over()
	{
		write(cfg_text{});
		reset_config();
		read_config(path.c_str());
		reset_users();
		log_clear();
	}
	void TearDown() override
	{
		unsetenv("STATE_DIRECTORY");
		config_file = nullptr;
		close(reflector);
		close_server();
		std::filesystem::remove_all(dir);
	}

	void write(const cfg_text &c)
	{
		std::ofstream f(path);
		f << "OWNER=" << c.owner << "\nLOCAL_USER=LOCAL\nLISTEN_IF=" << c.listen_if
		  << "\nLISTEN_IP=127.0.0.1\nLISTEN_PORT=" << (c.listen_port ? c.listen_port : LISTEN_PORT)
		  << "\nGW_IP=127.0.0.1\nGW_PORT=" << c.gw_port << "\nALLOW=" << c.allow
		  << "\nMAX_USERS=" << c.max_users << "\nLINK=" << c.link << "\nUSERS=" << c.users << "\n";
		if (c.talk_limit >= 0)
			f << "TALK_LIMIT=" << c.talk_limit << "\n";
	}

	// The reload's own lines: the reader's, which a start logs as well,
	// are left out.
	std::vector<std::string> reload_with(const cfg_text &c)
	{
		write(c);
		log_clear();
		reload();
		serve_resolver();
		std::vector<std::string> own;
		for (const std::string &line : log_lines()) {
			size_t key = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_");
			bool setting = key > 0 && key != std::string::npos && line[key] == '=';
			if (!setting && line.rfind("Reading file ", 0) != 0 &&
			    line.rfind("The following ", 0) != 0 && line.rfind("--->[", 0) != 0 &&
			    line.rfind("GW_IP resolved to ", 0) != 0)
				own.push_back(line);
		}
		return own;
	}

	// The loop's part while names are out: the resolver polled and the
	// reload and the LINK names given their answers, at most `rounds`
	// rounds of 10 ms.
	void serve_resolver(int rounds = 200)
	{
		for (int i = 0; i < rounds && resolver_busy(); i++) {
			struct pollfd fds[RESOLVER_POLL_FDS];
			int n = resolver_poll_fds(fds);
			poll(fds, nfds_t(n), 10);
			resolver_serve(fds, n);
		}
		reload_tick();
		link_names_tick();
	}

	// A station's header: it takes the turn to talk.
	void talk_from(const char *ip, const char *my)
	{
		ip_address from = station_address(ip, 50000);
		unsigned char hdr[DSVT_HEADER_LEN];
		const unsigned char sid[2] = {1, 2};
		dsvt_header(hdr, sid, "DB0ABC B", "DB0ABC G", "CQCQCQ  ", my, "    ");
		process_user_packet(hdr, sizeof hdr, &from);
	}

	void link_from_c()
	{
		capture_accepts(ethernet_frame(gateway_header("DB0ABC C", "DB0ABC G", "KVZ002BL")));
		ASSERT_STREQ(the_link.to_ip, "127.0.0.5");
	}
};
