// Start-up failures, a good start and shutdown, seen from outside the program.

#include "harness.h"
#include "suite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static const char usage_line[] =
    "velvetToneBox <MIDI ch> <poly> <gain> <transpose> <resonance> <a> <d> <s> <r> "
    "<filt_a> <filt_d> <filt_s> <filt_r> <filt_env_amount> <sweep>\n";

class startup : public jack_suite {};

// A tone path no processor of this build's architecture runs.
#if defined(__aarch64__)
static const char foreign_path[] = "sse2";
#else
static const char foreign_path[] = "neon";
#endif

// What the stand-in logs of the sequencer's set-up, step by step.
static const char seq_opened[] = "open name=default streams=2 mode=0\n";
static const char seq_port_made[] = "open name=default streams=2 mode=0\n"
                                    "client_name velvetToneBox\n"
                                    "port name=velvetToneBox caps=0x42 type=0x100000\n";

struct failure_case {
    const char *what;
    std::vector<std::string> args;
    run_options opt;
    const char *message;      // exact standard error
    const char *seq_log;      // exact log of the stand-in: how far the sequencer got, no close
    bool one_running = false; // a first instance holds the client name
};

TEST_F(startup, failures_give_one_message_and_status_1)
{
    std::vector<std::string> fourteen = default_args();
    fourteen.pop_back();
    const std::string foreign_message = std::string("velvetToneBox: VELVET_TONE_PATH=") +
                                        foreign_path + ": this processor cannot run that path\n";
    const failure_case cases[] = {
        {"14 arguments", fourteen, {}, usage_line, ""},
        {"no arguments", {}, {}, usage_line, ""},
        {"poly above 64", default_args(-1, 65), {},
         "velvetToneBox: poly 65 is above the limit of 64 voices\n", ""},
        {"real libasound, no sequencer", default_args(), {false, {}, {}, {}},
         "Error opening ALSA sequencer.\n", ""},
        {"stand-in open fails", default_args(), {true, {"SEQ_STANDIN_FAIL=open"}, {}, {}},
         "Error opening ALSA sequencer.\n", seq_opened},
        {"port fails", default_args(), {true, {"SEQ_STANDIN_FAIL=port"}, {}, {}},
         "Error creating sequencer port.\n", seq_port_made},
        // The sequencer client and its port are made before the audio client is tried.
        {"no JACK server", default_args(), {true, {"JACK_DEFAULT_SERVER=velvet-nobody-here"}, {}, {}},
         "jack server not running ?\n", seq_port_made},
        {"unknown tone path", default_args(), {true, {"VELVET_TONE_PATH=fastest"}, {}, {}},
         "velvetToneBox: VELVET_TONE_PATH=fastest: not a tone path (literal, sse2, avx2, "
         "avx512, neon)\n",
         ""},
        {"tone path of another processor", default_args(),
         {true, {std::string("VELVET_TONE_PATH=") + foreign_path}, {}, {}},
         foreign_message.c_str(), ""},
        {"second instance", default_args(), {},
         "velvetToneBox: the JACK client name \"velvetToneBox\" is taken; "
         "is another instance running?\n",
         seq_port_made, true},
    };
    for (const failure_case &fc : cases) {
        SCOPED_TRACE(fc.what);
        child first;
        if (fc.one_running) {
            ASSERT_TRUE(start_synth_running(first, default_args())) << first.err();
        }
        child c;
        exit_result r = run_synth(c, fc.args, fc.opt);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(c.err(), fc.message);
        EXPECT_EQ(c.out(), "");
        EXPECT_EQ(read_file(c.seq_log), fc.seq_log);
        if (fc.one_running)
            expect_clean_stop(first);
    }
}

TEST(startup_port, failed_output_port_registration_stops_start_up)
{
    // A server whose port table is full after its own four ports.
    jack_server full(44100, 256, 5);
    child c;
    exit_result r = run_synth(c, default_args());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(c.err(), "Error registering JACK output port \"Out\".\n");
    EXPECT_EQ(c.out(), "");
}

TEST_F(startup, good_start_shows_both_clients_and_no_connection)
{
    std::vector<std::string> args = default_args();
    args.push_back("ignored-16th");
    child c;
    ASSERT_TRUE(start_synth_running(c, args)) << c.err();
    EXPECT_EQ(c.out(), "Rate = 44100\n");
    EXPECT_EQ(c.err(), "");

    jack_probe probe;
    std::vector<std::string> ports;
    for (const std::string &p : probe.ports())
        if (p.rfind("velvetToneBox:", 0) == 0)
            ports.push_back(p);
    ASSERT_EQ(ports, std::vector<std::string>{"velvetToneBox:Out"});
    jack_port_t *out = jack_port_by_name(probe.client, "velvetToneBox:Out");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(jack_port_type(out), "32 bit float mono audio");
    EXPECT_TRUE(jack_port_flags(out) & JackPortIsOutput);
    EXPECT_EQ(jack_port_connected(out), 0);

    EXPECT_EQ(read_file(c.seq_log), seq_port_made);

    c.send_signal(SIGTERM);
    exit_result r = c.wait_exit();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

// The stand-in's log as a named pipe: the program waits at each logged call
// until the test takes the line, so the test can hold it at any of them.
struct held_log {
    child &c;
    std::string taken;
    explicit held_log(child &of) : c(of)
    {
        if (mkfifo(c.dir.file("seq.log").c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
    }
    // Take lines until text has been logged; false after timeout_ms. The
    // program's next logged call then waits.
    bool take_until(const std::string &text, int timeout_ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (taken.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            const int fd = open(c.dir.file("seq.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return false;
            // A writer that has come and gone shows as a hang-up with no data.
            while (taken.find(text) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 20) < 1)
                    continue;
                char buf[256];
                const ssize_t n = (p.revents & POLLIN) ? read(fd, buf, sizeof buf) : 0;
                if (n > 0)
                    taken.append(buf, static_cast<size_t>(n));
                else if (p.revents & POLLHUP)
                    break;
            }
            close(fd);
        }
        return taken.find(text) != std::string::npos;
    }
    // Point the child's log at a file of everything taken.
    void keep()
    {
        c.seq_log = c.dir.file("seq-taken.log");
        std::ofstream(c.seq_log) << taken;
    }
};

// The audio client leaves the server before the sequencer client is closed:
// the sequencer's close is held until the server no longer shows the client.
TEST_F(startup, one_signal_closes_audio_then_sequencer)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        child c;
        held_log log(c);
        start_synth(c, default_args());
        ASSERT_TRUE(log.take_until("port ")) << log.taken << c.err();
        ASSERT_TRUE(c.wait_for_output("Rate = ")) << c.err();
        jack_probe probe;
        ASSERT_TRUE(probe.has_client("velvetToneBox"));
        c.send_signal(sig);
        bool audio_gone = false;
        for (int i = 0; i < 70 && !audio_gone; i++) {
            audio_gone = !probe.has_client("velvetToneBox");
            if (!audio_gone)
                sleep_ms(10);
        }
        EXPECT_TRUE(audio_gone) << "the server still shows the audio client while the "
                                   "sequencer client is being closed";
        EXPECT_TRUE(log.take_until("close\n")) << log.taken;
        log.keep();
        expect_shut_down(c, c.wait_exit());
    }
}

TEST_F(startup, second_signal_during_shutdown_ends_at_once)
{
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
    // Both signals are pending when the process resumes, so the second one
    // lands while the first shutdown is still under way.
    c.send_signal(SIGSTOP);
    c.send_signal(SIGINT);
    c.send_signal(SIGTERM);
    c.send_signal(SIGCONT);
    exit_result r = c.wait_exit();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\nJACK client closed.\n");
    sleep_ms(300);
    jack_probe probe;
    EXPECT_FALSE(probe.has_client("velvetToneBox"));
}

TEST_F(startup, shutdown_while_a_note_sounds)
{
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
    c.send_midi({0x90, 60, 100});
    sleep_ms(50);
    c.send_signal(SIGINT);
    exit_result r = c.wait_exit(5000);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\n");
}

// What this libjack does when an exact name is taken: jackd2's sets no
// JackNameNotUnique but a bare server error, and says why in its error text
// alone, which the program therefore reads. A libjack that sets the bit fails
// this, and the text can then go.
TEST_F(startup, a_taken_exact_name_as_this_libjack_reports_it)
{
    jack_probe first("velvet-twice");
    static std::string errors;
    errors.clear();
    jack_set_error_function([](const char *text) { errors += std::string(text) + "\n"; });
    jack_status_t status = static_cast<jack_status_t>(0);
    jack_client_t *second = jack_client_open(
        "velvet-twice", static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    jack_set_error_function(nullptr);
    EXPECT_EQ(second, nullptr);
    if (second)
        jack_client_close(second);
    EXPECT_EQ(status, JackFailure | JackServerError) << std::hex << status;
    EXPECT_NE(errors.find("with another running client"), std::string::npos) << errors;
}

// The effective capabilities of process pid, from /proc.
static unsigned long long effective_caps(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nCapEff:");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 8, nullptr, 16);
}

// True when the main thread's stack of process pid is locked in memory: its
// mapping's flags in /proc/PID/smaps name "lo". libjack locks segments of its
// own, so the whole of what is locked says nothing of the program.
static bool stack_locked(pid_t pid)
{
    const std::string smaps = read_file("/proc/" + std::to_string(pid) + "/smaps");
    const size_t stack = smaps.find("[stack]");
    const size_t flags = smaps.find("VmFlags:", stack);
    if (stack == std::string::npos || flags == std::string::npos)
        return false;
    const std::string line = smaps.substr(flags, smaps.find('\n', flags) - flags) + " ";
    return line.find(" lo ") != std::string::npos;
}

// The program locks its memory where nothing limits what it may lock, and
// runs unlocked, without a word, where a limit could make a later mapping fail.
TEST_F(startup, memory_is_locked_where_the_limits_allow)
{
    const unsigned long long ipc_lock = 1ull << 14;  // CAP_IPC_LOCK
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    bool this_may_lock = (effective_caps(getpid()) & ipc_lock) || limit.rlim_cur == RLIM_INFINITY;
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's runtime makes mlockall a call that locks nothing.
    this_may_lock = false;
#endif
    struct lock_case {
        const char *what;
        std::vector<std::string> prefix;
        bool locked;
    } cases[] = {
        {"as this test runs", {}, this_may_lock},
        {"a 64 KiB limit and no CAP_IPC_LOCK",
         {"prlimit", "--memlock=65536", "setpriv", "--bounding-set=-ipc_lock", "--"}, false},
    };
    for (const lock_case &lc : cases) {
        SCOPED_TRACE(lc.what);
        child c;
        run_options opt;
        opt.prefix = lc.prefix;
        ASSERT_TRUE(start_synth_running(c, default_args(), opt)) << c.err();
        if (!lc.prefix.empty()) {
            ASSERT_EQ(effective_caps(c.pid) & ipc_lock, 0u) << "the case must be set up as named";
        }
        EXPECT_EQ(stack_locked(c.pid), lc.locked);
        expect_clean_stop(c);
    }
}

// The uid of process pid, from /proc; -1 when it cannot be read.
static long real_uid(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nUid:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 5, nullptr, 10);
}

// An ordinary user with no limit on locked memory and no capability, as
// Debian's audio group is set up (limits.d: memlock unlimited), locks its
// memory. The program is held at its first sequencer call, after the lock,
// so no server of that user's is needed. A root without CAP_SYS_RESOURCE (a
// container's) cannot lift the limit: scripts/check-vm runs this case in its
// guest, where root can.
TEST(startup_user, memory_is_locked_for_a_user_without_a_memlock_limit)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's runtime makes mlockall a call that locks nothing";
#endif
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run the program as another user here";
    const unsigned long long sys_resource = 1ull << 24;  // CAP_SYS_RESOURCE
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && !(effective_caps(getpid()) & sys_resource))
        GTEST_SKIP() << "no CAP_SYS_RESOURCE to lift the memlock limit (scripts/check-vm runs this)";
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    child c;
    held_log log(c);
    // The user must reach the child's folder and the stand-in's log.
    ASSERT_EQ(chmod(c.dir.path.c_str(), 0777), 0);
    ASSERT_EQ(chmod(c.dir.file("seq.log").c_str(), 0666), 0);
    run_options opt;
    opt.prefix = {"prlimit", "--memlock=unlimited", "setpriv",
                  "--reuid=" + std::to_string(nobody->pw_uid),
                  "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                  "--inh-caps=-all", "--bounding-set=-all", "--"};
    start_synth(c, default_args(), opt);
    // Until the log is read the program waits in its first sequencer call,
    // which comes after the lock, so it stays alive until its stack shows
    // locked; once the log is read it may go on and end (no server here).
    bool locked = false;
    for (int i = 0; i < 1000 && !(locked = stack_locked(c.pid)); i++)
        usleep(10000);
    EXPECT_TRUE(locked);
    if (locked) {
        EXPECT_EQ(real_uid(c.pid), static_cast<long>(nobody->pw_uid))
            << "the case must be set up as named";
        EXPECT_EQ(effective_caps(c.pid), 0u) << "the case must be set up as named";
        const std::string limits = read_file("/proc/" + std::to_string(c.pid) + "/limits");
        EXPECT_NE(limits.find("Max locked memory         unlimited"), std::string::npos) << limits;
    }
    ASSERT_TRUE(log.take_until("open ")) << log.taken << c.err() << c.out();
    c.send_signal(SIGKILL);
    c.wait_exit();
}

// Every library symbol is bound when the program starts, none in a cycle.
TEST(startup_build, the_program_is_linked_for_immediate_binding)
{
    FILE *p = popen("readelf -d '" VELVET_BINARY "'", "r");
    ASSERT_NE(p, nullptr);
    std::string dynamic;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        dynamic.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << dynamic;
    const bool now = dynamic.find("BIND_NOW") != std::string::npos ||
                     dynamic.find("Flags: NOW") != std::string::npos;
    EXPECT_TRUE(now) << dynamic;
}
