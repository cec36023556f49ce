// The sequencer side: the connector's client on the announce port, the
// listing of every client's ports, and the MIDI subscriptions.

#include "connect.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <poll.h>
#include <unistd.h>

static constexpr double retry_seq = 1.0;

static snd_seq_t *seq = nullptr;
static int own_client = -1;
static double seq_next_try = 0;
static bool seq_missing_said = false;
static bool midi_dirty = false;
static std::set<std::pair<seq_addr, seq_addr>> midi_done;  // pairs tried since they appeared
static std::set<std::string> midi_unmatched_said;
static bool target_missing_said = false;
static std::map<int, int> foreign_said;  // targets refused as another user's: client, pid
static std::vector<seq_addr> midi_wired_to;  // the targets of the last wiring

// libasound's own error printing is replaced by the connector's messages.
static void on_alsa_error(const char *, int, const char *, int, const char *, ...)
{
}

// Put that in place, before the sequencer is first opened.
void set_up_sequencer_messages()
{
    snd_lib_error_set_handler(on_alsa_error);
}

// Take the sequencer's listing of every client's ports.
std::vector<seq_port> list_seq_ports()
{
    std::vector<seq_port> ports;
    snd_seq_client_info_t *ci = nullptr;
    snd_seq_port_info_t *pi = nullptr;
    snd_seq_client_info_malloc(&ci);
    snd_seq_port_info_malloc(&pi);
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(seq, ci) >= 0) {
        const int c = snd_seq_client_info_get_client(ci);
        snd_seq_port_info_set_client(pi, c);
        snd_seq_port_info_set_port(pi, -1);
        while (snd_seq_query_next_port(seq, pi) >= 0) {
            seq_port p;
            p.client = c;
            p.port = snd_seq_port_info_get_port(pi);
            p.client_name = snd_seq_client_info_get_name(ci);
            p.port_name = snd_seq_port_info_get_name(pi);
            p.kernel = snd_seq_client_info_get_type(ci) == SND_SEQ_KERNEL_CLIENT;
            p.caps = snd_seq_port_info_get_capability(pi);
            p.pid = snd_seq_client_info_get_pid(ci);
            if (!p.kernel)
                p.foreign = owner_refusal(p.pid, getuid());
            ports.push_back(p);
        }
    }
    snd_seq_port_info_free(pi);
    snd_seq_client_info_free(ci);
    return ports;
}

// A sequencer address with its port's name, for messages.
static std::string describe(const seq_addr &a, const std::vector<seq_port> &ports)
{
    const std::string number = std::to_string(a.client) + ":" + std::to_string(a.port);
    const auto p = std::find_if(ports.begin(), ports.end(), [&](const seq_port &q) {
        return q.client == a.client && q.port == a.port;
    });
    return p == ports.end() ? number : number + " '" + p->port_name + "' of '" + p->client_name + "'";
}

// Subscribe the target to the source unless that subscription exists.
static void subscribe_pair(const seq_addr &from, const seq_addr &to,
                           const std::vector<seq_port> &ports)
{
    snd_seq_port_subscribe_t *sub = nullptr;
    snd_seq_port_subscribe_malloc(&sub);
    snd_seq_addr_t s{static_cast<unsigned char>(from.client), static_cast<unsigned char>(from.port)};
    snd_seq_addr_t d{static_cast<unsigned char>(to.client), static_cast<unsigned char>(to.port)};
    snd_seq_port_subscribe_set_sender(sub, &s);
    snd_seq_port_subscribe_set_dest(sub, &d);
    if (snd_seq_get_port_subscription(seq, sub) != 0) {
        const int r = snd_seq_subscribe_port(seq, sub);
        if (r == 0)
            say("midi: connected %s to %s", describe(from, ports).c_str(),
                describe(to, ports).c_str());
        else if (r != -EBUSY)
            say("midi: cannot connect %s to %s: %s", describe(from, ports).c_str(),
                describe(to, ports).c_str(), snd_strerror(r));
    }
    snd_seq_port_subscribe_free(sub);
}

// True when the sequencer client is there under the program's name with
// the given process.
bool client_has_pid(int client, int pid)
{
    snd_seq_client_info_t *ci = nullptr;
    snd_seq_client_info_malloc(&ci);
    const bool same = snd_seq_get_any_client_info(seq, client, ci) >= 0 &&
                      client_name == snd_seq_client_info_get_name(ci) &&
                      snd_seq_client_info_get_pid(ci) == pid;
    snd_seq_client_info_free(ci);
    return same;
}

// Say once for each client of the program's name that is not this user's
// that it is not wired, and why.
static void report_foreign(const std::vector<seq_port> &refused)
{
    std::map<int, int> now;
    for (const seq_port &p : refused) {
        if (now.count(p.client))
            continue;
        now[p.client] = p.pid;
        const auto said = foreign_said.find(p.client);
        if (said == foreign_said.end() || said->second != p.pid)
            say("midi: not connecting the sequencer client %d '%s' (pid %d): %s; only this "
                "user's (uid %u) is wired",
                p.client, p.client_name.c_str(), p.pid, p.foreign.c_str(),
                static_cast<unsigned>(getuid()));
    }
    foreign_said = std::move(now);
}

// Subscribe the program's port to every source that the rule picks and that
// has not been tried since it (or the program's port) appeared: a
// subscription the user removed stays removed.
static void wire_midi()
{
    midi_dirty = false;
    const std::vector<seq_port> ports = list_seq_ports();
    track_peers(ports);
    std::vector<std::string> unmatched;
    const std::vector<seq_addr> sources = midi_sources(ports, midi_from, own_client, client_name,
                                                       unmatched);
    std::vector<seq_port> refused;
    const std::vector<seq_addr> targets = midi_targets(ports, client_name, refused);
    midi_wired_to = targets;
    report_foreign(refused);
    // Pairs whose ports are gone are forgotten, should an exit not have been
    // announced (the announce queue overflowed).
    for (auto i = midi_done.begin(); i != midi_done.end();) {
        bool there_from = false, there_to = false;
        for (const seq_port &p : ports) {
            there_from = there_from || (p.client == i->first.client && p.port == i->first.port);
            there_to = there_to || (p.client == i->second.client && p.port == i->second.port);
        }
        i = there_from && there_to ? std::next(i) : midi_done.erase(i);
    }
    if (targets.empty()) {
        if (!target_missing_said)
            say("midi: waiting for the sequencer client '%s'", client_name.c_str());
        target_missing_said = true;
        return;
    }
    target_missing_said = false;
    report_unmatched("midi", unmatched, midi_unmatched_said, midi_from.kind == midi_kind::names);
    for (const seq_addr &to : targets) {
        for (const seq_addr &from : sources) {
            if (midi_done.insert({from, to}).second)
                subscribe_pair(from, to, ports);
        }
    }
}

// Forget the tried pairs that involve a port or client that has gone.
static void forget_midi(int client, int port)
{
    for (auto i = midi_done.begin(); i != midi_done.end();) {
        const bool from = i->first.client == client && (port < 0 || i->first.port == port);
        const bool to = i->second.client == client && (port < 0 || i->second.port == port);
        i = from || to ? midi_done.erase(i) : std::next(i);
    }
}

// Open the sequencer and listen to its announce port; false when it cannot
// be opened yet.
bool open_sequencer()
{
    const int r = snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
    if (r < 0) {
        seq = nullptr;
        if (!seq_missing_said)
            say("midi: cannot open the ALSA sequencer (%s); trying again every second",
                snd_strerror(r));
        seq_missing_said = true;
        return false;
    }
    snd_seq_set_client_name(seq, own_name);
    // Room for a burst of announcements, such as a card's many ports at once.
    snd_seq_set_client_pool_input(seq, 1000);
    own_client = snd_seq_client_id(seq);
    const int port = snd_seq_create_simple_port(
        seq, "announce", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
        SND_SEQ_PORT_TYPE_APPLICATION);
    const int c = port < 0 ? port : snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM,
                                                         SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    if (c < 0) {
        say("midi: cannot listen to the sequencer's announcements (%s); trying again",
            snd_strerror(c));
        snd_seq_close(seq);
        seq = nullptr;
        return false;
    }
    if (seq_missing_said)
        say("midi: the ALSA sequencer is there");
    seq_missing_said = false;
    midi_dirty = true;
    return true;
}

// Read every announcement that is waiting and note what it changes.
static void read_announcements()
{
    for (;;) {
        snd_seq_event_t *ev = nullptr;
        const int r = snd_seq_event_input(seq, &ev);
        if (r == -ENOSPC) {
            // Announcements were lost: start again from the listing, as if
            // everything had just appeared.
            say("midi: the sequencer dropped announcements; connecting everything again");
            midi_done.clear();
            midi_dirty = true;
            continue;
        }
        if (r < 0 || !ev)
            return;
        switch (ev->type) {
        case SND_SEQ_EVENT_PORT_EXIT:
            forget_midi(ev->data.addr.client, ev->data.addr.port);
            midi_dirty = true;
            break;
        case SND_SEQ_EVENT_CLIENT_EXIT:
            forget_midi(ev->data.addr.client, -1);
            midi_dirty = true;
            break;
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_CLIENT_CHANGE:
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_CHANGE:
            midi_dirty = true;
            break;
        default:
            break;
        }
    }
}

// The sequencer's part of a pass: open it when it is missing and its retry
// is due, take its announcements, and wire what they changed.
void sequencer_pass(double now)
{
    if (!seq && now >= seq_next_try) {
        seq_next_try = now + retry_seq;
        open_sequencer();
    }
    if (seq)
        read_announcements();
    if (seq && midi_dirty)
        wire_midi();
}

// The sequencer's poll descriptors, at most room of them; 0 when it is not open.
int sequencer_poll_descriptors(pollfd *fds, int room)
{
    if (!seq)
        return 0;
    const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
    if (count <= 0 || count > room)
        return 0;
    return snd_seq_poll_descriptors(seq, fds, static_cast<unsigned int>(room), POLLIN);
}

// True while the connector has its sequencer client.
bool sequencer_open()
{
    return seq != nullptr;
}

void close_sequencer()
{
    if (seq)
        snd_seq_close(seq);
    seq = nullptr;
}

// How the sequencer side stands, for the service manager's status line: how
// many source ports the program's port is subscribed from now (by this
// connector or by hand).
std::string midi_status()
{
    if (!seq)
        return "no ALSA sequencer";
    if (midi_wired_to.empty())
        return "waiting for the sequencer client '" + client_name + "'";
    std::set<std::pair<int, int>> sources;
    snd_seq_query_subscribe_t *q = nullptr;
    snd_seq_query_subscribe_malloc(&q);
    for (const seq_addr &to : midi_wired_to) {
        const snd_seq_addr_t root{static_cast<unsigned char>(to.client),
                                  static_cast<unsigned char>(to.port)};
        snd_seq_query_subscribe_set_root(q, &root);
        snd_seq_query_subscribe_set_type(q, SND_SEQ_QUERY_SUBS_WRITE);
        for (int i = 0;; i++) {
            snd_seq_query_subscribe_set_index(q, i);
            if (snd_seq_query_port_subscribers(seq, q) < 0)
                break;
            const snd_seq_addr_t *from = snd_seq_query_subscribe_get_addr(q);
            sources.insert({from->client, from->port});
        }
    }
    snd_seq_query_subscribe_free(q);
    return std::to_string(sources.size()) + " MIDI source" + (sources.size() == 1 ? "" : "s") +
           " wired";
}
