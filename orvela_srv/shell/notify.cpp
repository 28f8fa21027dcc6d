// SPDX-License-Identifier: GPL-3.0-or-later
// Built only when libsystemd is there; see notify.h.
#include "shell/notify.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <systemd/sd-daemon.h>
#include <time.h>

#include "config/config.h"
#include "log/trace.h"
#include "base/rtptime.h"
#include "base/wallclock.h"
#include "net/capture_socket.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/capture.h"
#include "relay/gateway.h"
#include "wire/packets.h"

bool notify_on = false;

static RTPTime last_ping;      // when WATCHDOG=1 was last sent
static bool pinged = false;    // false until the first one
static char last_status[224];  // the status line systemd has now
// "reload refused at HH:MM:SS: " from a refused reload until one that
// applies the file; empty otherwise. It leads the status line.
static char refused_lead[40];
static unsigned last_frames;  // capture_frames at the last ping

void notify_init()
{
	const char *sock = getenv("NOTIFY_SOCKET");
	notify_on = sock && *sock;
}

// Copies a callsign or a link name for the status line: its padding
// dropped, anything but printable ASCII shown as '.'. A callsign comes
// off the network, and a newline in it would start a notification of
// its own (WATCHDOG=trigger, MAINPID=...).
static void plain(char *out, const char *in, int n)
{
	int len = 0;
	for (int i = 0; i < n && in[i]; i++)
		out[len++] = (in[i] >= ' ' && in[i] <= '~') ? in[i] : '.';
	while (len > 0 && out[len - 1] == ' ')
		len--;
	out[len] = '\0';
}

// The active talker's callsign, or its IP string once it has left the
// table while its stream still runs.
static void talker_name(char out[IP_TEXT_SIZE])
{
	char ip[IP_TEXT_SIZE];
	address_text(&the_talker.SAVED_ADDR, ip);
	const a_user *user = find_user(ip);
	if (user && user->call[0])
		plain(out, user->call, 6);
	else
		memcpy(out, ip, IP_TEXT_SIZE);
}

// The local repeater is on the air while frames keep coming and the
// last one was not a stream's end. A stream whose end frame was lost
// stops counting one second after its last frame.
static bool local_on_air()
{
	bool moved = counters.capture_frames != last_frames;
	last_frames = counters.capture_frames;
	if (!moved || conversion.rawbytes_len == 0)
		return false;
	return !(conversion.rawbytes_len == DSVT_VOICE_LEN &&
		 (conversion.rawbytes[DSVT_SEQ] & END_FLAG));
}

// The status line: stations, who talks, the link, the capture socket.
static void status_text(char *buf, int len)
{
	bool local = local_on_air();
	bool remote = talker_active();
	char talker[24 + IP_TEXT_SIZE] = "nobody";
	char call[IP_TEXT_SIZE];
	if (remote)
		talker_name(call);
	if (local && remote)
		snprintf(talker, sizeof talker, "local repeater and %s", call);
	else if (local)
		snprintf(talker, sizeof talker, "local repeater");
	else if (remote)
		snprintf(talker, sizeof talker, "%s", call);

	char link[48] = "none";
	if (linked()) {
		char name[8];
		plain(name, the_link.to_call, 6);
		snprintf(link, sizeof link, "%s %c%s", name,
			 (the_link.to_mod > ' ' && the_link.to_mod <= '~') ? the_link.to_mod : '.',
			 reflector_waiting() ? ", waiting for the reflector" : "");
	}
	snprintf(buf, len, "%s%d of %d stations; talking: %s; link: %s; capture %s", refused_lead,
		 station_count(), MAX_USERS, talker, link,
		 the_capture_socket.raw_sock >= 0 ? "open" : "closed");
}

// Sends what is given, and the status line with it when it has changed.
static void send_with_status(const char *what)
{
	char status[sizeof last_status];
	status_text(status, sizeof status);
	if (strcmp(status, last_status) == 0) {
		sd_notify(0, what);
		return;
	}
	char msg[sizeof status + 32];
	snprintf(msg, sizeof msg, "%s\nSTATUS=%s", what, status);
	sd_notify(0, msg);
	memcpy(last_status, status, sizeof last_status);
}

void notify_ready()
{
	if (notify_on)
		send_with_status("READY=1");
}

void notify_stopping()
{
	if (notify_on)
		sd_notify(0, "STOPPING=1");
}

void notify_failed(const char *why)
{
	if (!notify_on)
		return;
	char msg[BFSZ + 16];
	snprintf(msg, sizeof msg, "STATUS=%s", why);
	sd_notify(0, msg);
	sd_notify_barrier(0, 1000000);
}

void notify_reloading()
{
	if (!notify_on)
		return;
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	char msg[64];
	snprintf(msg, sizeof msg, "RELOADING=1\nMONOTONIC_USEC=%llu",
		 (unsigned long long)now.tv_sec * 1000000ULL +
			 (unsigned long long)now.tv_nsec / 1000);
	sd_notify(0, msg);
}

// The lead of the status line after a reload: the local time of a
// refusal, as `systemctl status` shows the journal's times, or nothing
// once a reload applies the file.
static void note_reload(const char *why_not)
{
	refused_lead[0] = '\0';
	if (!why_not)
		return;
	time_t now = wall_now();
	tm local;
	localtime_r(&now, &local);
	char at[16];
	strftime(at, sizeof at, "%H:%M:%S", &local);
	snprintf(refused_lead, sizeof refused_lead, "reload refused at %s: ", at);
}

void notify_reloaded(const char *why_not)
{
	if (!notify_on)
		return;
	note_reload(why_not);
	last_status[0] = '\0';
	send_with_status("READY=1");
}

void notify_pass()
{
	RTPTime now = RTPTime::CurrentTime();
	RTPTime since = now;
	since -= last_ping;
	if (pinged && since.GetSeconds() < 1)
		return;
	send_with_status("WATCHDOG=1");
	last_ping = now;
	pinged = true;
}
