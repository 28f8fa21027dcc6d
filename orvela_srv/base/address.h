// SPDX-License-Identifier: GPL-3.0-or-later
// The address of a station or a reflector: IPv4 or IPv6.
//
// An IPv4 host is always held as AF_INET, also when it reached an IPv6
// server socket as a v4-mapped address (::ffff:a.b.c.d): the socket edge
// converts in both directions (address_unmap on what is read, the
// sending functions of net/server_socket.h on what is sent), so that
// everything between keys, compares, logs and answers it exactly as it
// would through an IPv4 socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// An IP string: the dotted quad of an IPv4 address, the inet_ntop text of
// an IPv6 one, "%" and the interface name after a link-local (fe80::/10)
// one; at most 45 characters and a zero. Stations and links are keyed
// and ordered by it.
constexpr int IP_TEXT_SIZE = 46;

// All zero is no address (family AF_UNSPEC).
union ip_address {
	sockaddr sa;
	sockaddr_in v4;
	sockaddr_in6 v6;
};

// The IP string of the host, whatever the port. False, with the text
// cut, for a link-local address whose text and interface name do not
// fit; the socket edge drops such a source.
bool address_text(const ip_address *a, char ip[IP_TEXT_SIZE]);

// The same host: the same family and address, and for IPv6 the same
// scope, so a link-local address on one interface is not the same one on
// another. The port plays no part.
bool same_host(const ip_address *a, const ip_address *b);

// True unless the address is all zero.
bool address_is_set(const ip_address *a);

// The length to hand to sendto or bind for this family.
socklen_t address_len(const ip_address *a);

// The port, in host byte order; the same field in both families.
int address_port(const ip_address *a);
void address_set_port(ip_address *a, int port);

// A numeric address text (IPv4, or IPv6 with an optional "%ifname" or
// "%index"), port 0; false for anything else, a host name included.
bool address_parse(const char *text, ip_address *a);

// A v4-mapped IPv6 address read from an IPv6 socket becomes the IPv4
// address it stands for; every other address stays as it is.
void address_unmap(ip_address *a);

// An IPv4 address as an IPv6 socket takes it, v4-mapped; an IPv6 one
// unchanged. For an IPv4 socket nothing is converted, and an IPv6
// address, which it cannot reach, gives false; so does no address.
bool address_for_socket(const ip_address *a, int sock_family, ip_address *out);

// IPv6 link-local (fe80::/10): its scope, the interface, belongs to it.
bool is_link_local(const ip_address *a);
