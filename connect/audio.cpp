// The JACK side: the connector's client, the port events its notification
// thread passes on, the audio connections, and whether the server answers.

#include "connect.h"

#include <jack/statistics.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static constexpr double retry_jack = 0.25;
// Passes (of the loop's time-out at the most) that a refused JACK connection
// is tried in before it is reported.
static constexpr int audio_tries = 8;

static jack_client_t *jack = nullptr;
static double jack_next_try = 0;
static bool jack_waiting_said = false;
static std::atomic<bool> jack_gone{false};
static std::atomic<bool> jack_dirty{false};
static std::atomic<bool> jack_errors_shown{false};
static char jack_gone_reason[256];
static bool out_waiting_said = false;
static std::set<std::string> audio_done;           // targets tried since both ports appeared
static std::map<std::string, int> audio_attempts;  // connections refused so far, by target
static bool audio_retry = false;
static bool stall_said = false;  // the server has been said not to answer
static std::atomic<unsigned int> server_rate{0};  // from the rate callback's thread
static unsigned int rate_said = 0;                // 0: none yet on this server
// A PipeWire graph that is free to switch takes the rate a client joining it
// asks for (this connector's unit asks for 44100) a moment after the client
// is activated, having first told it the rate it ran at: the first rate line
// on a server waits this long, so that it names the rate the graph settles at.
static constexpr double rate_settle = 0.5;
static double rate_due = 0;

// Xruns: counted, with the longest delay, by the notification thread; taken
// and said (at most once in xrun_line_every) by the main thread.
static constexpr double xrun_line_every = 60.0;
// The xruns that begin a line are given this long for the rest of a burst.
static constexpr double xrun_gather = 1.0;
static std::atomic<unsigned int> xruns_counted{0};
static std::atomic<float> xrun_longest_us{0};
static unsigned int xruns_taken = 0;
static std::vector<std::pair<double, unsigned int>> xrun_minute;  // when, how many
static unsigned int xruns_unsaid = 0;
static float unsaid_longest_us = 0;
static double unsaid_since = 0;
static double xrun_said_at = -xrun_line_every;
static cycle_watch cycle;

// Ports registered and unregistered, by name, from the notification thread to
// the main thread: one writer, one reader, no lock. A server gives a port that
// comes back the id (and uuid) it had, so only these events tell a new
// appearance from the old one.
struct port_event {
    char name[320];  // jack_port_name_size() of jackd2
    bool registered;
};
static constexpr unsigned int port_event_room = 128;
static port_event port_events[port_event_room];
static std::atomic<unsigned int> port_events_written{0};
static std::atomic<unsigned int> port_events_read{0};
static std::atomic<bool> port_events_lost{false};
static std::set<std::string> audio_unmatched_said;

// JACK's error messages go to standard error only while the main thread asks
// for them (around its own connection calls); otherwise a server that is
// missing or going away would fill the journal.
static void on_jack_error(const char *message)
{
    if (jack_errors_shown.load())
        fprintf(stderr, "%s: JACK: %s\n", own_name, message);
}

// JACK's informational messages are never shown.
static void on_jack_info(const char *)
{
}

// Put both in place, before the first client is opened.
void set_up_jack_messages()
{
    jack_set_error_function(on_jack_error);
    jack_set_info_function(on_jack_info);
}

// A port came or went on the JACK server (its notification thread): pass its
// name on to the main thread.
static void on_jack_port(jack_port_id_t id, int registered, void *)
{
    const unsigned int w = port_events_written.load(std::memory_order_relaxed);
    // A server may have forgotten a port it unregisters; the main thread then
    // finds it gone from the list.
    jack_port_t *port = jack_port_by_id(jack, id);
    if (!port) {
        // Nothing to pass on.
    } else if (w - port_events_read.load(std::memory_order_acquire) >= port_event_room) {
        port_events_lost.store(true);
    } else {
        port_event &e = port_events[w % port_event_room];
        snprintf(e.name, sizeof e.name, "%s", jack_port_name(port));
        e.registered = registered != 0;
        port_events_written.store(w + 1, std::memory_order_release);
    }
    jack_dirty.store(true);
    wake_loop();
}

// The server's rate changed, or is told at activation (a library thread).
static int on_jack_rate(jack_nframes_t rate, void *)
{
    server_rate.store(rate);
    wake_loop();
    return 0;
}

// Say the server's rate when it is new, and what it does to the tone when it
// is not the tuned one.
static void say_rate(unsigned int rate)
{
    if (rate == rate_said)
        return;
    if (rate_said == 0)
        say("audio: on the JACK server, %u frames per second", rate);
    else
        say("audio: the JACK server now runs at %u frames per second", rate);
    const std::string warning = rate_warning(rate);
    if (!warning.empty())
        say("%s", warning.c_str());
    rate_said = rate;
}

// The server had an xrun (the notification thread): count it, and keep the
// longest delay until the main thread takes it.
static int on_jack_xrun(void *)
{
    const float late = jack_get_xrun_delayed_usecs(jack);
    float longest = xrun_longest_us.load();
    while (late > longest && !xrun_longest_us.compare_exchange_weak(longest, late)) {
    }
    xruns_counted.fetch_add(1);
    wake_loop();
    return 0;
}

// Take the xruns counted since the last pass; while they happen, say at most
// once a minute how many, the longest delay and the server's DSP load.
static void watch_xruns(double now)
{
    const unsigned int counted = xruns_counted.load();
    const unsigned int fresh = counted - xruns_taken;
    xruns_taken = counted;
    if (fresh > 0) {
        xrun_minute.emplace_back(now, fresh);
        if (xruns_unsaid == 0)
            unsaid_since = now;
        xruns_unsaid += fresh;
        unsaid_longest_us = std::max(unsaid_longest_us, xrun_longest_us.exchange(0));
    }
    const auto recent = std::find_if(xrun_minute.begin(), xrun_minute.end(), [&](const auto &x) {
        return now - x.first <= xrun_line_every;
    });
    xrun_minute.erase(xrun_minute.begin(), recent);
    if (xruns_unsaid == 0 || now - unsaid_since < xrun_gather ||
        now - xrun_said_at < xrun_line_every)
        return;
    say("%s", xrun_line(xruns_unsaid, now - unsaid_since, unsaid_longest_us, jack_cpu_load(jack))
                  .c_str());
    xruns_unsaid = 0;
    unsaid_longest_us = 0;
    xrun_said_at = now;
}

// The library thread that said the server went away, 0 where none did.
static std::atomic<pid_t> jack_gone_thread{0};

// The JACK server went away or dropped this client (a library thread, which
// ends soon after: see drop_jack).
static void on_jack_shutdown_info(jack_status_t, const char *reason, void *)
{
    snprintf(jack_gone_reason, sizeof jack_gone_reason, "%s", reason ? reason : "");
    jack_gone_thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
    jack_gone.store(true, std::memory_order_release);
    wake_loop();
}

// The same without a reason: PipeWire's libjack calls only this one.
static void on_jack_shutdown(void *)
{
    jack_gone.store(true, std::memory_order_release);
    wake_loop();
}

// The names jack_get_ports gives, in its order.
static std::vector<std::string> jack_port_names(unsigned long flags)
{
    std::vector<std::string> names;
    const char **list = jack_get_ports(jack, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    for (size_t i = 0; list && list[i]; i++)
        names.emplace_back(list[i]);
    jack_free(static_cast<void *>(list));
    return names;
}

// Open a client on the JACK server, if one runs; false when none answers.
static bool open_jack()
{
    jack_status_t status{};
    jack = jack_client_open(own_name, JackNoStartServer, &status);
    if (!jack) {
        if (!jack_waiting_said)
            say("audio: waiting for a JACK server");
        jack_waiting_said = true;
        return false;
    }
    jack_gone.store(false);
    jack_gone_reason[0] = '\0';
    jack_on_shutdown(jack, on_jack_shutdown, nullptr);
    jack_on_info_shutdown(jack, on_jack_shutdown_info, nullptr);
    jack_set_port_registration_callback(jack, on_jack_port, nullptr);
    server_rate.store(0);
    jack_set_sample_rate_callback(jack, on_jack_rate, nullptr);
    xruns_counted.store(0);
    xrun_longest_us.store(0);
    xruns_taken = 0;
    xruns_unsaid = 0;
    unsaid_longest_us = 0;
    xrun_minute.clear();
    jack_set_xrun_callback(jack, on_jack_xrun, nullptr);
    if (jack_activate(jack) != 0) {
        say("audio: the JACK server does not let this client run; trying again");
        jack_client_close(jack);
        jack = nullptr;
        return false;
    }
    rate_said = 0;
    rate_due = now_seconds() + rate_settle;
    jack_waiting_said = false;
    out_waiting_said = false;
    audio_done.clear();
    audio_attempts.clear();
    audio_unmatched_said.clear();
    jack_dirty.store(true);
    return true;
}

// A client whose server went away, not yet closed; the library thread that
// said so; and when it did.
static jack_client_t *dead_jack = nullptr;
static pid_t dead_jack_thread = 0;
static double dead_jack_since = 0;
// How long that thread may take to end before the client is given up
// unclosed.
static constexpr double dead_thread_limit = 2.0;

// True while thread tid of this process runs.
static bool thread_runs(pid_t tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Close the client of a server that went away once the library thread that
// said so has ended: jackd2's close cancels that thread, and cancelled in the
// middle of its shutdown it leaves a lock of the library taken, on which the
// close and every later open in this process then wait for good. A thread
// that has not ended within the limit keeps its client, which is never
// closed. False while the close still waits.
static bool close_dead_jack(double now)
{
    if (!dead_jack)
        return true;
    if (dead_jack_thread != 0 && thread_runs(dead_jack_thread)) {
        if (now - dead_jack_since <= dead_thread_limit)
            return false;
        say("audio: the old server's client is left open: its library thread did not end");
    } else {
        jack_client_close(dead_jack);
    }
    dead_jack = nullptr;
    return true;
}

// Note that the JACK server went away, for its client to be closed, and
// that every program on the sequencer has now outlived its server.
static void drop_jack(double now)
{
    say("audio: the JACK server went away%s%s; waiting for the next", jack_gone_reason[0] ? ": " : "",
        jack_gone_reason);
    dead_jack = jack;
    dead_jack_thread = jack_gone_thread.exchange(0);
    dead_jack_since = now;
    jack = nullptr;
    stall_said = false;
    cycle = cycle_watch{};
    peers_outlived();
    jack_waiting_said = true;
}

// Take the port events the notification thread passed on: the program's port
// (re)appearing makes every target new to it, a target going makes it new
// when it comes back. Events lost to a full queue count as everything new.
static void take_port_events(const std::string &out)
{
    if (port_events_lost.exchange(false)) {
        audio_done.clear();
        audio_attempts.clear();
    }
    const unsigned int w = port_events_written.load(std::memory_order_acquire);
    unsigned int r = port_events_read.load(std::memory_order_relaxed);
    for (; r != w; r++) {
        const port_event &e = port_events[r % port_event_room];
        if (e.name == out) {
            audio_done.clear();
            audio_attempts.clear();
        } else if (!e.registered) {
            audio_done.erase(e.name);
            audio_attempts.erase(e.name);
        }
    }
    port_events_read.store(r, std::memory_order_release);
}

// Connect the program's output to every target that the rule picks and that
// has not been tried since both ports appeared. The server refuses to connect
// a port of a client not yet active, as the program is for a moment after it
// registers its port, so a refusal is tried again on the next passes for a
// while before it is reported.
static void wire_audio()
{
    jack_dirty.store(false);
    audio_retry = false;
    const std::string out = client_name + ":Out";
    take_port_events(out);
    jack_port_t *src = jack_port_by_name(jack, out.c_str());
    if (!src) {
        if (!out_waiting_said)
            say("audio: waiting for %s", out.c_str());
        out_waiting_said = true;
        return;
    }
    out_waiting_said = false;
    const std::vector<std::string> inputs = jack_port_names(JackPortIsInput);
    for (auto i = audio_done.begin(); i != audio_done.end();)
        i = std::find(inputs.begin(), inputs.end(), *i) == inputs.end() ? audio_done.erase(i)
                                                                       : std::next(i);
    std::vector<std::string> unmatched;
    const std::vector<std::string> targets = audio_targets(
        jack_port_names(JackPortIsPhysical | JackPortIsInput), inputs, audio_to, unmatched);
    report_unmatched("audio", unmatched, audio_unmatched_said,
                     audio_to.kind == audio_kind::names);
    for (const std::string &t : targets) {
        if (!audio_done.insert(t).second || jack_port_connected_to(src, t.c_str()))
            continue;
        const bool last = ++audio_attempts[t] >= audio_tries;
        jack_errors_shown.store(last);
        const int r = jack_connect(jack, out.c_str(), t.c_str());
        jack_errors_shown.store(false);
        if (r == 0 || r == EEXIST) {
            say("audio: connected %s to %s", out.c_str(), t.c_str());
        } else if (last) {
            say("audio: cannot connect %s to %s (JACK error %d)", out.c_str(), t.c_str(), r);
        } else {
            audio_done.erase(t);
            audio_retry = true;
        }
    }
}

// True while the JACK server runs its cycles; said once each time that
// changes. A server that gives no cycle times (PipeWire's, while it has not
// run this client) is taken to answer.
static bool jack_answers()
{
    jack_nframes_t frames = 0;
    jack_time_t start = 0, next = 0;
    float period = 0;
    const bool stalled = jack_get_cycle_times(jack, &frames, &start, &next, &period) == 0 &&
                         cycle_stalled(cycle, frames, now_seconds());
    if (stalled && !stall_said)
        say("audio: the JACK server does not answer (no cycle for over %.0f s); no program is "
            "ended until it runs again",
            stall_limit);
    else if (!stalled && stall_said)
        say("audio: the JACK server answers again");
    stall_said = stalled;
    return !stalled;
}

// The JACK side of a pass: drop a server that went away, open the next when
// its retry is due, and wire what changed while the server answers. Returns
// whether it answers (true with no server: none hangs).
bool audio_pass(double now)
{
    if (jack && jack_gone.load(std::memory_order_acquire)) {
        drop_jack(now);
        jack_next_try = now + retry_jack;
    }
    if (!jack && close_dead_jack(now) && now >= jack_next_try) {
        jack_next_try = now + retry_jack;
        open_jack();
    }
    // Connections are requests that a server which does not answer holds.
    const bool answers = !jack || jack_answers();
    if (jack && now >= rate_due)
        say_rate(server_rate.load() != 0 ? server_rate.load() : jack_get_sample_rate(jack));
    if (jack)
        watch_xruns(now);
    if (jack && answers && (jack_dirty.load() || audio_retry))
        wire_audio();
    return answers;
}

// True when the server has the program's output port.
bool program_heard()
{
    return jack && jack_port_by_name(jack, (client_name + ":Out").c_str()) != nullptr;
}

// How the JACK side stands, for the service manager's status line.
std::string audio_status()
{
    if (!jack)
        return "waiting for a JACK server";
    if (stall_said)
        return "the JACK server does not answer";
    const unsigned int xruns =
        std::accumulate(xrun_minute.begin(), xrun_minute.end(), 0u,
                        [](unsigned int sum, const auto &x) { return sum + x.second; });
    const std::string minute = ", " + std::to_string(xruns) + " xrun" + (xruns == 1 ? "" : "s") +
                               " in the last minute";
    jack_port_t *out = jack_port_by_name(jack, (client_name + ":Out").c_str());
    if (!out)
        return "waiting for " + client_name + ":Out" + minute;
    const char **list = jack_port_get_all_connections(jack, out);
    size_t wired = 0;
    while (list && list[wired])
        wired++;
    jack_free(static_cast<void *>(list));
    return std::to_string(wired) + " output port" + (wired == 1 ? "" : "s") + minute;
}

// True while the connector has a client on a server.
bool jack_open()
{
    return jack != nullptr;
}

// Close the client, unless the server went away or does not answer: the
// close is a request that a stopped server never answers.
void close_jack()
{
    if (jack && !jack_gone.load() && !stall_said)
        jack_client_close(jack);
    jack = nullptr;
}
