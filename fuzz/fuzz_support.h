// Shared set-up of the fuzz targets: a quiet log, a server socket on
// loopback, a known configuration and a clean state for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

// The sources the targets send from or pretend to be: 127.0.0.2 to
// 127.0.0.7. 127.0.0.5 is KVZ002 and 127.0.0.6 is KVZ003 in the link
// table of fuzz_configure.
constexpr int FUZZ_SOURCES = 6;
sockaddr_in fuzz_source(int index);

// The log goes to /dev/null: every line is still formatted, none is kept.
void fuzz_quiet_log();

// Reads the fixed configuration (MAX_USERS 4, one blocked callsign, two
// links), then opens the server socket on 127.0.0.1 at a free port that
// becomes LISTEN_PORT, and points the gateway address at loopback.
void fuzz_configure();

// Back to the state of a fresh start: empty user table, not linked,
// nobody talking, the virtual clock at its start.
void fuzz_reset();

// The virtual clock the loop reads.
void fuzz_advance_ms(uint32_t ms);

// An Ethernet, IPv4 and UDP frame from port 20000 to port 20000 around
// a gateway payload, as the capture socket reads it.
std::string fuzz_gateway_frame(const std::string &payload);
