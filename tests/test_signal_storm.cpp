// Signals at random moments of start-up, many times over, against one server:
// afterwards the server and every new client must still work. jackd2 keeps
// what all JACK users of the machine share in /dev/shm, so the whole run gets
// a /dev/shm of its own (a private mount namespace), and a failure here cannot
// break any other JACK user of the machine.

#include "harness.h"
#include "suite.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace {

// Give this process, and what it starts from now on, a /dev/shm of its own;
// empty on success, else why not.
std::string mount_private_shm()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + strerror(errno);
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0)
        return std::string("mounting /dev/shm: ") + strerror(errno);
    return "";
}

// The same, once for the whole test process: libjack keeps the first /dev/shm
// registry it attached for the life of the process, so a second fresh mount
// would hide the servers from the test's own clients.
std::string enter_private_shm()
{
    static const std::string why = mount_private_shm();
    return why;
}

}  // namespace

// Two signals in quick succession while the audio client is being opened or
// just after: each run has one outcome, either the shutdown's (status 0, its
// messages) or the first signal's default action with nothing printed, never
// the shutdown's message followed by a death by the signal.
TEST(signal_storm, two_signals_at_start_up_give_one_outcome)
{
    if (test_server_kind() != server_kind::jackd)
        GTEST_SKIP() << "the stormed server is jackd2's";
    const std::string why = enter_private_shm();
    if (!why.empty())
        GTEST_SKIP() << "no private /dev/shm (" << why << "), and the storm runs nowhere else";
    jack_server server(44100, 256, 0, server_mode::asynchronous);
    std::mt19937 rng(20270102);
    // The first signal lands mostly during the open; the second a moment
    // later, often once the open is over and while the held first signal's
    // close is still under way.
    std::uniform_int_distribution<int> first_us(0, 30000), gap_us(0, 4000);
    int by_default_action = 0, by_shutdown = 0;
    const int runs = 120;
    for (int i = 0; i < runs; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        child c;
        start_synth(c, default_args());
        usleep(static_cast<useconds_t>(first_us(rng)));
        c.send_signal(SIGINT);
        usleep(static_cast<useconds_t>(gap_us(rng)));
        c.send_signal(SIGTERM);
        const exit_result r = c.wait_exit(5000);
        ASSERT_FALSE(r.timed_out) << "still running 5 s after its signals; stderr: " << c.err();
        if (r.exited) {
            ASSERT_EQ(r.status, 0) << c.err();
            std::string out = c.out();
            if (out.rfind("Rate = 44100\n", 0) == 0)
                out.erase(0, strlen("Rate = 44100\n"));
            EXPECT_TRUE(out == "Closing JACK client.\n" ||
                        out == "Closing JACK client.\nJACK client closed.\n")
                << "standard output: " << c.out();
            by_shutdown++;
        } else {
            EXPECT_TRUE(r.signal == SIGINT || r.signal == SIGTERM) << r.signal;
            EXPECT_EQ(c.out(), "") << "ended by signal " << r.signal << " after its messages";
            by_default_action++;
        }
        ASSERT_FALSE(HasFailure());
    }
    printf("%d runs: %d ended by the signal's default action, %d by the shutdown\n", runs,
           by_default_action, by_shutdown);
}

TEST(signal_storm, signals_at_random_moments_of_start_up_leave_jack_working)
{
    if (test_server_kind() != server_kind::jackd)
        GTEST_SKIP() << "jackd2 alone keeps shared state in /dev/shm";
    const std::string why = enter_private_shm();
    if (!why.empty())
        GTEST_SKIP() << "no private /dev/shm (" << why << "), and the storm runs nowhere else";
    // The server runs its cycles on the clock, as a user's does. A
    // synchronous one waits 2 s for a client that ended mid-cycle, and on a
    // loaded machine such waits outlast the program's one-second bound on the
    // open and the shutdown of the next starts: in one run the stalls
    // followed each other to the storm's end, and the server then activated
    // no client.
    jack_server server(44100, 256, 0, server_mode::asynchronous);
    std::mt19937 rng(20261224);
    // Most signals land while the audio client is being opened or just after,
    // where every end that leaves it open costs jackd2's shared database a
    // little (some 160 such ends exhaust it here); one in eight lands around
    // the rate line.
    std::uniform_int_distribution<int> opening_us(0, 30000), running_us(30000, 60000);
    int by_default_action = 0, by_shutdown = 0;
    const int starts = 250;
    for (int i = 0; i < starts; i++) {
        SCOPED_TRACE("start " + std::to_string(i));
        const int sig = i % 2 ? SIGTERM : SIGINT;
        child c;
        start_synth(c, default_args());
        usleep(static_cast<useconds_t>(i % 8 == 7 ? running_us(rng) : opening_us(rng)));
        c.send_signal(sig);
        const exit_result r = c.wait_exit(5000);
        ASSERT_FALSE(r.timed_out) << "still running 5 s after its signal; stderr: " << c.err();
        if (r.exited) {
            ASSERT_EQ(r.status, 0) << c.err();
            by_shutdown++;
        } else {
            ASSERT_EQ(r.signal, sig);
            by_default_action++;
        }
    }
    printf("%d starts: %d ended by the signal's default action, %d by the shutdown\n", starts,
           by_default_action, by_shutdown);
    RecordProperty("ended_by_default_action", std::to_string(by_default_action));
    // A new client of the server's and the program itself start as before.
    EXPECT_EQ(system("timeout 10 jack_lsp >/dev/null 2>&1"), 0) << "jack_lsp failed or hung";
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
    expect_clean_stop(c);
}
