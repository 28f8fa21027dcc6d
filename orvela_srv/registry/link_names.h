// SPDX-License-Identifier: GPL-3.0-or-later
// LINK hosts that did not resolve, asked again until they do.
//
// A LINK line whose host did not resolve keeps the running link, or the
// remembered one at a start, at the address it had (config.h,
// link_file.h). Every LINK_ASK_AGAIN_S its host is asked again, without
// holding the loop: "Looking up HOST again for LINK NAME", then "LINK
// NAME: HOST resolved to IP" or "LINK NAME: HOST still does not
// resolve", within the log's rate limit. Once it resolves the link
// table lists the name at its address, and a link to that name at
// another address is made again at the new one.
#pragma once

constexpr int LINK_ASK_AGAIN_S = 60;

// Called by the loop in every iteration; asks when the time has come and
// the resolver is idle, and takes the answers once they are all in.
void link_names_tick();

// Forgets the time of the last attempt and any attempt under way.
void reset_link_names();
