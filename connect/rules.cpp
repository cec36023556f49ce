// The connector's command line, and the choices it makes from what the
// sequencer and the JACK server list: pure, and tested in-process.

#include "connect.h"

#include <algorithm>
#include <cmath>

midi_rule midi_from;
audio_rule audio_to;
std::string client_name;
std::string option_error;

// The usage text: the synopsis line, then what each option takes.
void print_usage(FILE *to)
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
bool parse_midi_rule(const std::string &text, midi_rule &rule)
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
bool parse_audio_rule(const std::string &text, audio_rule &rule)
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
int parse_options(int argc, char **argv)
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
std::vector<seq_addr> midi_targets(const std::vector<seq_port> &ports,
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
std::vector<seq_addr> midi_sources(const std::vector<seq_port> &ports, const midi_rule &rule,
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
std::vector<std::string> audio_targets(const std::vector<std::string> &physical,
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

// Note the frame count of the server's last cycle, read at now: true when it
// has stood still for longer than stall_limit, and the server does not
// answer. (Its clock is no guide: after a stop it catches up slowly.)
bool cycle_stalled(cycle_watch &w, jack_nframes_t frames, double now)
{
    if (w.since < 0 || frames != w.frames) {
        w.frames = frames;
        w.since = now;
    }
    return now - w.since > stall_limit;
}

// What a player must know of a server's rate: "" at the tuned rate, or else
// a line that names the rate, how far off every note plays and what to
// change. (The decays run faster or slower by the same ratio.)
std::string rate_warning(unsigned int rate)
{
    if (rate == tuned_rate || rate == 0)
        return "";
    const double cents = 1200.0 * std::log2(static_cast<double>(rate) / tuned_rate);
    const long whole = std::lround(std::fabs(cents));
    const std::string by = whole == 0   ? "less than a cent"
                           : whole == 1 ? "1 cent"
                                        : std::to_string(whole) + " cents";
    return "audio: the JACK server runs at " + std::to_string(rate) +
           " frames per second: every note plays " + by + (cents > 0 ? " sharp" : " flat") +
           "; run it at " + std::to_string(tuned_rate) + " (see velvettonebox-connect(1))";
}

// The line for xruns seen over the last seconds: how many, the longest delay
// the server measured (a server that runs on without a late client, as an
// asynchronous jackd does, measures none), and its DSP load in percent.
std::string xrun_line(unsigned int xruns, double seconds, float longest_us, float load)
{
    char line[200];
    const char *s = xruns == 1 ? "" : "s";
    const double over = std::max(1.0, std::round(seconds));
    if (longest_us > 0)
        snprintf(line, sizeof line,
                 "audio: %u xrun%s in the last %.0f s, the longest %.1f ms late; DSP load %.0f %%",
                 xruns, s, over, longest_us / 1000.0, static_cast<double>(load));
    else
        snprintf(line, sizeof line,
                 "audio: %u xrun%s in the last %.0f s (clients that did not finish their cycle "
                 "in time); DSP load %.0f %%",
                 xruns, s, over, static_cast<double>(load));
    return line;
}
