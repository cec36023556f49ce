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
        EXPECT_FALSE(r.timed_out) << "hung in shutdown";
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\n");
        EXPECT_EQ(c.err(), "");
        const std::string log = read_file(c.seq_log);
        EXPECT_EQ(log.substr(log.size() - 6), "close\n") << "the sequencer is still closed: " << log;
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
