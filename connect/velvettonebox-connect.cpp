// velvettonebox-connect: keeps velvetToneBox wired on a box that nobody
// attends. MIDI sources are subscribed to the program's sequencer port when
// they appear (listening to the sequencer's announce port), its JACK output is
// connected to playback ports each time it appears, and a program that has
// lost its JACK server is ended so that its service starts it again.
//
// One thread does all the work. The JACK and ALSA libraries' own threads only
// record what happened and wake it; SIGINT and SIGTERM are blocked everywhere
// except inside the loop's ppoll, so their handler only records as well.

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

// The command the program's unit runs; only a process running the file that
// PATH gives for it is ever ended, whatever --client says.
static const char program_executable[] = "velvetToneBox";
static const char own_name[] = "velvettonebox-connect";

// How long a program's sequencer client may be without its JACK client before
// it is taken for deaf: a pass for one that outlived a server (it never opens
// a new client by itself), long for one that may still be starting.
static constexpr double grace_outlived = 0.25;
static constexpr double grace_starting = 10.0;
// A program that is still there this long after SIGTERM gets one more; its
// second signal ends it at once.
static constexpr double signal_repeat = 3.0;
static constexpr int loop_timeout_ms = 250;
static constexpr double retry_jack = 0.25;
static constexpr double retry_seq = 1.0;
// Passes (of loop_timeout_ms at the most) that a refused JACK connection is
// tried in before it is reported.
static constexpr int audio_tries = 8;
// A server whose last cycle began this long ago does not answer (it hangs, or
// was stopped): a program's jack_client_open then hangs too, and no program
// is ended until the server runs again.
static constexpr double stall_limit = 1.0;

enum class midi_kind { hardware, all, none, names };
enum class audio_kind { physical, none, names };

struct midi_rule {
    midi_kind kind = midi_kind::hardware;
    std::vector<std::string> names;
};

struct audio_rule {
    audio_kind kind = audio_kind::physical;
    std::vector<std::string> names;
};

// One sequencer port as a listing shows it, with its client's particulars.
struct seq_port {
    int client = 0;
    int port = 0;
    std::string client_name;
    std::string port_name;
    bool kernel = false;    // the client lives in the kernel (a card, a device)
    unsigned int caps = 0;  // SND_SEQ_PORT_CAP_* bits
    int pid = -1;           // the client's process, -1 when the kernel gives none
    std::string foreign;    // why the process is not this user's; "" when it is
};

struct seq_addr {
    int client = 0;
    int port = 0;
};

// Addresses in the order of client, then port, for the sets of pairs.
static bool operator<(const seq_addr &a, const seq_addr &b)
{
    return a.client != b.client ? a.client < b.client : a.port < b.port;
}

// What the connector knows of one sequencer client of the program's name.
struct program_peer {
    int pid = -1;
    int pidfd = -1;         // the client's process, pinned when first seen; -1: none

    bool outlived = false;  // it was there when a JACK server went away
    double deaf_since = 0;  // when it was first seen with no JACK client; 0: not
    int signals = 0;        // SIGTERMs sent
    double last_signal = 0;
    bool reported = false;  // a refusal or a give-up has been printed
};

// The frame count of the server's last cycle and when it was first seen.
struct cycle_watch {
    jack_nframes_t frames = 0;
    double since = -1;  // -1: nothing seen yet
};

// Options.
static midi_rule midi_from;
static audio_rule audio_to;
static std::string client_name;  // the program's clients, set by parse_options
static std::string option_error;

// Signals, and the wake-up that the libraries' threads use.
static volatile sig_atomic_t stop_signal = 0;
static int wake_fd = -1;

// The sequencer side.
static snd_seq_t *seq = nullptr;
static int own_client = -1;
static double seq_next_try = 0;
static bool seq_missing_said = false;
static bool midi_dirty = false;
static std::set<std::pair<seq_addr, seq_addr>> midi_done;  // pairs tried since they appeared
static std::map<int, program_peer> peers;                  // by sequencer client
static std::set<std::string> midi_unmatched_said;
static bool target_missing_said = false;
static std::map<int, int> foreign_said;  // targets refused as another user's: client, pid

// The JACK side.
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

// Seconds on the monotonic clock.
static double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Print one line on standard output, which is line-buffered for the journal.
static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
}

// The usage text: the synopsis line, then what each option takes.
static void print_usage(FILE *to)
{
    fprintf(to,
            "usage: velvettonebox-connect [--midi-from RULE] [--audio-to RULE] [--client NAME]\n");
    if (to != stdout)
        return;
    fprintf(to,
            "Keeps the program's sequencer port and JACK output connected.\n"
            "  --midi-from RULE  hardware (default): every kernel client's readable port but\n"
            "                    System and Midi Through; all: every other client's; none;\n"
            "                    or a comma-separated list of client names, port names and\n"
            "                    CLIENT:PORT (names or numbers)\n"
            "  --audio-to RULE   physical (default): the first two physical playback ports;\n"
            "                    none; or a comma-separated list of port names (CLIENT:PORT)\n"
            "  --client NAME     the program's sequencer and JACK client (velvetToneBox)\n"
            "  --help            this text\n");
}

// Split a comma-separated list into its items, white space around each
// removed; false when an item is empty.
static bool split_list(const std::string &text, std::vector<std::string> &items)
{
    items.clear();
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string raw = text.substr(from, comma == std::string::npos ? std::string::npos
                                                                              : comma - from);
        const size_t first = raw.find_first_not_of(" \t");
        if (first == std::string::npos)
            return false;
        items.push_back(raw.substr(first, raw.find_last_not_of(" \t") - first + 1));
        if (comma == std::string::npos)
            return true;
        from = comma + 1;
    }
}

// Read a --midi-from rule; false (with option_error set) when it is bad.
static bool parse_midi_rule(const std::string &text, midi_rule &rule)
{
    rule = midi_rule{};
    if (text == "hardware" || text == "all" || text == "none") {
        rule.kind = text == "hardware" ? midi_kind::hardware
                    : text == "all"    ? midi_kind::all
                                       : midi_kind::none;
        return true;
    }
    rule.kind = midi_kind::names;
    if (!split_list(text, rule.names)) {
        option_error = "--midi-from: an empty name in \"" + text + "\"";
        return false;
    }
    return true;
}

// Read an --audio-to rule; false (with option_error set) when it is bad.
static bool parse_audio_rule(const std::string &text, audio_rule &rule)
{
    rule = audio_rule{};
    if (text == "physical" || text == "none") {
        rule.kind = text == "physical" ? audio_kind::physical : audio_kind::none;
        return true;
    }
    rule.kind = audio_kind::names;
    if (!split_list(text, rule.names)) {
        option_error = "--audio-to: an empty port name in \"" + text + "\"";
        return false;
    }
    const auto bare = std::find_if(rule.names.begin(), rule.names.end(), [](const std::string &n) {
        return n.find(':') == std::string::npos;
    });
    if (bare != rule.names.end()) {
        option_error = "--audio-to: \"" + *bare + "\" is not a JACK port name (CLIENT:PORT)";
        return false;
    }
    return true;
}

// Read the command line into the options: 0 to run, 1 when --help asked for
// the usage, 2 when it is bad (option_error says why).
static int parse_options(int argc, char **argv)
{
    midi_from = midi_rule{};
    audio_to = audio_rule{};
    client_name = "velvetToneBox";
    option_error.clear();
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h")
            return 1;
        std::string value;
        bool has_value = false;
        const size_t eq = opt.find('=');
        if (opt.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt.resize(eq);
            has_value = true;
        }
        if (opt != "--midi-from" && opt != "--audio-to" && opt != "--client") {
            option_error = "unknown option \"" + opt + "\"";
            return 2;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                option_error = opt + " needs a value";
                return 2;
            }
            value = argv[++i];
        }
        if (opt == "--client") {
            // The sequencer keeps 63 bytes of a client's name, as JACK does.
            if (value.empty() || value.size() > 63) {
                option_error = "--client: the name must have 1 to 63 bytes";
                return 2;
            }
            client_name = value;
        } else if (opt == "--midi-from" ? !parse_midi_rule(value, midi_from)
                                        : !parse_audio_rule(value, audio_to)) {
            return 2;
        }
    }
    return 0;
}

// True when the port may be subscribed from by a third client: readable,
// open to subscription and not hidden.
static bool port_readable(const seq_port &p)
{
    const unsigned int need = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    return (p.caps & need) == need && !(p.caps & SND_SEQ_PORT_CAP_NO_EXPORT);
}

// True when the port may be subscribed to by a third client.
static bool port_writable(const seq_port &p)
{
    const unsigned int need = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    return (p.caps & need) == need && !(p.caps & SND_SEQ_PORT_CAP_NO_EXPORT);
}

// True when a list item names the port: its client's name, its own name, or
// CLIENT:PORT with each part a name or a number.
static bool item_names_port(const std::string &item, const seq_port &p)
{
    if (item == p.client_name || item == p.port_name)
        return true;
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string c = item.substr(0, colon);
    const std::string n = item.substr(colon + 1);
    const bool client_ok = c == p.client_name || c == std::to_string(p.client);
    return client_ok && (n == p.port_name || n == std::to_string(p.port));
}

// The ports of the program's client that belong to this user: the targets of
// every MIDI subscription. A client of the program's name that is another
// user's (or whose owner is unknown) is never one: its ports go to refused.
static std::vector<seq_addr> midi_targets(const std::vector<seq_port> &ports,
                                          const std::string &name,
                                          std::vector<seq_port> &refused)
{
    std::vector<seq_addr> found;
    refused.clear();
    for (const seq_port &p : ports) {
        if (p.client_name != name || p.kernel || !port_writable(p))
            continue;
        if (p.foreign.empty())
            found.push_back({p.client, p.port});
        else
            refused.push_back(p);
    }
    return found;
}

// The source ports that the rule picks from a listing; the rule's items (or
// the rule's own name) that pick nothing go to unmatched. The connector
// itself, System and the program's own client are never sources.
static std::vector<seq_addr> midi_sources(const std::vector<seq_port> &ports, const midi_rule &rule,
                                          int self, const std::string &name,
                                          std::vector<std::string> &unmatched)
{
    std::vector<seq_addr> found;
    std::vector<bool> item_used(rule.names.size(), false);
    unmatched.clear();
    for (const seq_port &p : ports) {
        if (p.client == SND_SEQ_CLIENT_SYSTEM || p.client == self || p.client_name == name ||
            !port_readable(p))
            continue;
        bool take = false;
        switch (rule.kind) {
        case midi_kind::hardware:
            take = p.kernel && p.client_name != "Midi Through";
            break;
        case midi_kind::all:
            take = true;
            break;
        case midi_kind::none:
            break;
        case midi_kind::names:
            for (size_t i = 0; i < rule.names.size(); i++) {
                if (item_names_port(rule.names[i], p)) {
                    item_used[i] = true;
                    take = true;
                }
            }
            break;
        }
        if (take)
            found.push_back({p.client, p.port});
    }
    if (rule.kind == midi_kind::names) {
        for (size_t i = 0; i < rule.names.size(); i++)
            if (!item_used[i])
                unmatched.push_back(rule.names[i]);
    } else if (found.empty() && rule.kind != midi_kind::none) {
        unmatched.emplace_back(rule.kind == midi_kind::hardware ? "hardware" : "all");
    }
    return found;
}

// The playback ports that the rule picks, given the server's physical
// playback ports in its own order and every audio input port it has; the
// named ports it lacks go to unmatched.
static std::vector<std::string> audio_targets(const std::vector<std::string> &physical,
                                              const std::vector<std::string> &inputs,
                                              const audio_rule &rule,
                                              std::vector<std::string> &unmatched)
{
    std::vector<std::string> found;
    unmatched.clear();
    if (rule.kind == audio_kind::physical) {
        for (size_t i = 0; i < physical.size() && i < 2; i++)
            found.push_back(physical[i]);
        if (found.empty())
            unmatched.emplace_back("physical");
        return found;
    }
    for (const std::string &n : rule.names) {
        bool there = false;
        for (const std::string &in : inputs)
            there = there || in == n;
        if (there)
            found.push_back(n);
        else
            unmatched.push_back(n);
    }
    return found;
}

// Why the process is not the given user's, or "" when it is: its real and
// its effective uid must both be the user's.
static std::string owner_refusal(int pid, uid_t uid)
{
    if (pid <= 0)
        return "the sequencer gives no process for it";
    FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (!status)
        return "its process is gone";
    long real = -1, effective = -1;
    char line[256];
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "Uid:", 4) == 0) {
            char *end = nullptr;
            real = strtol(line + 4, &end, 10);
            effective = strtol(end, nullptr, 10);
        }
    }
    fclose(status);
    if (real != static_cast<long>(uid) || effective != static_cast<long>(uid))
        return "it belongs to another user (uid " + std::to_string(real) + ")";
    return "";
}

// The file that the program's unit starts for name, found as env(1) finds it
// there: name itself when it has a slash, or else the first executable file
// of that name in a folder of path (an empty folder is the current one; no
// PATH at all is the C library's default). "" when there is none.
static std::string program_on_path(const std::string &name, const char *path)
{
    const auto runnable = [](const std::string &f) {
        struct stat st {};
        return stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(f.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos)
        return runnable(name) ? name : "";
    const std::string dirs = path ? path : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
        const size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
        if (dir.empty())
            dir = ".";
        const std::string file = dir + "/" + name;
        if (runnable(file))
            return file;
        if (colon == std::string::npos)
            return "";
        from = colon + 1;
    }
}

// Why the process may not be ended as a deaf program, or "" when it may: it
// must belong to the given user and run the program's file (the same file,
// by device and inode, as program names). A name alone (its command, its
// arguments, its file's name) never qualifies a process.
static std::string peer_refusal(int pid, uid_t uid, const std::string &program)
{
    if (pid == getpid())
        return "it is this process";
    const std::string owner = owner_refusal(pid, uid);
    if (!owner.empty())
        return owner;
    if (program.empty())
        return std::string("there is no ") + program_executable + " on PATH to compare it with";
    const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    struct stat running {}, installed {};
    char exe[4096];
    const ssize_t n = readlink(exe_link.c_str(), exe, sizeof exe - 1);
    if (n < 0 || stat(exe_link.c_str(), &running) != 0)
        return std::string("its executable cannot be read (") + strerror(errno) + ")";
    std::string path(exe, static_cast<size_t>(n));
    if (stat(program.c_str(), &installed) == 0 && running.st_dev == installed.st_dev &&
        running.st_ino == installed.st_ino)
        return "";
    // A program whose file an upgrade replaced is still the program: its
    // removed file stood at the very path.
    const std::string deleted = " (deleted)";
    if (running.st_nlink == 0 && path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        path.substr(0, path.size() - deleted.size()) == program)
        return "";
    return "its executable is " + path + ", not " + program;
}

// Note the frame count of the server's last cycle, read at now: true when it
// has stood still for longer than stall_limit, and the server does not
// answer. (Its clock is no guide: after a stop it catches up slowly.)
static bool cycle_stalled(cycle_watch &w, jack_nframes_t frames, double now)
{
    if (w.since < 0 || frames != w.frames) {
        w.frames = frames;
        w.since = now;
    }
    return now - w.since > stall_limit;
}

// True when a program's sequencer client has been without its JACK client
// for longer than its grace.
static bool grace_over(const program_peer &p, double now)
{
    return p.deaf_since > 0 && now - p.deaf_since >= (p.outlived ? grace_outlived : grace_starting);
}

// Record a stop signal; the loop ends at its next pass.
static void on_stop_signal(int sig)
{
    stop_signal = sig;
}

// Wake the main loop from a library thread.
static void wake_loop()
{
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
        // The counter is full, so the loop has been woken already.
    }
}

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

// libasound's own error printing is replaced by the connector's messages.
static void on_alsa_error(const char *, int, const char *, int, const char *, ...)
{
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

// The JACK server went away or dropped this client (a library thread).
static void on_jack_shutdown_info(jack_status_t, const char *reason, void *)
{
    snprintf(jack_gone_reason, sizeof jack_gone_reason, "%s", reason ? reason : "");
    jack_gone.store(true, std::memory_order_release);
    wake_loop();
}

// The same without a reason: PipeWire's libjack calls only this one.
static void on_jack_shutdown(void *)
{
    jack_gone.store(true, std::memory_order_release);
    wake_loop();
}

// Take the sequencer's listing of every client's ports.
static std::vector<seq_port> list_seq_ports()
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

// Print, once until it changes, which items of a rule match nothing now.
static void report_unmatched(const char *side, const std::vector<std::string> &unmatched,
                             std::set<std::string> &said)
{
    std::set<std::string> now(unmatched.begin(), unmatched.end());
    for (const std::string &u : now) {
        if (said.count(u))
            continue;
        if (u == "hardware")
            say("midi: no hardware MIDI port yet; each one is connected when it appears");
        else if (u == "all")
            say("midi: no other client has a readable port yet; each one is connected when it "
                "appears");
        else if (u == "physical")
            say("audio: the JACK server has no physical playback ports");
        else
            say("%s: nothing matches \"%s\" yet; it is connected when it appears", side,
                u.c_str());
    }
    said = now;
}

// True when the sequencer client is there under the program's name with
// the given process.
static bool client_has_pid(int client, int pid)
{
    snd_seq_client_info_t *ci = nullptr;
    snd_seq_client_info_malloc(&ci);
    const bool same = snd_seq_get_any_client_info(seq, client, ci) >= 0 &&
                      client_name == snd_seq_client_info_get_name(ci) &&
                      snd_seq_client_info_get_pid(ci) == pid;
    snd_seq_client_info_free(ci);
    return same;
}

// A handle on the process of a program's sequencer client, taken when the
// client is first seen, so that the signal sent seconds later can only reach
// that very process and never one that has its number since. -1 when the
// process is not the client's any more (or pidfds are missing: kernels
// before 5.3).
static int pin_process(int client, int pid)
{
    if (pid <= 0)
        return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Opened after the listing: the client must still have the process, so
    // that the handle is on the client's process and no successor's.
    if (pidfd >= 0 && !client_has_pid(client, pid)) {
        close(pidfd);
        return -1;
    }
    return pidfd;
}

// Note the program's sequencer clients as the listing shows them.
static void track_peers(const std::vector<seq_port> &ports)
{
    std::map<int, program_peer> seen;
    for (const seq_port &p : ports) {
        if (p.client_name != client_name || p.kernel || seen.count(p.client))
            continue;
        auto old = peers.find(p.client);
        program_peer peer;
        if (old != peers.end() && old->second.pid == p.pid) {
            peer = old->second;
            old->second.pidfd = -1;
        } else {
            peer.pid = p.pid;
            peer.pidfd = pin_process(p.client, p.pid);
        }
        seen[p.client] = peer;
    }
    for (auto &gone : peers)
        if (gone.second.pidfd >= 0)
            close(gone.second.pidfd);
    peers = std::move(seen);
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
    report_unmatched("midi", unmatched, midi_unmatched_said);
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
static bool open_sequencer()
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
    if (jack_activate(jack) != 0) {
        say("audio: the JACK server does not let this client run; trying again");
        jack_client_close(jack);
        jack = nullptr;
        return false;
    }
    say("audio: on the JACK server, %u frames per second", jack_get_sample_rate(jack));
    jack_waiting_said = false;
    out_waiting_said = false;
    audio_done.clear();
    audio_attempts.clear();
    audio_unmatched_said.clear();
    jack_dirty.store(true);
    return true;
}

// Close the client of a server that went away, and note that every program
// on the sequencer has now outlived its server.
static void drop_jack()
{
    say("audio: the JACK server went away%s%s; waiting for the next", jack_gone_reason[0] ? ": " : "",
        jack_gone_reason);
    jack_client_close(jack);
    jack = nullptr;
    stall_said = false;
    cycle = cycle_watch{};
    for (auto &p : peers) {
        p.second.outlived = true;
        p.second.deaf_since = 0;
    }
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
    report_unmatched("audio", unmatched, audio_unmatched_said);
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

// True when this kernel has pidfds (5.3 and later).
static bool pidfds_work()
{
    static const bool work = [] {
        const long fd = syscall(SYS_pidfd_open, getpid(), 0);
        if (fd >= 0)
            close(static_cast<int>(fd));
        return fd >= 0 || errno != ENOSYS;
    }();
    return work;
}

// Send SIGTERM to the process of the program's sequencer client through the
// handle taken when the client was first seen, after checking it again: the
// same user, the program's file, and still the process of that client.
// Returns "" when sent, or why not.
static std::string end_program(int client, const program_peer &peer)
{
    if (peer.pidfd < 0 && pidfds_work())
        return "its process could not be pinned when its client appeared";
    std::string why = peer_refusal(peer.pid, getuid(),
                                   program_on_path(program_executable, getenv("PATH")));
    if (why.empty() && !client_has_pid(client, peer.pid))
        why = "its sequencer client has changed";
    if (why.empty()) {
        // The handle reaches the process it was taken on or none: a process
        // that has ended leaves ESRCH, whoever has its number now. Without
        // pidfds the checks above are the guard.
        const long r = peer.pidfd >= 0
                           ? syscall(SYS_pidfd_send_signal, peer.pidfd, SIGTERM, nullptr, 0)
                           : kill(peer.pid, SIGTERM);
        if (r != 0)
            why = errno == ESRCH ? "its process is gone"
                                 : std::string("the signal failed (") + strerror(errno) + ")";
    }
    return why;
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

// End a program whose sequencer client has had no JACK client on this server
// for longer than its grace, so that its service starts it afresh.
static void end_deaf_programs(bool answers)
{
    const double now = now_seconds();
    const bool heard = jack_port_by_name(jack, (client_name + ":Out").c_str()) != nullptr;
    // On a server that does not answer, a program's open hangs: ending it
    // there, again and again, would break the server's state for every
    // client on the machine. Each grace begins again once it answers.
    for (auto &entry : peers) {
        program_peer &p = entry.second;
        if (!answers) {
            p.deaf_since = 0;
            continue;
        }
        if (heard) {
            p.deaf_since = 0;
            p.outlived = false;
            continue;
        }
        if (p.deaf_since == 0)
            p.deaf_since = now;
        if (!grace_over(p, now) || (p.signals > 0 && now - p.last_signal < signal_repeat))
            continue;
        if (p.signals >= 2) {
            if (!p.reported)
                say("restart: '%s' (pid %d) is still there after two SIGTERMs; leaving it",
                    client_name.c_str(), p.pid);
            p.reported = true;
            continue;
        }
        const std::string why = end_program(entry.first, p);
        if (why.empty()) {
            say("restart: '%s' (pid %d, sequencer client %d) has no JACK client on this server; "
                "%s it with SIGTERM so that its service starts it again",
                client_name.c_str(), p.pid, entry.first, p.signals ? "again ending" : "ending");
            p.signals++;
            p.last_signal = now;
        } else if (!p.reported) {
            say("restart: '%s' (sequencer client %d) has no JACK client on this server, but it "
                "is not ended: %s",
                client_name.c_str(), entry.first, why.c_str());
            p.reported = true;
        }
    }
}

// Wait for the sequencer, the wake-up, a signal or the time-out.
static void wait_for_work(const sigset_t &unblocked)
{
    pollfd fds[9];
    nfds_t n = 0;
    fds[n++] = {wake_fd, POLLIN, 0};
    if (seq) {
        const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
        if (count > 0 && count <= 8)
            n += static_cast<nfds_t>(snd_seq_poll_descriptors(seq, fds + 1, 8, POLLIN));
    }
    const timespec timeout{0, loop_timeout_ms * 1000000L};
    if (ppoll(fds, n, &timeout, &unblocked) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        if (read(wake_fd, &count, sizeof count) < 0) {
            // Nothing was waiting after all.
        }
    }
}

// One pass of the loop: (re)open what is missing, then wire what changed.
static void run_pass()
{
    const double now = now_seconds();
    if (!seq && now >= seq_next_try) {
        seq_next_try = now + retry_seq;
        open_sequencer();
    }
    if (jack && jack_gone.load(std::memory_order_acquire)) {
        drop_jack();
        jack_next_try = now + retry_jack;
    }
    if (!jack && now >= jack_next_try) {
        jack_next_try = now + retry_jack;
        open_jack();
    }
    if (seq)
        read_announcements();
    if (seq && midi_dirty)
        wire_midi();
    // Connections are requests that a server which does not answer holds.
    const bool answers = !jack || jack_answers();
    if (jack && answers && (jack_dirty.load() || audio_retry))
        wire_audio();
    if (jack && seq)
        end_deaf_programs(answers);
}

int main(int argc, char **argv)
{
    const int parsed = parse_options(argc, argv);
    if (parsed == 1) {
        print_usage(stdout);
        return 0;
    }
    if (parsed == 2) {
        fprintf(stderr, "%s: %s\n", own_name, option_error.c_str());
        print_usage(stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Blocked before any library starts a thread, so that every thread
    // inherits the mask and only the loop's ppoll takes the signals.
    sigset_t stops, unblocked;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        fprintf(stderr, "%s: cannot create an event counter: %s\n", own_name, strerror(errno));
        return 1;
    }
    jack_set_error_function(on_jack_error);
    jack_set_info_function(on_jack_info);
    snd_lib_error_set_handler(on_alsa_error);
    say("velvettonebox-connect: wiring '%s'", client_name.c_str());
    while (!stop_signal) {
        run_pass();
        wait_for_work(unblocked);
    }
    say("velvettonebox-connect: stopping on SIG%s", stop_signal == SIGINT ? "INT" : "TERM");
    // A client is closed with a request that a stopped server never answers.
    if (jack && !jack_gone.load() && !stall_said)
        jack_client_close(jack);
    if (seq)
        snd_seq_close(seq);
    return 0;
}
