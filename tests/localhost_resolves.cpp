// SPDX-License-Identifier: GPL-3.0-or-later
// Exit status 0 when "localhost" resolves to 127.0.0.1 the way the
// server resolves a host name, 1 when not: for the test scripts, which
// cannot ask getent (it looks up with AI_ADDRCONFIG and so finds nothing
// on a host whose only IPv4 address is on lo).
#include "localhost.h"

int main()
{
	return localhost_resolves() ? 0 : 1;
}
