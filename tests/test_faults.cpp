// Faults around the running program: the audio server dying under it, a
// standard output nobody reads, and a sequencer read that fails.

#include "harness.h"
#include "suite.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read from fd until text has been seen; false after timeout_ms.
bool read_until(int fd, const std::string &text, int timeout_ms = 10000)
{
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) < 1)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            seen.append(buf, static_cast<size_t>(n));
        if (seen.find(text) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST(faults, server_killed_then_a_signal_ends_with_status_0)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        jack_server server;
        child c;
        ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
        c.send_midi({0x90, 60, 100});
        sleep_ms(100);
        server.kill_now();
        // Give the program time to notice the server is gone on its own.
        sleep_ms(500);
        const auto t0 = std::chrono::steady_clock::now();
        c.send_signal(sig);
        exit_result r = c.wait_exit(15000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("shutdown after the server was killed took %.3f s\n", took);
        RecordProperty("shutdown_seconds_after_server_kill", std::to_string(took));
        // What libjack says of the lost server is left to libjack: the program
        // replaces none of it with its own words.
        expect_shut_down(c, r, nullptr);
        if (test_server_kind() == server_kind::jackd) {
            EXPECT_NE(c.err(), "") << "libjack's report of the lost server reaches standard error";
        }
    }
}

// With the server stopped, one signal ends the program a second later with
// status 0: closing the audio client waits on the server, and what is still
// open is left to the end of the process.
TEST(faults, the_shutdown_ends_within_a_second_of_a_signal_while_the_server_sleeps)
{
    jack_server server;
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        child c;
        ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
        server.pause();
        const auto t0 = std::chrono::steady_clock::now();
        c.send_signal(sig);
        exit_result r = c.wait_exit(3000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        server.resume();
        EXPECT_FALSE(r.timed_out) << "still closing the audio client 3 s after the signal";
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        EXPECT_GE(took, 0.9) << "the shutdown gave up before its second";
        EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\n");
        EXPECT_EQ(c.err(), "");
        EXPECT_EQ(read_file(c.seq_log).find("close"), std::string::npos)
            << "the sequencer is never closed ahead of the audio client";
    }
}

// Standard output as a named pipe, so the test holds its reading end.
struct piped_stdout {
    temp_dir dir;
    std::string path = dir.file("stdout.fifo");
    int reader = -1;
    piped_stdout()
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        // Open before the program does, so its open for writing does not wait.
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~piped_stdout()
    {
        if (reader >= 0)
            close(reader);
    }
};

// Start the program with its standard output going into out; true once the
// rate line has come through.
static bool start_piped(child &c, const piped_stdout &out)
{
    run_options opt;
    opt.stdout_path = out.path;
    start_synth(c, default_args(), opt);
    return read_until(out.reader, "Rate = 44100\n");
}

// The handler's message goes to a standard output whose reader has gone. Only
// the main thread takes SIGTERM; jackd2's libjack blocks SIGPIPE there, but
// PipeWire's does not, so under PipeWire the write raises a real SIGPIPE.
TEST(faults, closed_stdout_does_not_crash_shutdown)
{
    jack_server server;
    piped_stdout out;
    ASSERT_GE(out.reader, 0);
    child c;
    ASSERT_TRUE(start_piped(c, out)) << c.err();
    close(out.reader);
    out.reader = -1;
    c.send_signal(SIGTERM);
    exit_result r = c.wait_exit();
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    const std::string log = read_file(c.seq_log);
    EXPECT_EQ(log.substr(log.size() - 6), "close\n") << log;
}

TEST(faults, full_stdout_does_not_hang_shutdown)
{
    jack_server server;
    piped_stdout out;
    ASSERT_GE(out.reader, 0);
    child c;
    ASSERT_TRUE(start_piped(c, out)) << c.err();
    // Fill the pipe to the brim and keep reading nothing.
    int filler = open(out.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    std::vector<char> block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0 || errno == EINTR) {
    }
    EXPECT_EQ(errno, EAGAIN);
    c.send_signal(SIGTERM);
    exit_result r = c.wait_exit();
    close(filler);
    EXPECT_FALSE(r.timed_out) << "hung writing to a full standard output";
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
}

TEST(faults, failed_sequencer_read_is_survived)
{
    jack_server server;
    child c;
    run_options opt;
    opt.env = {"SEQ_STANDIN_FAIL=read"};
    ASSERT_TRUE(start_synth_running(c, default_args(-1, 8), opt)) << c.err();
    capture_client cap("velvetToneBox:Out", 44100);
    // The first read fails; the note-on's bytes wait in the pipe for the next one.
    voice_fit fit = play_and_fit(c, cap, {0x90, 60, 100}, {{60, 100}}, 5.0, 8);
    EXPECT_EQ(fit.error, "");
    c.send_midi({0x80, 60, 0});
    sleep_ms(100);
    EXPECT_EQ(recorded_peak(cap), 0.0);
    fit = play_and_fit(c, cap, {0x90, 67, 90}, {{67, 90}}, 5.0, 8);
    EXPECT_EQ(fit.error, "");
    expect_clean_stop(c);
}

TEST(faults, signal_during_a_read_waiting_for_the_rest_of_an_event)
{
    // The descriptor reports the first bytes of a message, and the read then
    // waits for the rest; a shutdown signal must still end the program.
    jack_server server;
    for (const std::vector<unsigned char> &partial :
         {std::vector<unsigned char>{0x90}, std::vector<unsigned char>{0x90, 60},
          std::vector<unsigned char>{0xF0, 1, 2, 3}}) {
        SCOPED_TRACE(partial.size());
        child c;
        ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
        c.send_midi(partial);
        sleep_ms(200);
        c.send_signal(SIGINT);
        exit_result r = c.wait_exit(5000);
        EXPECT_FALSE(r.timed_out) << "shutdown hung in the sequencer read";
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\n");
    }
}

// A signal that comes while the audio client is being opened waits for the
// open to return, and then has its default action: libjack holds a lock that
// every JACK user of the machine shares during part of the open. A server
// that hangs the open is waited for a second.
TEST(faults, a_signal_during_the_open_of_the_audio_client_waits_for_the_open)
{
    jack_server server;
    struct open_case {
        int sig;
        bool server_answers;  // the server goes on 400 ms after the signal
    } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGTERM, false}};
    for (const open_case &oc : cases) {
        SCOPED_TRACE(std::string(strsignal(oc.sig)) +
                     (oc.server_answers ? ", the open returns" : ", the server hangs the open"));
        server.pause();
        child c;
        start_synth(c, default_args());
        // The sequencer port is made just before the audio client is opened.
        for (int i = 0; i < 500 && read_file(c.seq_log).find("port ") == std::string::npos; i++)
            sleep_ms(10);
        sleep_ms(300);
        const auto t0 = std::chrono::steady_clock::now();
        c.send_signal(oc.sig);
        sleep_ms(400);
        EXPECT_TRUE(still_running(c.pid)) << "ended while the open was under way";
        if (oc.server_answers)
            server.resume();
        exit_result r = c.wait_exit(2000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_FALSE(r.timed_out) << "still running 2.4 s after the signal";
        EXPECT_FALSE(r.exited) << "exited with status " << r.status;
        EXPECT_EQ(r.signal, oc.sig);
        if (oc.server_answers) {
            EXPECT_LT(took, 0.9) << "the open had returned; nothing else was to wait for";
        } else {
            EXPECT_GE(took, 0.9) << "the hung open was waited for less than a second";
        }
        EXPECT_EQ(c.out(), "");
        EXPECT_EQ(c.err(), "");
        server.resume();
    }
}

// Once the audio client is open, a signal before its activation gets the
// shutdown: its message and status 0, and the clients closed when the server
// answers. The stand-in holds start-up between the two.
// Starts the program with the stand-in holding its start-up at the FIFO hold,
// after the audio client is open and before activation, and waits until it is
// held there; a byte written into hold lets it go on.
static void start_held_before_activation(child &c, const std::string &hold)
{
    ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
    run_options opt;
    opt.env.push_back("SEQ_STANDIN_HOLD=" + hold);
    start_synth(c, default_args(), opt);
    for (int i = 0; i < 500 && read_file(c.seq_log).find("hold\n") == std::string::npos; i++)
        sleep_ms(10);
    ASSERT_NE(read_file(c.seq_log).find("hold\n"), std::string::npos) << c.err();
}

TEST(faults, a_signal_between_opening_and_activation_gets_the_shutdown)
{
    jack_server server;
    for (bool server_hangs : {false, true}) {
        SCOPED_TRACE(server_hangs ? "server stopped" : "server answering");
        child c;
        const std::string hold = c.dir.file("hold");
        ASSERT_NO_FATAL_FAILURE(start_held_before_activation(c, hold));
        if (server_hangs)
            server.pause();
        c.send_signal(SIGINT);
        // Without a reader (a program the signal ended) the pipe opens nowhere.
        int release = -1;
        for (int i = 0; i < 100 && release < 0; i++) {
            release = open(hold.c_str(), O_WRONLY | O_NONBLOCK);
            if (release < 0)
                sleep_ms(10);
        }
        if (release >= 0) {
            EXPECT_EQ(write(release, "", 1), 1);
            close(release);
        }
        exit_result r = c.wait_exit(3000);
        EXPECT_FALSE(r.timed_out) << "still running 3 s after the signal";
        EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(c.out(), "Closing JACK client.\n");
        EXPECT_EQ(c.err(), "");
        const std::string log = read_file(c.seq_log);
        if (!server_hangs) {
            EXPECT_EQ(log.substr(log.size() - 6), "close\n") << log;
        }
        server.resume();
    }
}

// A signal while jack_activate waits on the server gets the shutdown once the
// activation returns, and no rate line: the start-up after it has nothing to
// report.
TEST(faults, a_signal_during_a_held_activation_gets_the_shutdown_without_a_rate_line)
{
    jack_server server;
    child c;
    const std::string hold = c.dir.file("hold");
    ASSERT_NO_FATAL_FAILURE(start_held_before_activation(c, hold));
    // Held just before the activation: stop the server, then let start-up on
    // into jack_activate, which waits for the server.
    server.pause();
    const int release = open(hold.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(release, 0);
    EXPECT_EQ(write(release, "", 1), 1);
    close(release);
    sleep_ms(200);
    c.send_signal(SIGINT);
    sleep_ms(200);
    server.resume();
    exit_result r = c.wait_exit(3000);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.out(), "Closing JACK client.\n");
    EXPECT_EQ(c.err(), "");
    const std::string log = read_file(c.seq_log);
    EXPECT_EQ(log.substr(log.size() - 6), "close\n") << "the clients are closed: " << log;
}

TEST(faults, only_the_main_thread_takes_the_shutdown_signals)
{
    // A handler run on a thread of the audio library would be cancelled with
    // that thread when the client is closed.
    jack_server server;
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
    const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    // The main thread takes them from shortly after the rate line on.
    bool main_takes = false;
    for (int i = 0; i < 200 && !main_takes; i++) {
        for (const auto &[tid, blocked] : thread_blocked_signals(c.pid))
            if (tid == c.pid)
                main_takes = (blocked & both) == 0;
        if (!main_takes)
            sleep_ms(10);
    }
    EXPECT_TRUE(main_takes);
    const auto threads = thread_blocked_signals(c.pid);
    EXPECT_GT(threads.size(), 1u) << "the audio library starts threads of its own";
    for (const auto &[tid, blocked] : threads) {
        if (tid != c.pid) {
            EXPECT_EQ(blocked & both, both) << "thread " << tid << " blocks " << std::hex << blocked;
        }
    }
    expect_clean_stop(c);
}

TEST(faults, a_second_instance_is_refused_and_shows_no_other_client)
{
    jack_server server;
    child first;
    ASSERT_TRUE(start_synth_running(first, default_args())) << first.err();

    // Every client that registers on the server meanwhile.
    jack_probe watcher("velvet-watcher");
    static std::vector<std::string> registered;
    registered.clear();
    jack_set_client_registration_callback(
        watcher.client,
        [](const char *name, int up, void *) {
            if (up)
                registered.emplace_back(name);
        },
        nullptr);
    ASSERT_EQ(jack_activate(watcher.client), 0);

    child second;
    exit_result r = run_synth(second, default_args());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(second.err(), "velvetToneBox: the JACK client name \"velvetToneBox\" is taken; "
                            "is another instance running?\n");
    EXPECT_EQ(second.out(), "");
    sleep_ms(200);
    // PipeWire opens a taken name under a variant whatever the client asks;
    // only jackd can refuse the name before any client is made.
    if (test_server_kind() == server_kind::jackd) {
        for (const std::string &name : registered)
            ADD_FAILURE() << "client " << name << " registered";
    }
    expect_clean_stop(first);
}
