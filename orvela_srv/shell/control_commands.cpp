// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/control_commands.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>
#include <vector>

#include "base/wallclock.h"
#include "config/config.h"
#include "log/json.h"
#include "log/trace.h"
#include "registry/blocks.h"
#include "registry/link.h"
#include "registry/users.h"
#include "relay/gateway.h"
#include "shell/control.h"
#include "shell/status_reply.h"
#include "shell/reload.h"

// A request has at most this many words: its command and as many as
// a line holds.
static const int MAX_WORDS = 1 + REST_OF_LINE;

struct request {
	char line[CONTROL_LINE_MAX + 1];  // the line as sent
	char text[CONTROL_LINE_MAX + 1];  // the line, cut into words
	char *word[MAX_WORDS];
	int at[MAX_WORDS];  // where each word begins in line
	int words;
	bool read_only;
	const char *user;
	bool awaits_reload;  // set by a reload that has not ended yet
};

std::string error_reply(const char *why, const std::vector<std::string> *reasons)
{
	std::string out = "{\"ok\":false";
	json_text(out, "error", why);
	if (reasons)
		json_texts(out, "reasons", *reasons);
	return out + "}\n";
}

// {"ok":true, and the result's fields after it (the writer puts the
// commas); ok_end closes the reply.
static std::string ok_begin()
{
	return "{\"ok\":true";
}

static std::string ok_end(std::string &f)
{
	return f + "}\n";
}

// --- Removing stations -------------------------------------------------

struct station_match {
	bool (*matches)(const a_user *user, const void *what);
	const void *what;
	std::vector<a_user> found;
};

static void note_match(const a_user *user, void *arg)
{
	station_match *m = (station_match *)arg;
	if (m->matches(user, m->what))
		m->found.push_back(*user);
}

// Removes every registered station that matches, each with its line
// ("call=... kicked, removed ..., users=N", of kind) and its event; a talker
// removed so loses its turn. Returns how many went.
static int remove_stations(station_match *m, const char *reason, log_kind kind)
{
	// The walk cannot take records out of the tree it walks.
	for_each_station(note_match, m);
	int removed = 0;
	for (const a_user &user : m->found)
		if (remove_station(&user, {reason, kind, reason, true, nullptr}))
			removed++;
	return removed;
}

static bool by_block(const a_user *user, const void *what)
{
	return block_matches((const a_block *)what, &user->sin, user->call);
}

// --- The commands --------------------------------------------------------

// The status reply of this iteration, once built; null before.
static shared_reply status_reply;

void status_reply_forget()
{
	status_reply.reset();
}

// With 1000 stations and 1000 blocks the reply is some 200 kB and takes
// milliseconds to build: clients that ask in the same iteration share
// one.
static shared_reply shared_status()
{
	if (status_reply)
		return status_reply;
	// The blocks listed are those in force: one that has just ended
	// goes now rather than at the next heartbeat pass.
	expire_blocks();
	std::string f = ok_begin();
	status_object(f);
	status_reply = std::make_shared<const std::string>(ok_end(f));
	return status_reply;
}

static const char *const HELP_LINES[] = {
	"status: the whole state of the server, once",
	"watch: the state, then one event a line as things happen, until you close",
	"help: these lines",
	"block WHO [MINUTES] [REASON...]: keep a callsign or an address (with /prefix for a "
	"network) out, for MINUTES (at most a week) or until unblock; REASON, the rest of the "
	"line (at most 100 characters, not beginning with a digit when MINUTES is left out), "
	"is kept with it; control socket only",
	"unblock WHO: lift the block on WHO, written as in blocks; control socket only",
	"kick CALL: remove the stations registered as CALL now; they may register again; "
	"control socket only",
	"link NAME MODULE [LOCAL_MODULE]: link LOCAL_MODULE (by default MODULE) to module "
	"MODULE of reflector NAME of the link table; control socket only",
	"unlink: drop the link; control socket only",
	"reload: read the configuration file again, as SIGHUP does; control socket only",
};

static std::string do_help(request &)
{
	std::string f = ok_begin();
	json_open(f, "help", '[');
	for (const char *line : HELP_LINES)
		json_text(f, nullptr, line);
	json_close(f, ']');
	return ok_end(f);
}

// A change of the blocks that the file will not take (the file written
// off the packet path, later; a directory in its place, a symbolic link
// at its temporary name, a directory that takes no file) is said in the
// reply: it holds only until the server stops, and why.
static void not_saved(std::string &f, const char *what)
{
	int err = blocks_file_trouble();
	if (err == 0)
		return;
	std::string why = std::string(what) + " until the server stops: " + blocks_file_path() +
			  " cannot be written (" + strerror(err) + ")";
	json_text(f, "not_saved", why.c_str());
}

// MINUTES: 1 to MAX_BLOCK_MINUTES in decimal digits; 0 when it is not.
static int parse_minutes(const char *text)
{
	size_t n = strlen(text);
	if (n < 1 || n > 5 || strspn(text, "0123456789") != n)
		return 0;
	int minutes = atoi(text);
	return minutes <= MAX_BLOCK_MINUTES ? minutes : 0;
}

// The words from word[first] on as they stand in the line, its spaces
// kept but those at the end; empty when there are none.
static std::string rest_of_line(const request &r, int first)
{
	if (first >= r.words)
		return std::string();
	std::string rest = r.line + r.at[first];
	return rest.substr(0, rest.find_last_not_of(' ') + 1);
}

// The log line of a block: its end, who asked, and its reason.
static void trace_block(const a_block *b)
{
	char until[ISO_TIME_SIZE];
	if (b->until)
		iso_time(b->until, until);
	else
		snprintf(until, sizeof until, "%s", "unblock");
	if (b->reason[0])
		traceit("Block on %s until %s, asked by %s, reason: %s\n", b->who, until, b->by,
			b->reason);
	else
		traceit("Block on %s until %s, asked by %s\n", b->who, until, b->by);
}

// block WHO [MINUTES] [REASON...]: a word after WHO that begins with a
// digit is MINUTES, so that a slip such as "30m" is refused rather than
// kept as the reason of a block until unblock.
static std::string do_block(request &r)
{
	a_block b;
	if (!parse_block_who(r.word[1], &b))
		return error_reply("WHO is neither a callsign (1 to 6 letters and digits) nor an "
				   "address (IPv4 or IPv6, optionally /prefix length)");
	int reason_at = 2;
	if (r.words > 2 && isdigit((unsigned char)r.word[2][0])) {
		int minutes = parse_minutes(r.word[2]);
		if (minutes == 0)
			return error_reply(minutes_text().c_str());
		block_for_minutes(&b, minutes);
		reason_at = 3;
	}
	std::string reason = rest_of_line(r, reason_at);
	if (reason.size() > size_t(MAX_BLOCK_REASON))
		return error_reply(reason_text().c_str());
	block_made_by(&b, r.user, reason.c_str());
	if (!add_block(&b))
		return error_reply(blocks_full_text().c_str());
	trace_block(&b);
	block_event("block", &b);
	station_match m = {by_block, &b, {}};
	int removed = remove_stations(&m, "blocked", BLOCKED_LINE);
	std::string f = ok_begin();
	block_object(f, "block", &b);
	json_number(f, "removed", removed);
	not_saved(f, "held");
	return ok_end(f);
}

static std::string do_unblock(request &r)
{
	a_block b;
	if (!parse_block_who(r.word[1], &b) || !remove_block(&b))
		return error_reply("no such block: status lists the blocks in force");
	traceit("Block on %s lifted, asked by %s\n", b.who, r.user);
	block_event("unblock", &b);
	std::string f = ok_begin();
	json_text(f, "unblock", b.who);
	not_saved(f, "lifted");
	return ok_end(f);
}

static std::string do_kick(request &r)
{
	a_block b;
	if (!parse_block_who(r.word[1], &b) || !b.is_call)
		return error_reply("CALL must be a callsign of 1 to 6 letters and digits");
	traceit("Kick %s, asked by %s\n", b.call, r.user);
	station_match m = {by_block, &b, {}};
	int kicked = remove_stations(&m, "kicked", KICKED_LINE);
	if (kicked == 0)
		return error_reply((std::string(b.call) + " is not registered").c_str());
	std::string f = ok_begin();
	json_number(f, "kicked", kicked);
	return ok_end(f);
}

static bool module_word(const char *w)
{
	return strlen(w) == 1 && is_module((unsigned char)w[0]);
}

static void upper_case(char *w)
{
	for (; *w; w++)
		*w = char(toupper((unsigned char)*w));
}

static std::string do_link(request &r)
{
	// Reflector names and modules in any case, as callsigns are.
	for (int i = 1; i < r.words; i++)
		upper_case(r.word[i]);
	const char *name = r.word[1];
	if (strlen(name) != 6 || strncmp(name, "KVZ", 3) != 0)
		return error_reply("NAME must be a reflector's name: KVZ and three characters, "
				   "as the link table has it");
	if (!module_word(r.word[2]) || (r.words == 4 && !module_word(r.word[3])))
		return error_reply("MODULE and LOCAL_MODULE must each be A, B or C");
	if (linked())
		return error_reply("already linked: unlink first");
	char ip[IP_TEXT_SIZE];
	if (!find_link_ip(name, ip))
		return error_reply("NAME is not in the link table: add a LINK line to the "
				   "configuration file and reload");
	char module = r.word[2][0];
	char local = r.words == 4 ? r.word[3][0] : module;
	traceit("Link to %s%c from %s%c, asked by %s\n", name, module, OWNER, local, r.user);
	make_link(name, module, ip, local);
	std::string f = ok_begin();
	link_object(f);
	return ok_end(f);
}

static std::string do_unlink(request &r)
{
	if (!linked())
		return error_reply("not linked: there is no link to drop");
	traceit("Unlink from %s%c, asked by %s\n", the_link.to_call, the_link.to_mod, r.user);
	drop_link();
	std::string f = ok_begin();
	return ok_end(f);
}

std::string reload_reply(const reload_result &r)
{
	// A refusal carries what the reader found wrong with the file, one
	// sentence a finding.
	if (r.outcome != reload_outcome::applied)
		return error_reply(r.why, &r.reasons);
	std::string f = ok_begin();
	json_open(f, "reload", '{');
	json_bool(f, "applied", true);
	json_close(f, '}');
	return ok_end(f);
}

static std::string do_reload(request &r)
{
	traceit("Reload, asked by %s\n", r.user);
	reload_result result = reload_spaced();
	r.awaits_reload = result.outcome == reload_outcome::waiting;
	return r.awaits_reload ? std::string() : reload_reply(result);
}

// What each command of the protocol's table does; null for status and
// watch, whose reply is the shared status.
struct handler {
	const char *name;
	std::string (*run)(request &r);
};

static const handler HANDLERS[] = {
	{"status", nullptr}, {"watch", nullptr},      {"help", do_help},
	{"block", do_block}, {"unblock", do_unblock}, {"kick", do_kick},
	{"link", do_link},   {"unlink", do_unlink},   {"reload", do_reload},
};

static_assert(std::size(HANDLERS) == std::size(CONTROL_COMMANDS),
	      "every command of the protocol has its handler");

static const handler *handler_of(const control_command *c)
{
	for (const handler &h : HANDLERS)
		if (strcmp(h.name, c->name) == 0)
			return &h;
	return nullptr;
}

static shared_reply text_reply(std::string text)
{
	return std::make_shared<const std::string>(std::move(text));
}

// Splits the line into r's words and finds its command; null, with the
// error reply in *why, when it is no request this socket answers.
static const control_command *parse(const char *line, int len, request *r, std::string *why)
{
	if (len > CONTROL_LINE_MAX) {
		*why = error_reply(line_too_long_text().c_str());
		return nullptr;
	}
	for (int i = 0; i < len; i++)
		if (line[i] < 0x20 || line[i] > 0x7e) {
			*why = error_reply("request with a byte that is not printable ASCII: send "
					   "words of printable characters separated by spaces");
			return nullptr;
		}
	memcpy(r->line, line, len);
	r->line[len] = '\0';
	memcpy(r->text, line, len);
	r->text[len] = '\0';
	char *save = nullptr;
	for (char *p = strtok_r(r->text, " ", &save); p; p = strtok_r(nullptr, " ", &save)) {
		if (r->words == MAX_WORDS) {
			*why = error_reply("too many words: send help for the commands");
			return nullptr;
		}
		r->at[r->words] = int(p - r->text);
		r->word[r->words++] = p;
	}
	if (r->words == 0) {
		*why = error_reply("empty request: send help for the commands");
		return nullptr;
	}
	const control_command *c = control_command_named(r->word[0]);
	if (!c) {
		*why = error_reply((std::string("unknown command ") + r->word[0] +
				    ": send help for the commands")
					   .c_str());
		return nullptr;
	}
	if (r->read_only && !c->read_only) {
		std::string text = std::string(c->name) +
				   " is not answered on the status socket: use the control socket";
		if (control_path()[0] != '\0')
			text += std::string(" ") + control_path();
		*why = error_reply(text.c_str());
		return nullptr;
	}
	int args = r->words - 1;
	if (args < c->min_args || args > c->max_args) {
		*why = error_reply((std::string("wrong arguments: ") + c->usage).c_str());
		return nullptr;
	}
	return c;
}

shared_reply control_answer(const char *line, int len, bool read_only, const char *user,
			    after_reply *then)
{
	*then = after_reply::next_request;
	request r = {};
	r.read_only = read_only;
	r.user = user;
	std::string why;
	const control_command *c = parse(line, len, &r, &why);
	if (!c)
		return text_reply(why);
	const handler *h = handler_of(c);
	if (!h->run) {
		if (strcmp(c->name, "watch") == 0)
			*then = after_reply::watch;
		return shared_status();
	}
	std::string reply = h->run(r);
	// What the control socket's commands change, a status asked after
	// them in this iteration shows.
	if (!c->read_only)
		status_reply_forget();
	if (r.awaits_reload) {
		*then = after_reply::await_reload;
		return nullptr;
	}
	return text_reply(std::move(reply));
}

std::string control_request(const char *line, int len, bool read_only, const char *user,
			    bool *watch)
{
	after_reply then;
	shared_reply reply = control_answer(line, len, read_only, user, &then);
	*watch = then == after_reply::watch;
	return reply ? *reply : std::string();
}
