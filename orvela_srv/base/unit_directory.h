// SPDX-License-Identifier: GPL-3.0-or-later
// The directories systemd makes for the unit and names in the
// environment: RUNTIME_DIRECTORY (the control sockets, shell/control.h)
// and STATE_DIRECTORY (the state files, registry/state_file.h).
#pragma once

#include <string>

// The first of the directories an environment variable lists (systemd
// separates several with ':'); empty when it is not set.
std::string first_directory(const char *variable);
