// SPDX-License-Identifier: GPL-3.0-or-later
// What opening either socket shares: its receive buffer, and giving up
// on a socket whose option the kernel refused.
#pragma once

// Receive buffer of both sockets. The kernel counts what a queued packet
// really occupies, some 2.3 KiB for a full-size Ethernet frame and
// about 1 KiB even for a keepalive, so its default of about 208 KiB
// holds only a few hundred of them. 8 MiB holds 1000 stations'
// keepalives arriving at once, far more than queues up during one
// iteration of the loop; what the in-kernel filters drop never takes
// room in it. It costs nothing until it is used. Without
// CAP_NET_ADMIN the kernel grants at most net.core.rmem_max; the
// service ships a sysctl setting that raises it.
void size_receive_buffer(int sock);

// After setsockopt refused option on *sock, named socket ("server
// socket", "raw socket"): logs "setsockopt <option> <socket>
// failed,errno=N" unless quiet, closes *sock and sets it to -1.
// Returns 1, the opener's failure.
int setsockopt_failed(int *sock, const char *option, const char *socket, bool quiet = false);
