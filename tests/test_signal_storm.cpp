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
#include <ostream>
#include <random>
#include <sched.h>
#include <string>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What jackd2's metadata database of this user has in use: mutexes, lockers
// and locks, as the database's own statistics tool reads them from the
// environment's regions. A process that ends with the database open never
// gives its share back.
struct database_counts {
    long mutexes = -1, lockers = -1, locks = -1;
    bool operator==(const database_counts &o) const
    {
        return mutexes == o.mutexes && lockers == o.lockers && locks == o.locks;
    }
};

std::ostream &operator<<(std::ostream &out, const database_counts &d)
{
    return out << d.mutexes << " mutexes, " << d.lockers << " lockers, " << d.locks << " locks";
}

// The number on the line of db5.3_stat's output that ends in label; -1 if none.
long stat_count(const std::string &output, const std::string &label)
{
    const size_t at = output.find("\t" + label + "\n");
    if (at == std::string::npos)
        return -1;
    const size_t line = output.rfind('\n', at);
    return strtol(output.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
}

// Standard output of a shell command.
std::string command_output(const std::string &command)
{
    std::string text;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    pclose(p);
    return text;
}

database_counts read_database_counts()
{
    const std::string dir = "/dev/shm/jack_db-" + std::to_string(getuid());
    const std::string stat = "timeout 10 db5.3_stat -h " + dir;
    const std::string mutexes = command_output(stat + " -x 2>&1");
    const std::string locks = command_output(stat + " -c 2>&1");
    database_counts d;
    d.mutexes = stat_count(mutexes, "Mutex in-use count");
    d.lockers = stat_count(locks, "Number of current lockers");
    d.locks = stat_count(locks, "Number of current locks");
    return d;
}

// Expect the server and its database to serve a new client as before: the
// database's counts as they were (before, when given), jack_lsp and the
// program starting and stopping, and no word of the database from either.
void expect_database_usable(const database_counts *before)
{
    if (before) {
        EXPECT_EQ(read_database_counts(), *before) << "jackd2's database leaked";
    }
    const std::string lsp = command_output("timeout 10 jack_lsp 2>&1; echo status $?");
    EXPECT_NE(lsp.find("status 0\n"), std::string::npos) << lsp;
    EXPECT_EQ(lsp.find("BDB"), std::string::npos) << lsp;
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
    expect_clean_stop(c);
}

// The database's counts once a client and a whole run of the program have
// been through it: what they allocate once is no leak.
database_counts database_after_a_run()
{
    expect_database_usable(nullptr);
    const database_counts d = read_database_counts();
    EXPECT_GE(d.mutexes, 0) << "db5.3_stat read nothing";
    return d;
}

// The calls of the audio client that a stopped server can hang.
enum class hung_call { open, activation, close };

// Start the program and stop the server while the program waits on it in
// call; false if the program did not get there.
bool hang_in(hung_call call, jack_server &server, child &c)
{
    if (call == hung_call::close) {
        const bool running = start_synth_running(c, default_args());
        server.pause();
        return running;
    }
    if (call == hung_call::open) {
        server.pause();
        start_synth(c, default_args());
        // The sequencer port is made just before the audio client is opened.
        for (int t = 0; t < 500 && read_file(c.seq_log).find("port ") == std::string::npos; t++)
            sleep_ms(2);
        sleep_ms(20);
        return read_file(c.seq_log).find("port ") != std::string::npos;
    }
    // The stand-in holds start-up after the open, before the activation.
    const std::string hold = c.dir.file("hold");
    if (mkfifo(hold.c_str(), 0600) != 0)
        return false;
    run_options opt;
    opt.env.push_back("SEQ_STANDIN_HOLD=" + hold);
    start_synth(c, default_args(), opt);
    for (int t = 0; t < 500 && read_file(c.seq_log).find("hold\n") == std::string::npos; t++)
        sleep_ms(10);
    server.pause();
    const int release = open(hold.c_str(), O_WRONLY | O_NONBLOCK);
    if (release < 0)
        return false;
    const bool released = write(release, "", 1) == 1;
    close(release);
    sleep_ms(100);
    return released;
}

// Ends of the program while a stopped server hangs its call. libjack opens
// jackd2's database before it asks the server anything, so a process ended
// in the middle of any of these calls without giving its share back would
// leak it. Each end leaves the database's counts as they were, and the
// program ends as it would on an answering server, in bounded time: by the
// held signal during the open, by the shutdown once the client is open.
void end_during_hung_calls(hung_call call, int ends)
{
    jack_server server(44100, 256, 0, server_mode::asynchronous);
    const database_counts before = database_after_a_run();
    for (int i = 0; i < ends; i++) {
        SCOPED_TRACE("end " + std::to_string(i));
        const int sig = i % 2 ? SIGINT : SIGTERM;
        child c;
        const bool there = hang_in(call, server, c);
        c.send_signal(sig);
        const exit_result r = c.wait_exit(5000);
        server.resume();
        ASSERT_TRUE(there) << "the program did not get to the call; stderr: " << c.err();
        ASSERT_FALSE(r.timed_out) << "still running 5 s after its signal";
        if (call == hung_call::open) {
            ASSERT_FALSE(r.exited) << "exited with status " << r.status << "; stderr: " << c.err();
            ASSERT_EQ(r.signal, sig);
        } else {
            ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(c.out(), call == hung_call::close ? "Rate = 44100\nClosing JACK client.\n"
                                                          : "Closing JACK client.\n");
        }
        ASSERT_EQ(c.err(), "");
        if (i % 100 == 99)
            printf("%d ends, database: %s\n", i + 1,
                   testing::PrintToString(read_database_counts()).c_str());
    }
    expect_database_usable(&before);
}

}  // namespace

// Every test here runs on jackd2 in a /dev/shm of its own, and reads the
// database's counts.
class signal_storm : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test_server_kind() != server_kind::jackd)
            GTEST_SKIP() << "jackd2 alone keeps shared state in /dev/shm";
        const std::string why = enter_private_shm();
        if (!why.empty())
            GTEST_SKIP() << "no private /dev/shm (" << why << "), and the storm runs nowhere else";
        ASSERT_EQ(system("command -v db5.3_stat >/dev/null"), 0)
            << "db5.3_stat is missing (Debian: db5.3-util, which scripts/install-deps installs)";
    }
};

// VELVET_HUNG_OPEN_ENDS sets how many ends (cmake --build build --target
// long_test_hung_open runs 2000, as services restarting the program on a
// hung server would cause them over a day).
TEST_F(signal_storm, ends_during_a_hung_open_leave_the_database_as_it_was)
{
    const char *asked = getenv("VELVET_HUNG_OPEN_ENDS");
    end_during_hung_calls(hung_call::open, asked ? atoi(asked) : 6);
}

TEST_F(signal_storm, ends_during_a_hung_activation_leave_the_database_as_it_was)
{
    end_during_hung_calls(hung_call::activation, 4);
}

TEST_F(signal_storm, ends_during_a_hung_close_leave_the_database_as_it_was)
{
    end_during_hung_calls(hung_call::close, 6);
}

// Start the program again and again against one server, and signal each run
// at a random moment of start-up: once, or twice in quick succession. Each
// run has one outcome, either the shutdown's (status 0, its messages) or a
// signal's default action with nothing printed, never the shutdown's message
// followed by a death by the signal; afterwards the server serves a new
// client, and after single signals the database's counts are as they were. A
// second signal during the shutdown ends the process at once, as it is meant
// to, closing nothing: each such end leaks its share of the database.
static void storm(unsigned seed, int starts, bool two_signals)
{
    // The server runs its cycles on the clock, as a user's does. A
    // synchronous one waits 2 s for a client that ended mid-cycle, and on a
    // loaded machine such waits outlast the program's one-second bound on the
    // open and the shutdown of the next starts: in one run the stalls
    // followed each other to the storm's end, and the server then activated
    // no client.
    jack_server server(44100, 256, 0, server_mode::asynchronous);
    const database_counts before = database_after_a_run();
    std::mt19937 rng(seed);
    // Most signals land while the audio client is being opened or just after,
    // where every end that leaves it open costs jackd2's shared database a
    // little (some 160 such ends exhaust it here, and the database's counts
    // show each one); one in eight lands around the rate line. A second
    // signal comes a moment later, often once the open is over and while the
    // held first signal's close is still under way.
    std::uniform_int_distribution<int> opening_us(0, 30000), running_us(30000, 60000),
        gap_us(0, 4000);
    int by_default_action = 0, by_shutdown = 0;
    for (int i = 0; i < starts; i++) {
        SCOPED_TRACE("start " + std::to_string(i));
        const int first = i % 2 ? SIGTERM : SIGINT;
        const int second = i % 2 ? SIGINT : SIGTERM;
        child c;
        start_synth(c, default_args());
        usleep(static_cast<useconds_t>(i % 8 == 7 ? running_us(rng) : opening_us(rng)));
        c.send_signal(first);
        if (two_signals) {
            usleep(static_cast<useconds_t>(gap_us(rng)));
            c.send_signal(second);
        }
        const exit_result r = c.wait_exit(5000);
        ASSERT_FALSE(r.timed_out) << "still running 5 s after its signal; stderr: " << c.err();
        if (r.exited) {
            ASSERT_EQ(r.status, 0) << c.err();
            std::string out = c.out();
            if (out.rfind("Rate = 44100\n", 0) == 0)
                out.erase(0, strlen("Rate = 44100\n"));
            ASSERT_TRUE(out == "Closing JACK client.\n" ||
                        (two_signals && out == "Closing JACK client.\nJACK client closed.\n"))
                << "standard output: " << c.out();
            by_shutdown++;
        } else {
            ASSERT_TRUE(r.signal == first || (two_signals && r.signal == second)) << r.signal;
            ASSERT_EQ(c.out(), "") << "ended by signal " << r.signal << " after its messages";
            by_default_action++;
        }
    }
    printf("%d starts: %d ended by the signal's default action, %d by the shutdown\n", starts,
           by_default_action, by_shutdown);
    ::testing::Test::RecordProperty("ended_by_default_action", std::to_string(by_default_action));
    expect_database_usable(two_signals ? nullptr : &before);
}

TEST_F(signal_storm, signals_at_random_moments_of_start_up_leave_jack_working)
{
    storm(20261224, 250, false);
}

TEST_F(signal_storm, two_signals_at_start_up_give_one_outcome)
{
    storm(20270102, 120, true);
}
