// SPDX-License-Identifier: GPL-3.0-or-later
// The addresses of the hosts a file names: numeric ones as they stand,
// names from the resolver's answers (config/resolver.h).
#pragma once

#include "base/address.h"

// A numeric address of this family, in *addr; false for anything else.
// It never asks a name server.
bool numeric_address(const char *host, int family, ip_address *addr);

// The first IPv4 address of host as dotted quad; false if it does not
// resolve.
bool resolve_ipv4(const char *host, char ip[16]);

// The address of a LINK host: its first IPv4 address, or for a host that
// has none its first IPv6 address; false when it does not resolve.
bool resolve_link(const char *host, ip_address *addr);
