// The connector's decisions in-process: its command line, which sequencer
// ports each MIDI rule picks from a listing like a real box's, which JACK
// ports each audio rule picks, and which processes it would ever end.

#include "connect.h"
#include "harness.h"
#include "unit_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

// argv for the parser, from strings that outlive the call.
std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> v;
    for (std::string &w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return v;
}

int parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "velvettonebox-connect");
    std::vector<char *> v = argv_of(words);
    return parse_options(static_cast<int>(words.size()), v.data());
}

struct option_case {
    std::vector<std::string> args;
    int status;                     // 0 run, 1 help, 2 bad
    midi_kind midi;
    std::vector<std::string> midi_names;
    audio_kind audio;
    std::vector<std::string> audio_names;
    std::string client;
    std::string error;              // a part of option_error when bad
};

}  // namespace

TEST(connect_options, rules_names_and_mistakes)
{
    const midi_kind hw = midi_kind::hardware, mn = midi_kind::names;
    const audio_kind ph = audio_kind::physical, an = audio_kind::names;
    const std::string vtb = "velvetToneBox";
    const option_case cases[] = {
        {{}, 0, hw, {}, ph, {}, vtb, ""},
        {{"--midi-from", "all", "--audio-to", "none"}, 0, midi_kind::all, {}, audio_kind::none, {},
         vtb, ""},
        {{"--midi-from=none", "--client=other"}, 0, midi_kind::none, {}, ph, {}, "other", ""},
        // Names keep their inner spaces; the spaces around each item go.
        {{"--midi-from", " Keystation 49 MK3 , 20:0,Virtual Raw MIDI 1-0"}, 0, mn,
         {"Keystation 49 MK3", "20:0", "Virtual Raw MIDI 1-0"}, ph, {}, vtb, ""},
        {{"--audio-to", "system:playback_3,rec:in_1"}, 0, hw, {}, an,
         {"system:playback_3", "rec:in_1"}, vtb, ""},
        // A later option wins.
        {{"--midi-from", "all", "--midi-from", "hardware"}, 0, hw, {}, ph, {}, vtb, ""},
        {{"--help"}, 1, hw, {}, ph, {}, vtb, ""},
        {{"--midi-from", "all", "-h"}, 1, midi_kind::all, {}, ph, {}, vtb, ""},
        {{"--bogus"}, 2, hw, {}, ph, {}, vtb, "unknown option \"--bogus\""},
        {{"hardware"}, 2, hw, {}, ph, {}, vtb, "unknown option \"hardware\""},
        {{"--midi-from"}, 2, hw, {}, ph, {}, vtb, "--midi-from needs a value"},
        {{"--midi-from", ""}, 2, hw, {}, ph, {}, vtb, "an empty name"},
        {{"--midi-from", "a,,b"}, 2, hw, {}, ph, {}, vtb, "an empty name"},
        {{"--midi-from", "a,"}, 2, hw, {}, ph, {}, vtb, "an empty name"},
        {{"--audio-to", "system"}, 2, hw, {}, ph, {}, vtb, "\"system\" is not a JACK port name"},
        {{"--audio-to", ""}, 2, hw, {}, ph, {}, vtb, "an empty port name"},
        {{"--client", ""}, 2, hw, {}, ph, {}, vtb, "1 to 63 bytes"},
        {{"--client", std::string(64, 'x')}, 2, hw, {}, ph, {}, vtb, "1 to 63 bytes"},
    };
    for (const option_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        ASSERT_EQ(parse(c.args), c.status) << option_error;
        if (c.status == 2) {
            EXPECT_NE(option_error.find(c.error), std::string::npos) << option_error;
            continue;
        }
        EXPECT_EQ(midi_from.kind, c.midi);
        EXPECT_EQ(midi_from.names, c.midi_names);
        EXPECT_EQ(audio_to.kind, c.audio);
        EXPECT_EQ(audio_to.names, c.audio_names);
        EXPECT_EQ(client_name, c.client);
    }
}

TEST(connect_options, the_command_says_what_is_wrong_with_status_2)
{
    struct run_case {
        std::vector<std::string> args;
        int status;
        const char *out_has;
        const char *err_has;
    };
    const run_case runs[] = {
        {{"--audio-to", "speakers"}, 2, "",
         "velvettonebox-connect: --audio-to: \"speakers\" is not a JACK port name"},
        {{"--midi-from"}, 2, "", "usage: velvettonebox-connect [--midi-from RULE]"},
        {{"--help"}, 0, "  --midi-from RULE  hardware (default)", ""},
    };
    for (const run_case &r : runs) {
        SCOPED_TRACE(r.args[0]);
        std::vector<std::string> words = r.args;
        words.insert(words.begin(), "velvettonebox-connect");
        std::vector<char *> v = argv_of(words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = connect_main(static_cast<int>(words.size()), v.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, r.status);
        EXPECT_NE(out.find(r.out_has), std::string::npos) << out;
        EXPECT_NE(err.find(r.err_has), std::string::npos) << err;
        if (r.status == 2) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

namespace {

const unsigned int R = SND_SEQ_PORT_CAP_READ, W = SND_SEQ_PORT_CAP_WRITE,
                   SR = SND_SEQ_PORT_CAP_SUBS_READ, SW = SND_SEQ_PORT_CAP_SUBS_WRITE,
                   HIDDEN = SND_SEQ_PORT_CAP_NO_EXPORT;
const int self = 130;

// A box with a USB keyboard, virtual raw MIDI, a software keyboard, the
// program, this connector and a MIDI monitor, as the sequencer lists them.
std::vector<seq_port> box()
{
    return {
        {0, 0, "System", "Timer", true, R | W | SR | SW, -1, ""},
        {0, 1, "System", "Announce", true, R | SR, -1, ""},
        {14, 0, "Midi Through", "Midi Through Port-0", true, R | W | SR | SW, -1, ""},
        {20, 0, "Keystation 49 MK3", "Keystation 49 MK3 MIDI 1", true, R | W | SR | SW, -1, ""},
        {20, 1, "Keystation 49 MK3", "Keystation 49 MK3 MIDI 2", true, W | SW, -1, ""},
        {24, 0, "Virtual Raw MIDI 1-0", "VirMIDI 1-0", true, R | W | SR | SW, -1, ""},
        {28, 0, "Hidden card", "secret", true, R | SR | HIDDEN, -1, ""},
        {32, 0, "Odd card", "read only", true, R, -1, ""},
        {128, 0, "velvetToneBox", "velvetToneBox", false, W | SW, 4242, ""},
        {129, 0, "Virtual Keyboard", "Virtual Keyboard", false, R | SR, 4300, ""},
        {self, 0, "velvettonebox-connect", "announce", false, W | HIDDEN, 4400, ""},
        {131, 0, "aseqdump", "aseqdump", false, W | SW, 4500, ""},
        // Another client with a port of the program's name is no target.
        {132, 0, "Router", "velvetToneBox", false, R | W | SR | SW, 4600, ""},
        // Nor is another user's client of the program's name.
        {133, 0, "velvetToneBox", "velvetToneBox", false, W | SW, 4700,
         "it belongs to another user (uid 65534)"},
    };
}

std::string addrs(const std::vector<seq_addr> &v)
{
    std::string s;
    for (const seq_addr &a : v)
        s += (s.empty() ? "" : " ") + std::to_string(a.client) + ":" + std::to_string(a.port);
    return s;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : "|") + x;
    return s;
}

// A box with nothing plugged in: System, Midi Through, the program and this
// connector.
std::vector<seq_port> bare_box()
{
    std::vector<seq_port> bare;
    for (const seq_port &p : box())
        if (p.client == 0 || p.client == 14 || p.client == 128 || p.client == self)
            bare.push_back(p);
    return bare;
}

struct midi_case {
    const char *rule;
    const char *sources;
    const char *unmatched;
    bool bare;   // on the box with nothing plugged in
};

}  // namespace

TEST(connect_rules, midi_sources_from_a_box)
{
    const midi_case cases[] = {
        {"hardware", "20:0 24:0", "", false},
        {"all", "14:0 20:0 24:0 129:0 132:0", "", false},
        {"none", "", "", false},
        {"Virtual Keyboard", "129:0", "", false},
        {"VirMIDI 1-0", "24:0", "", false},
        {"Keystation 49 MK3", "20:0", "", false},
        {"Keystation 49 MK3:0", "20:0", "", false},
        {"20:Keystation 49 MK3 MIDI 1", "20:0", "", false},
        {"24:0,Virtual Keyboard", "24:0 129:0", "", false},
        {"Midi Through", "14:0", "", false},
        // Not readable, hidden, not open to subscription, System, the
        // connector itself, or not there at all.
        {"20:1", "", "20:1", false},
        {"secret,read only", "", "secret|read only", false},
        {"System,0:1", "", "System|0:1", false},
        {"velvettonebox-connect", "", "velvettonebox-connect", false},
        // The program's client is never a source, another client's port of
        // its name is.
        {"128:0", "", "128:0", false},
        {"velvetToneBox", "132:0", "", false},
        {"Nobody,24:0,25:0", "24:0", "Nobody|25:0", false},
        // Nothing plugged in: a rule of its own that matches nothing says so.
        {"hardware", "", "hardware", true},
        {"all", "14:0", "", true},
        {"none", "", "", true},
    };
    for (const midi_case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + (c.bare ? " (nothing plugged in)" : ""));
        midi_rule rule;
        ASSERT_TRUE(parse_midi_rule(c.rule, rule));
        std::vector<std::string> unmatched;
        const std::vector<seq_addr> found =
            midi_sources(c.bare ? bare_box() : box(), rule, self, "velvetToneBox", unmatched);
        EXPECT_EQ(addrs(found), c.sources);
        EXPECT_EQ(joined(unmatched), c.unmatched);
    }
}

// What matches nothing on the box with nothing plugged in and no physical
// playback port: a rule's own keyword gets its own line, a listed name (even
// one that reads like a keyword, as a client may be named "all") the name's.
TEST(connect_rules, what_matches_nothing_is_said_by_what_the_rule_is)
{
    const std::string foo = "midi: nothing matches \"Foo\" yet; it is connected when it appears\n";
    const std::pair<const char *, std::string> midi_cases[] = {
        {"hardware", "midi: no hardware MIDI port yet; each one is connected when it appears\n"},
        {"physical,Foo",
         foo + "midi: nothing matches \"physical\" yet; it is connected when it appears\n"},
        {"hardware,Foo",
         foo + "midi: nothing matches \"hardware\" yet; it is connected when it appears\n"},
        {"all,Foo", foo + "midi: nothing matches \"all\" yet; it is connected when it appears\n"},
    };
    for (const auto &c : midi_cases) {
        SCOPED_TRACE(c.first);
        midi_rule rule;
        ASSERT_TRUE(parse_midi_rule(c.first, rule));
        std::vector<std::string> unmatched;
        midi_sources(bare_box(), rule, self, "velvetToneBox", unmatched);
        std::set<std::string> said;
        testing::internal::CaptureStdout();
        report_unmatched("midi", unmatched, said, rule.kind == midi_kind::names);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.second);
    }
    audio_rule physical;
    ASSERT_TRUE(parse_audio_rule("physical", physical));
    std::vector<std::string> unmatched;
    audio_targets({}, {}, physical, unmatched);
    std::set<std::string> said;
    testing::internal::CaptureStdout();
    report_unmatched("audio", unmatched, said, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "audio: the JACK server has no physical playback ports\n");
}

TEST(connect_rules, midi_target_is_the_users_own_program_client_by_name)
{
    struct target_case {
        const char *name;
        const char *targets;
        const char *refused;
    };
    const target_case cases[] = {
        // Another user's client of the same name is refused, never wired.
        {"velvetToneBox", "128:0", "133:0"},
        // --client names another client; a kernel client is never a target.
        {"aseqdump", "131:0", ""},
        {"Midi Through", "", ""},
        {"nobody", "", ""},
    };
    std::vector<seq_port> ports = box();
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<seq_port> refused;
        EXPECT_EQ(addrs(midi_targets(ports, c.name, refused)), c.targets);
        std::vector<seq_addr> r;
        for (const seq_port &p : refused)
            r.push_back({p.client, p.port});
        EXPECT_EQ(addrs(r), c.refused);
    }
    // A client whose owner the sequencer does not give is not wired either.
    ports[8].foreign = "the sequencer gives no process for it";
    std::vector<seq_port> refused;
    EXPECT_EQ(addrs(midi_targets(ports, "velvetToneBox", refused)), "");
    EXPECT_EQ(refused.size(), 2u);
}

TEST(connect_rules, audio_targets_from_the_server_ports)
{
    struct audio_case {
        const char *rule;
        std::vector<std::string> physical;
        const char *targets;
        const char *unmatched;
    };
    const std::vector<std::string> four = {"system:playback_1", "system:playback_2",
                                           "system:playback_3", "system:playback_4"};
    const audio_case cases[] = {
        {"physical", four, "system:playback_1|system:playback_2", ""},
        {"physical", {"hdmi:out_1"}, "hdmi:out_1", ""},
        {"physical", {}, "", "physical"},
        {"none", four, "", ""},
        {"system:playback_4,rec:in_1", four, "system:playback_4|rec:in_1", ""},
        {"rec:in_2, system:playback_3", four, "system:playback_3", "rec:in_2"},
        // An output port is no playback port.
        {"velvetToneBox:Out", four, "", "velvetToneBox:Out"},
    };
    std::vector<std::string> inputs = four;
    inputs.emplace_back("rec:in_1");
    for (const audio_case &c : cases) {
        SCOPED_TRACE(c.rule);
        audio_rule rule;
        ASSERT_TRUE(parse_audio_rule(c.rule, rule));
        std::vector<std::string> unmatched;
        EXPECT_EQ(joined(audio_targets(c.physical, inputs, rule, unmatched)), c.targets);
        EXPECT_EQ(joined(unmatched), c.unmatched);
    }
}

namespace {

// A running process started from path with the given argv[0], ended and
// reaped on destruction.
struct sleeper {
    pid_t pid = -1;
    sleeper(const std::string &path, const char *arg0)
    {
        pid = fork();
        if (pid == 0) {
            execl(path.c_str(), arg0, "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Wait for the exec to have happened: /proc/PID/exe then names path.
        for (int i = 0; i < 200; i++) {
            char link[4096];
            const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link,
                                       sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)).find("test_connect") ==
                             std::string::npos)
                break;
            sleep_ms(10);
        }
    }
    ~sleeper()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

TEST(connect_restart, the_program_is_found_on_path_as_its_unit_finds_it)
{
    temp_dir dir;
    for (const char *d : {"a", "b", "c", "d"})
        ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
    // b has a file of the name that cannot be run, c and d the program.
    for (const char *f : {"b/velvetToneBox", "c/velvetToneBox", "d/velvetToneBox"}) {
        FILE *file = fopen(dir.file(f).c_str(), "w");
        ASSERT_NE(file, nullptr);
        fclose(file);
        chmod(dir.file(f).c_str(), f[0] == 'b' ? 0644 : 0755);
    }
    ASSERT_EQ(mkdir(dir.file("a/velvetToneBox").c_str(), 0755), 0);  // a folder of the name
    struct path_case {
        std::string name, path, found;
    };
    const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c"),
                      d = dir.file("d");
    const path_case cases[] = {
        {"velvetToneBox", a + ":" + b + ":" + c + ":" + d, c + "/velvetToneBox"},
        {"velvetToneBox", d + ":" + c, d + "/velvetToneBox"},
        {"velvetToneBox", a + ":" + b, ""},
        {"velvetToneBox", "", "./velvetToneBox"},  // the current folder, here d
        {c + "/velvetToneBox", a, c + "/velvetToneBox"},
        {b + "/velvetToneBox", c, ""},
    };
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(d.c_str()), 0);
    for (const path_case &k : cases) {
        SCOPED_TRACE(k.name + " on PATH=" + k.path);
        EXPECT_EQ(program_on_path(k.name, k.path.c_str()), k.found);
    }
    EXPECT_EQ(chdir(here), 0);
}

TEST(connect_restart, only_the_users_own_program_may_be_ended)
{
    temp_dir dir;
    // A stand-in program, and an unrelated program copied under its name
    // into another folder: the same name, another file.
    const std::string program = dir.file("velvetToneBox");
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
    const std::string copy = dir.file("elsewhere/velvetToneBox");
    for (const std::string &f : {program, copy})
        ASSERT_EQ(system(("cp /bin/sleep '" + f + "'").c_str()), 0);
    const uid_t me = getuid();

    struct refusal_case {
        const char *what;
        int pid;
        uid_t uid;
        const char *refusal;   // "" when it may be ended
    };
    sleeper named(program, "velvetToneBox");
    sleeper copied(copy, "velvetToneBox");
    // Its name alone: argv[0] says velvetToneBox, the executable is sleep.
    sleeper pretender("/bin/sleep", "velvetToneBox");
    const std::string not_it = "its executable is " + copy + ", not " + program;
    const refusal_case cases[] = {
        {"the program, this user", named.pid, me, ""},
        {"the program, another user's", named.pid, me + 1, "belongs to another user"},
        {"a copy under the program's name", copied.pid, me, not_it.c_str()},
        {"a process only called velvetToneBox", pretender.pid, me, "its executable is /"},
        {"this very process", getpid(), me, "it is this process"},
        {"no process given by the sequencer", -1, me, "gives no process"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = peer_refusal(c.pid, c.uid, program);
        if (*c.refusal == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    EXPECT_NE(peer_refusal(named.pid, me, ""), "") << "with no program on PATH";

    // An upgrade replaced the file under the running program: still it. The
    // removed copy is not, though its file bore the name.
    ASSERT_EQ(unlink(program.c_str()), 0);
    ASSERT_EQ(system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    EXPECT_EQ(peer_refusal(named.pid, me, program), "");
    ASSERT_EQ(unlink(copy.c_str()), 0);
    EXPECT_NE(peer_refusal(copied.pid, me, program).find("its executable is " + copy),
              std::string::npos);
    // A process that has ended.
    const pid_t gone = named.pid;
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);
    named.pid = -1;
    EXPECT_NE(peer_refusal(gone, me, program), "");
}

TEST(connect_restart, a_server_without_cycles_does_not_answer)
{
    cycle_watch w;
    struct step {
        jack_nframes_t frames;
        double at;
        bool stalled;
    };
    // Cycles, then none for over a second, then cycles again; the frame
    // count wraps around.
    const step steps[] = {
        {0, 10.0, false},    {256, 10.1, false},  {256, 10.9, false},  {256, 11.0, false},
        {256, 11.2, true},   {512, 11.3, false},  {512, 12.2, false},  {4294967040u, 12.3, false},
        {4294967040u, 13.4, true}, {0, 13.5, false},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.at);
        EXPECT_EQ(cycle_stalled(w, s.frames, s.at), s.stalled);
    }
}

TEST(connect_rules, a_rate_other_than_44100_is_named_with_how_far_off_the_notes_are)
{
    const std::string fix = "; run it at 44100 (see velvettonebox-connect(1))";
    const std::string at = "audio: the JACK server runs at ";
    const std::pair<unsigned int, std::string> cases[] = {
        {44100, ""},
        {48000, at + "48000 frames per second: every note plays 147 cents sharp" + fix},
        {22050, at + "22050 frames per second: every note plays 1200 cents flat" + fix},
        {96000, at + "96000 frames per second: every note plays 1347 cents sharp" + fix},
        {32000, at + "32000 frames per second: every note plays 555 cents flat" + fix},
        {44130, at + "44130 frames per second: every note plays 1 cent sharp" + fix},
        {44099, at + "44099 frames per second: every note plays less than a cent flat" + fix},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(rate_warning(c.first), c.second);
    }
}

TEST(connect_rules, the_xrun_line_says_how_many_how_late_and_the_load)
{
    EXPECT_EQ(xrun_line(37, 12.2, 8340, 95.6f),
              "audio: 37 xruns in the last 12 s, the longest 8.3 ms late; DSP load 96 %");
    EXPECT_EQ(xrun_line(1, 0.4, 20300, 50),
              "audio: 1 xrun in the last 1 s, the longest 20.3 ms late; DSP load 50 %");
    EXPECT_EQ(xrun_line(69, 1, 0, 0),
              "audio: 69 xruns in the last 1 s (clients that did not finish their cycle in "
              "time); DSP load 0 %");
}

// The connector as a user runs it, on a real server (jackd2's dummy backend,
// or a private PipeWire daemon under pw-jack): the program's output wired as
// it appears, again after the program restarts, never again after a hand
// took the connection away, and again on a server started anew.

#include <spawn.h>

extern char **environ;

namespace {

// A JACK client of the test's own with one audio input port, a target that
// any server has (PipeWire's private daemon has no physical ports).
struct target_client {
    jack_client_t *client = nullptr;
    target_client()
    {
        for (int i = 0; i < 150 && !client; i++, sleep_ms(100))
            client = jack_client_open("velvet-target", JackNoStartServer, nullptr);
        if (!client)
            throw std::runtime_error("no JACK server to open velvet-target on");
        jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_activate(client);
    }
    ~target_client() { jack_client_close(client); }
    target_client(const target_client &) = delete;
    target_client &operator=(const target_client &) = delete;
    // What velvetToneBox:Out is connected to, in name order: the server lists
    // connections in the order they were made, and a connection the server
    // refused at first (the program not yet active) is made again later.
    std::string wired() const
    {
        jack_port_t *out = jack_port_by_name(client, "velvetToneBox:Out");
        const char **list = out ? jack_port_get_all_connections(client, out) : nullptr;
        std::set<std::string> names;
        for (size_t i = 0; list && list[i]; i++)
            names.insert(list[i]);
        jack_free(static_cast<void *>(list));
        std::string s;
        for (const std::string &n : names)
            s += (s.empty() ? "" : " ") + n;
        return s;
    }
    // Wait up to 10 s for the output to be wired to want.
    bool wait_wired(const std::string &want) const
    {
        for (int i = 0; i < 100; i++, sleep_ms(100))
            if (wired() == want)
                return true;
        return false;
    }
};

// Start a command with stdout and stderr to files; under PipeWire through
// pw-jack, as a user starts it there.
pid_t start_command(std::vector<std::string> argv, const std::string &out, const std::string &err)
{
    if (test_server_kind() == server_kind::pipewire)
        argv.insert(argv.begin(), "pw-jack");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// End the program as its service would, with SIGTERM.
void stop_program(child &program)
{
    program.send_signal(SIGTERM);
    const exit_result end = program.wait_exit();
    EXPECT_TRUE(end.exited && end.status == 0) << "the program ended with " << end.status;
}

// Stop the test's server and start the same one again, under the same name
// (jackd) or in the same runtime folder (PipeWire).
void restart_server(jack_server &srv)
{
    kill(srv.pid, SIGTERM);
    waitpid(srv.pid, nullptr, 0);
    srv.pid = -1;
    sleep_ms(500);
    std::vector<std::string> argv{"pipewire"};
    if (srv.kind == server_kind::jackd)
        argv = {"jackd", "--no-realtime", "-S", "-t", "200", "-n", srv.name, "-d", "dummy",
                "-r", "44100", "-p", "256"};
    srv.pid = start_command(argv, srv.dir.file("again.out"), srv.dir.file("again.err"));
}

// Start the built connector with the given options, its output in c's files.
void start_connector(child &c, const std::vector<std::string> &options)
{
    std::vector<std::string> argv{CONNECT_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    c.out_path = c.dir.file("connect.out");
    c.err_path = c.dir.file("connect.err");
    c.pid = start_command(argv, c.out_path, c.err_path);
}

// How many times part occurs in text.
size_t times_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

}  // namespace

TEST(connect_server, the_output_is_wired_each_time_it_appears)
{
    jack_server srv;
    const bool pipewire = srv.kind == server_kind::pipewire;
    auto target = std::make_unique<target_client>();
    const std::string want = pipewire ? "velvet-target:in" : "system:playback_1 system:playback_2";
    std::vector<std::string> options;
    if (pipewire)
        options = {"--audio-to", "velvet-target:in"};
    child connector;
    start_connector(connector, options);
    ASSERT_GT(connector.pid, 0);

    auto program = std::make_unique<child>();
    ASSERT_TRUE(start_synth_running(*program, default_args())) << program->err();
    EXPECT_TRUE(target->wait_wired(want)) << "wired to: " << target->wired();

    // Restarted at once, the program's port may come back under its old id.
    stop_program(*program);
    program = std::make_unique<child>();
    ASSERT_TRUE(start_synth_running(*program, default_args())) << program->err();
    EXPECT_TRUE(target->wait_wired(want)) << "after a restart, wired to: " << target->wired();

    // A connection taken away by hand stays away, with no port event after
    // it and after the next port registration.
    const std::string first = want.substr(0, want.find(' '));
    const std::string rest = want.substr(first.size() + (first.size() < want.size()));
    ASSERT_EQ(jack_disconnect(target->client, "velvetToneBox:Out", first.c_str()), 0);
    sleep_ms(750);
    EXPECT_EQ(target->wired(), rest) << "the connector put back what was taken away";
    ASSERT_NE(jack_port_register(target->client, "other", JACK_DEFAULT_AUDIO_TYPE,
                                 JackPortIsInput, 0),
              nullptr);
    sleep_ms(1500);
    EXPECT_EQ(target->wired(), rest)
        << "the connector put back what was taken away at a port registration";

    // A new server: the connector notices the old one go and wires the
    // program started on the new one. (Ending the deaf program takes the
    // sequencer, which the virtual-machine check has.)
    target.reset();
    stop_program(*program);
    restart_server(srv);
    target = std::make_unique<target_client>();
    program = std::make_unique<child>();
    ASSERT_TRUE(start_synth_running(*program, default_args())) << program->err();
    EXPECT_TRUE(target->wait_wired(want)) << "on the new server, wired to: " << target->wired();

    // The server is stopped only once the connector has taken in the
    // program's going: stopped in the middle of telling the connector, it
    // holds the connector's next library call until it runs again.
    const std::string waiting = "audio: waiting for velvetToneBox:Out\n";
    const size_t waits = times_in(read_file(connector.out_path), waiting);
    stop_program(*program);
    for (int i = 0; i < 500 && times_in(read_file(connector.out_path), waiting) == waits; i++)
        sleep_ms(10);
    EXPECT_GT(times_in(read_file(connector.out_path), waiting), waits);
    // A stopped server: said once, and once when it runs again; and the
    // connector stops on a signal while it is stopped, never waiting for it.
    // (PipeWire's libjack gives no cycle times to a client it does not run.)
    if (!pipewire) {
        srv.pause();
        sleep_ms(2500);
        srv.resume();
        sleep_ms(2500);
        srv.pause();
        sleep_ms(1500);
    }
    connector.send_signal(SIGTERM);
    const exit_result end = connector.wait_exit(2000);
    srv.resume();
    EXPECT_TRUE(end.exited && end.status == 0) << "status " << end.status << ", signal "
                                               << end.signal;
    const std::string out = read_file(connector.out_path);
    EXPECT_NE(out.find("audio: the JACK server went away"), std::string::npos) << out;
    EXPECT_EQ(times_in(out, "audio: the JACK server does not answer (no cycle for over 1 s); no "
                            "program is ended until it runs again\n"),
              pipewire ? 0u : 2u);
    EXPECT_EQ(times_in(out, "audio: the JACK server answers again\n"), pipewire ? 0u : 1u);
    if (HasFailure())
        printf("the connector's output:\n%s", out.c_str());
    EXPECT_EQ(read_file(connector.err_path), "");
}

TEST(connect_server, a_server_at_another_rate_is_named_once)
{
    for (const int rate : {48000, 22050}) {
        SCOPED_TRACE(rate);
        jack_server srv(rate);
        child connector;
        start_connector(connector, {"--audio-to", "none"});
        ASSERT_GT(connector.pid, 0);
        const std::string on = "audio: on the JACK server, " + std::to_string(rate) + " frames";
        connector.wait_for_output(on);
        sleep_ms(500);
        connector.send_signal(SIGTERM);
        const exit_result end = connector.wait_exit(2000);
        EXPECT_TRUE(end.exited && end.status == 0);
        const std::string out = read_file(connector.out_path);
        const std::string warning = rate_warning(static_cast<unsigned int>(rate));
        ASSERT_NE(warning, "");
        const size_t at = out.find(on);
        ASSERT_NE(at, std::string::npos) << out;
        // Right after the server's own line, and once.
        EXPECT_EQ(out.find(warning + "\n"), out.find('\n', at) + 1) << out;
        EXPECT_EQ(out.rfind(warning), out.find(warning)) << out;
    }
}

namespace {

// Start a unit of connect/ as systemd runs it for a user whose own settings
// file holds user: the package's defaults, then that file, the built programs
// found on PATH where systemd finds the package's; with the sequencer
// stand-in or without it.
void start_unit(child &c, const std::string &unit, const temp_dir &home, const std::string &user,
                bool standin)
{
    std::ofstream(home.file("user")) << user;
    const unit_service u =
        read_unit(VELVET_SOURCE_DIR "/connect/" + unit,
                  {{"/etc/default/velvettonebox", VELVET_SOURCE_DIR "/connect/velvettonebox.default"},
                   {"%h/.config/velvettonebox", home.file("user")}});
    run_options opt;
    opt.standin = standin;
    for (const auto &e : u.environment)
        opt.env.push_back(e.first + "=" + e.second);
    const std::string program = VELVET_BINARY, connector = CONNECT_BINARY;
    opt.env.push_back("PATH=" + program.substr(0, program.rfind('/')) + ":" +
                      connector.substr(0, connector.rfind('/')) + ":" + getenv("PATH"));
    start_command(c, u.argv, opt);
}

}  // namespace

// The connector and the program started by their units, the connector first:
// its rate line names the rate the program's output is played at. Under
// PipeWire that is the rate the graph settles at, not the one a client asks
// for (both units ask for 44100): a graph free to switch takes it, one that
// allows only 48000 plays the program sharp.
TEST(connect_server, the_rate_said_is_the_one_the_program_plays_at)
{
    const bool pipewire = test_server_kind() == server_kind::pipewire;
    struct rate_case {
        const char *what;
        int rate;
        std::vector<int> more_rates;  // PipeWire's further allowed rates
        unsigned int played;          // on this kind of server
    };
    const rate_case cases[] = {
        {"a server at 48000 only", 48000, {}, 48000},
        {"a server at 48000 that allows 44100", 48000, {44100}, pipewire ? 44100u : 48000u},
        {"a server at 44100", 44100, {}, 44100},
    };
    for (const rate_case &k : cases) {
        SCOPED_TRACE(k.what);
        jack_server srv(k.rate, 256, 0, server_mode::synchronous, k.more_rates);
        temp_dir home;
        const std::string user = std::string(pipewire ? "VELVET_WRAPPER=pw-jack\n" : "") +
                                 "VELVET_AUDIO_TO=" +
                                 (pipewire ? "velvet-target:in" : "physical") + "\n";
        child connector;
        start_unit(connector, "velvettonebox-connect.service", home, user, false);
        ASSERT_TRUE(connector.wait_for_output("audio: on the JACK server")) << connector.err();
        child program;
        start_unit(program, "velvettonebox.service", home, user, true);
        ASSERT_TRUE(program.wait_for_output("Rate = ")) << program.err();
        target_client target;
        const std::string want =
            pipewire ? "velvet-target:in" : "system:playback_1 system:playback_2";
        EXPECT_TRUE(target.wait_wired(want)) << "wired to: " << target.wired();
        // The rate the graph runs at with the program linked in it, as a
        // client that has run its cycles there sees it.
        capture_client cap("velvetToneBox:Out", 4096);
        cap.start();
        EXPECT_TRUE(cap.wait_frames(1024));
        EXPECT_EQ(jack_get_sample_rate(cap.client), k.played);
        stop_program(program);
        connector.send_signal(SIGTERM);
        const exit_result end = connector.wait_exit(2000);
        EXPECT_TRUE(end.exited && end.status == 0);
        // One rate line on the server, the played one, with its warning when
        // that is not 44100.
        const std::string out = read_file(connector.out_path);
        const std::string warning = rate_warning(k.played);
        const std::string said = "audio: on the JACK server, " + std::to_string(k.played) +
                                 " frames per second\n" + (warning.empty() ? "" : warning + "\n");
        EXPECT_NE(out.find(said), std::string::npos) << out;
        EXPECT_EQ(out.find("audio: the JACK server now runs at"), std::string::npos) << out;
        EXPECT_EQ(out.find("cents"), out.rfind("cents")) << out;
        if (warning.empty()) {
            EXPECT_EQ(out.find("cents"), std::string::npos) << out;
        }
    }
}

namespace {

// A JACK client of the test's own that, while late is set, takes 20 ms over
// each cycle of 256 frames (5.8 ms): the server's cycles overrun.
struct late_client {
    jack_client_t *client = nullptr;
    std::atomic<bool> late{false};
    late_client()
    {
        client = jack_client_open("velvet-late", JackNoStartServer, nullptr);
        if (!client)
            throw std::runtime_error("no JACK server to open velvet-late on");
        jack_set_process_callback(client, process, this);
        jack_activate(client);
    }
    ~late_client() { jack_client_close(client); }
    late_client(const late_client &) = delete;
    late_client &operator=(const late_client &) = delete;
    static int process(jack_nframes_t, void *self)
    {
        if (static_cast<late_client *>(self)->late.load())
            usleep(20000);
        return 0;
    }
};

// A datagram socket of the test's own at a path, as a service manager's
// NOTIFY_SOCKET is.
struct notify_socket {
    temp_dir dir;
    std::string path = dir.file("notify");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<std::string> got;
    notify_socket()
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~notify_socket() { close(fd); }
    notify_socket(const notify_socket &) = delete;
    notify_socket &operator=(const notify_socket &) = delete;
    // Read datagrams into got until one is want (or, ending in '*', starts
    // with the rest), for up to timeout_ms.
    bool wait_for(const std::string &want, int timeout_ms = 10000)
    {
        const bool prefix = !want.empty() && want.back() == '*';
        const std::string part = prefix ? want.substr(0, want.size() - 1) : want;
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                char buf[1024];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n < 0)
                    break;
                got.emplace_back(buf, static_cast<size_t>(n));
                if (prefix ? got.back().compare(0, part.size(), part) == 0 : got.back() == part)
                    return true;
            }
            sleep_ms(50);
        }
        return false;
    }
    // Read datagrams for ms, as a manager does all the time.
    void gather(int ms) { wait_for("\n", ms); }
    std::string all() const
    {
        std::string s;
        for (const std::string &g : got)
            s += g + "\n";
        return s;
    }
};

}  // namespace

TEST(connect_server, tells_the_service_manager_what_is_wired_and_counts_xruns)
{
    jack_server srv;
    const bool pipewire = srv.kind == server_kind::pipewire;
    notify_socket manager;
    auto target = std::make_unique<target_client>();
    child connector;
    setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    start_connector(connector, {"--audio-to", "velvet-target:in"});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_GT(connector.pid, 0);
    ASSERT_TRUE(manager.wait_for("READY=1")) << manager.all();
    EXPECT_EQ(manager.got.size(), 1u) << "READY=1 comes first:\n" << manager.all();
    EXPECT_TRUE(manager.wait_for("STATUS=no ALSA sequencer; waiting for velvetToneBox:Out, 0 "
                                 "xruns in the last minute"))
        << manager.all();
    child program;
    ASSERT_TRUE(start_synth_running(program, default_args())) << program.err();
    EXPECT_TRUE(
        manager.wait_for("STATUS=no ALSA sequencer; 1 output port, 0 xruns in the last minute"))
        << manager.all();

    // Xruns: one line at once, then none again within the minute however
    // many follow; the status counts them. (A private PipeWire runs on
    // without a late client, so it has none.)
    if (!pipewire) {
        late_client late;
        late.late.store(true);
        manager.gather(1500);
        late.late.store(false);
        EXPECT_TRUE(connector.wait_for_output(" late; DSP load ", 5000)) << connector.out();
        EXPECT_TRUE(manager.wait_for("STATUS=no ALSA sequencer; 1 output port, *")) << manager.all();
        EXPECT_EQ(manager.got.back().find(", 0 xruns"), std::string::npos) << manager.all();
        late.late.store(true);
        manager.gather(1500);
        late.late.store(false);
        manager.gather(1500);
    }
    program.send_signal(SIGTERM);
    program.wait_exit();
    connector.send_signal(SIGTERM);
    const exit_result end = connector.wait_exit(2000);
    EXPECT_TRUE(end.exited && end.status == 0);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 2000)) << manager.all();
    const std::string out = read_file(connector.out_path);
    EXPECT_EQ(times_in(out, " late; DSP load "), pipewire ? 0u : 1u) << out;
    // Each state is told once, when it changes.
    for (size_t i = 1; i < manager.got.size(); i++)
        EXPECT_NE(manager.got[i], manager.got[i - 1]) << manager.all();
}
