#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VELVET_BINARY
#error "VELVET_BINARY must name the built program"
#endif
#ifndef SEQ_STANDIN_LIB
#error "SEQ_STANDIN_LIB must name the sequencer stand-in library"
#endif

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

static double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

temp_dir::temp_dir()
{
    // In TMPDIR, so that a run that kills its tests keeps what they leave.
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velvet-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir()
{
    if (keep)
        return;
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Spawn argv with extra environment entries, stdout and stderr to files.
static pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &out_path, const std::string &err_path)
{
    // Every signal stays blocked from the fork until the child has its
    // dispositions reset: one sent at once, while the child still has the test
    // process's (which may ignore it), then waits to be taken as the default.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    pid_t pid = fork();
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (pid < 0)
            throw std::runtime_error("fork failed");
        return pid;
    }
    for (const std::string &e : env)
        putenv(strdup(e.c_str()));
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The test process may have signals blocked or ignored; start clean.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Wait for pid up to timeout_ms; kill it with SIGKILL if it does not end.
static exit_result wait_pid(pid_t pid, int timeout_ms)
{
    exit_result r;
    const double deadline = now_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t got = waitpid(pid, &st, WNOHANG);
        if (got == pid) {
            if (WIFEXITED(st)) {
                r.exited = true;
                r.status = WEXITSTATUS(st);
            } else if (WIFSIGNALED(st)) {
                r.signal = WTERMSIG(st);
            }
            return r;
        }
        if (got < 0)
            return r;
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.timed_out = true;
            return r;
        }
        sleep_ms(5);
    }
}

static std::atomic<int> server_counter{0};

server_kind test_server_kind()
{
    const char *kind = getenv("VELVET_TEST_SERVER");
    if (!kind || !*kind || strcmp(kind, "jackd") == 0)
        return server_kind::jackd;
    if (strcmp(kind, "pipewire") == 0)
        return server_kind::pipewire;
    throw std::runtime_error(std::string("VELVET_TEST_SERVER is \"") + kind +
                             "\"; it must be jackd or pipewire");
}

static void print_jack_error(const char *text)
{
    fprintf(stderr, "%s\n", text);
}

// Wait until the server that process pid runs answers a client, on the
// default server or on the named jackd; false if it ended first or did not
// answer within timeout_ms. libjack's complaints meanwhile are only noise.
static bool wait_for_server(pid_t pid, int timeout_ms, const char *jackd_name = nullptr)
{
    jack_set_error_function([](const char *) {});
    const double deadline = now_ms() + timeout_ms;
    bool up = false;
    while (!up && now_ms() < deadline) {
        jack_client_t *c =
            jackd_name ? jack_client_open("velvet-wait",
                                          static_cast<jack_options_t>(JackNoStartServer |
                                                                      JackServerName),
                                          nullptr, jackd_name)
                       : jack_client_open("velvet-wait", JackNoStartServer, nullptr);
        if (c) {
            jack_client_close(c);
            up = true;
        } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
            break;
        } else {
            sleep_ms(50);
        }
    }
    jack_set_error_function(print_jack_error);
    return up;
}

// Names in /dev/shm that begin with prefix.
static std::vector<std::string> shm_entries(const std::string &prefix)
{
    std::vector<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR *)> shm(opendir("/dev/shm"), closedir);
    for (struct dirent *e; shm && (e = readdir(shm.get()));)
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            found.emplace_back(e->d_name);
    return found;
}

// jackd2 keeps a registry of eight servers for the whole machine in /dev/shm,
// and frees the entry of a server that was killed only when a server of the
// same name starts: start one under the name and stop it cleanly. The killed
// server's clients' semaphores stay behind too.
static void reclaim_server_name(const std::string &name, const temp_dir &dir)
{
    pid_t pid = spawn({"jackd", "--no-realtime", "-n", name, "-d", "dummy"}, {},
                      dir.file("reclaim.out"), dir.file("reclaim.err"));
    if (wait_for_server(pid, 5000, name.c_str()) || kill(pid, 0) == 0) {
        kill(pid, SIGTERM);
        wait_pid(pid, 5000);
    }
    for (const std::string &sem : shm_entries("jack_sem." + std::to_string(getuid()) + "_" + name + "_"))
        unlink(("/dev/shm/" + sem).c_str());
}

// Reclaim the entries of test servers whose test process has gone without
// stopping them (a crash, a time-out): such a server leaves its socket
// /dev/shm/jack_velvet-<pid>-<n>_<uid>_0 behind.
static void reclaim_abandoned_servers(const temp_dir &dir)
{
    const std::string tail = "_" + std::to_string(getuid()) + "_0";
    for (const std::string &entry : shm_entries("jack_velvet-")) {
        if (entry.size() <= tail.size() + 12 ||
            entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string name = entry.substr(5, entry.size() - tail.size() - 5);
        const long owner = strtol(name.c_str() + 7, nullptr, 10);
        if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
            fprintf(stderr, "reclaiming the registry entry of abandoned test server %s\n",
                    name.c_str());
            reclaim_server_name(name, dir);
        }
    }
}

// Why a server could not start: what happened, its log, and what the harness
// knows of the cause.
static std::string start_failure(const std::string &what, const temp_dir &dir,
                                 const std::string &log)
{
    std::string text = what + " (folder " + dir.path + " kept); its log:\n" + log;
    if (log.find("Too many servers already active") != std::string::npos)
        text += "(jackd2 has room for eight servers on the machine, and one that was killed "
                "keeps its entry until a server of its name starts again)\n";
    return text;
}

jack_server::jack_server(int rate, int period, int port_max, server_mode mode,
                         const std::vector<int> &more_rates)
    : kind(test_server_kind())
{
    name = "velvet-" + std::to_string(getpid()) + "-" + std::to_string(server_counter++);
    try {
        const std::vector<std::string> argv = kind == server_kind::pipewire
                                                  ? pipewire_command(rate, more_rates)
                                                  : jackd_command(rate, period, port_max, mode);
        const std::string what = argv[0] + " for " + name;
        pid = spawn(argv, {}, dir.file("server.out"), dir.file("server.err"));
        if (wait_for_server(pid, 15000))
            return;
        if (kill(pid, 0) != 0) {
            pid = -1;
            throw std::runtime_error(start_failure(what + " ended at start", dir, log()));
        }
        kill_now();
        throw std::runtime_error(
            start_failure(what + " did not answer within 15 s and was killed", dir, log()));
    } catch (...) {
        dir.keep = true;
        if (killed && kind == server_kind::jackd)
            reclaim_server_name(name, dir);
        restore_env();
        throw;
    }
}

void jack_server::set_env(const char *var, const std::string &value)
{
    const char *before = getenv(var);
    saved_env.emplace_back(var, before ? std::optional<std::string>(before) : std::nullopt);
    setenv(var, value.c_str(), 1);
}

void jack_server::restore_env()
{
    for (auto e = saved_env.rbegin(); e != saved_env.rend(); ++e) {
        if (e->second)
            setenv(e->first.c_str(), e->second->c_str(), 1);
        else
            unsetenv(e->first.c_str());
    }
    saved_env.clear();
}

// The server waits this long for a client's cycle before it gives up on it,
// ten times as long in synchronous mode: 2 s, far above any cycle of a
// sanitized build on two loaded cores. It also bounds the stall when a
// client dies mid-cycle (a program ended at once by a second signal).
static constexpr int client_timeout_ms = 200;

std::vector<std::string> jack_server::jackd_command(int rate, int period, int port_max,
                                                    server_mode mode)
{
    reclaim_abandoned_servers(dir);
    set_env("JACK_DEFAULT_SERVER", name);
    set_env("JACK_NO_AUDIO_RESERVATION", "1");
    std::vector<std::string> argv{"jackd", "--no-realtime", "-t", std::to_string(client_timeout_ms),
                                  "-n", name};
    // Synchronous: the server waits for a late client instead of running on
    // without it, so a recording never tears however slow the build. The
    // dummy backend then catches up on its clock.
    if (mode == server_mode::synchronous)
        argv.insert(argv.begin() + 2, "-S");
    if (port_max > 0)
        argv.insert(argv.end(), {"-p", std::to_string(port_max)});
    argv.insert(argv.end(),
                {"-d", "dummy", "-r", std::to_string(rate), "-p", std::to_string(period)});
    return argv;
}

// A PipeWire daemon with its own runtime folder and a configuration that only
// fixes the rate, whatever a desktop session around the tests has set; no session
// manager is needed, as clients make their own links.
std::vector<std::string> jack_server::pipewire_command(int rate, const std::vector<int> &more_rates)
{
    if (read_file("/proc/self/maps").find("pipewire-0.3/jack/libjack") == std::string::npos)
        throw std::runtime_error("VELVET_TEST_SERVER=pipewire: run the test under pw-jack, so "
                                 "that its own clients use PipeWire's libjack");
    const std::string config = dir.file("config/pipewire/pipewire.conf.d");
    if (system(("mkdir -p '" + config + "' '" + dir.file("run") + "'").c_str()) != 0)
        throw std::runtime_error("cannot create " + config);
    std::ofstream conf(config + "/rate.conf");
    conf << "context.properties = { default.clock.rate = " << rate
         << " default.clock.allowed-rates = [ " << rate;
    for (int r : more_rates)
        conf << " " << r;
    conf << " ] }\n";
    conf.close();
    set_env("XDG_RUNTIME_DIR", dir.file("run"));
    set_env("XDG_CONFIG_HOME", dir.file("config"));
    set_env("PIPEWIRE_RUNTIME_DIR", dir.file("run"));
    set_env("PIPEWIRE_REMOTE", "pipewire-0");
    return {"pipewire"};
}

std::string jack_server::log() const
{
    return read_file(dir.file("server.out")) + read_file(dir.file("server.err"));
}

void jack_server::kill_now()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        killed = true;
    }
}

void jack_server::pause()
{
    if (pid > 0 && kill(pid, SIGSTOP) == 0)
        paused = true;
}

void jack_server::resume()
{
    if (paused && pid > 0)
        kill(pid, SIGCONT);
    paused = false;
}

bool still_running(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
           stat[end_of_name + 2] != 'Z';
}

std::vector<pid_t> thread_ids(pid_t pid)
{
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(tasks.c_str()), closedir);
    for (struct dirent *e; dir && (e = readdir(dir.get()));) {
        if (e->d_name[0] != '.')
            found.push_back(static_cast<pid_t>(strtol(e->d_name, nullptr, 10)));
    }
    return found;
}

// The text of /proc/PID/task/TID/FILE.
static std::string task_file(pid_t pid, pid_t tid, const char *file)
{
    return read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + file);
}

std::vector<std::pair<pid_t, unsigned long long>> thread_blocked_signals(pid_t pid)
{
    std::vector<std::pair<pid_t, unsigned long long>> found;
    for (const pid_t tid : thread_ids(pid)) {
        const std::string status = task_file(pid, tid, "status");
        const size_t at = status.find("\nSigBlk:");
        if (at != std::string::npos)
            found.emplace_back(tid, strtoull(status.c_str() + at + 8, nullptr, 16));
    }
    return found;
}

long long thread_minor_faults(pid_t pid, pid_t tid)
{
    // The name in parentheses may hold spaces; the fields after it do not:
    // state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt.
    const std::string stat = task_file(pid, tid, "stat");
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end_of_name + 1));
    std::string field;
    for (int i = 0; i < 8 && fields >> field; i++) {
    }
    return fields ? strtoll(field.c_str(), nullptr, 10) : -1;
}

// The voluntary context switches of thread tid of process pid so far.
static long long thread_wake_ups(pid_t pid, pid_t tid)
{
    const std::string status = task_file(pid, tid, "status");
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : strtoll(status.c_str() + at + 26, nullptr, 10);
}

pid_t most_woken_thread(pid_t pid, int ms)
{
    std::vector<std::pair<pid_t, long long>> before;
    for (const pid_t tid : thread_ids(pid))
        before.emplace_back(tid, thread_wake_ups(pid, tid));
    sleep_ms(ms);
    pid_t best = -1;
    long long most = 0;
    for (const auto &[tid, n] : before) {
        const long long woken = thread_wake_ups(pid, tid) - n;
        if (n >= 0 && woken > most) {
            best = tid;
            most = woken;
        }
    }
    return best;
}

// Whether the running test, or for a suite's server any test of the suite, failed.
static bool failed_while_running()
{
    if (::testing::Test::HasFailure())
        return true;
    const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    return suite && suite->failed_test_count() > 0;
}

jack_server::~jack_server()
{
    resume();
    bool hard = killed;
    if (pid > 0) {
        kill(pid, SIGTERM);
        hard = wait_pid(pid, 5000).timed_out;
        pid = -1;
        if (hard)
            fprintf(stderr, "server %s needed SIGKILL\n", name.c_str());
    }
    if (hard && kind == server_kind::jackd)
        reclaim_server_name(name, dir);
    if (failed_while_running()) {
        dir.keep = true;
        printf("log of server %s (kept in %s):\n%s", name.c_str(), dir.path.c_str(),
               log().c_str());
    }
    restore_env();
}

child::~child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::string child::out() const
{
    return read_file(out_path);
}

std::string child::err() const
{
    return read_file(err_path);
}

bool child::wait_for_output(const std::string &text, int timeout_ms)
{
    const double deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        if (out().find(text) != std::string::npos)
            return true;
        int st;
        if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return out().find(text) != std::string::npos;
        }
        sleep_ms(10);
    }
    return false;
}

void child::send_signal(int sig)
{
    if (pid > 0)
        kill(pid, sig);
}

exit_result child::wait_exit(int timeout_ms)
{
    if (pid <= 0)
        return {};
    exit_result r = wait_pid(pid, timeout_ms);
    pid = -1;
    return r;
}

// Write pieces of piece bytes each into the named pipe at path, each piece
// with as few writes as it takes (one, when a piece fits the pipe's atomic size).
static void write_pipe(const std::string &path, const void *data, size_t size, size_t piece)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < size) {
        const size_t end = piece ? std::min(size, done + piece) : size;
        ssize_t n = write(fd, static_cast<const char *>(data) + done, end - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void child::send_midi(const std::vector<unsigned char> &bytes)
{
    write_pipe(fifo, bytes.data(), bytes.size(), 0);
}

void child::send_events(const std::vector<snd_seq_event_t> &evs)
{
    // One write per event, so every read finds whole records, as the kernel hands them over.
    write_pipe(events, evs.data(), evs.size() * sizeof(snd_seq_event_t), sizeof(snd_seq_event_t));
}

snd_seq_event_t note_event(unsigned char type, unsigned char channel, unsigned char n,
                           unsigned char velocity)
{
    snd_seq_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.type = type;
    ev.data.note.channel = channel;
    ev.data.note.note = n;
    ev.data.note.velocity = velocity;
    return ev;
}

snd_seq_event_t control_event(unsigned char type, unsigned int param, int value)
{
    snd_seq_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.type = type;
    ev.data.control.param = param;
    ev.data.control.value = value;
    return ev;
}

std::vector<std::string> default_args(int channel, int poly)
{
    return {std::to_string(channel), std::to_string(poly), "0.5", "0", "0.5", "0.01", "0.2",
            "0.8", "0.3", "0.01", "0.2", "0.5", "0.3", "2", "1"};
}

void start_synth(child &c, const std::vector<std::string> &args, const run_options &opt)
{
    // Under PipeWire the unmodified program runs as a user starts it there.
    std::vector<std::string> argv{VELVET_BINARY};
    if (test_server_kind() == server_kind::pipewire)
        argv.insert(argv.begin(), "pw-jack");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.begin(), opt.prefix.begin(), opt.prefix.end());
    start_command(c, argv, opt);
}

void start_command(child &c, const std::vector<std::string> &argv, const run_options &opt)
{
    c.fifo = c.dir.file("midi.fifo");
    c.events = c.dir.file("events.fifo");
    c.seq_log = c.dir.file("seq.log");
    c.out_path = opt.stdout_path.empty() ? c.dir.file("stdout") : opt.stdout_path;
    c.err_path = c.dir.file("stderr");
    std::vector<std::string> env = opt.env;
    if (opt.standin) {
        env.push_back(std::string("LD_PRELOAD=") + SEQ_STANDIN_LIB);
        env.push_back("SEQ_STANDIN_FIFO=" + c.fifo);
        env.push_back("SEQ_STANDIN_EVENTS=" + c.events);
        env.push_back("SEQ_STANDIN_LOG=" + c.seq_log);
    }
    c.pid = spawn(argv, env, c.out_path, c.err_path);
}

bool start_synth_running(child &c, const std::vector<std::string> &args, const run_options &opt)
{
    start_synth(c, args, opt);
    return c.wait_for_output("Rate = ");
}

exit_result run_synth(child &c, const std::vector<std::string> &args, const run_options &opt,
                      int timeout_ms)
{
    start_synth(c, args, opt);
    return c.wait_exit(timeout_ms);
}

void expect_shut_down(const child &c, const exit_result &r, const char *err,
                      const char *rate_line)
{
    EXPECT_FALSE(r.timed_out) << "still running at the time-out";
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.out(), std::string(rate_line) + "Closing JACK client.\n");
    if (err) {
        EXPECT_EQ(c.err(), err);
    }
    const std::string log = read_file(c.seq_log);
    EXPECT_TRUE(log.size() >= 6 && log.compare(log.size() - 6, 6, "close\n") == 0)
        << "the sequencer is closed last: " << log;
}

jack_probe::jack_probe(const char *name)
{
    client = jack_client_open(name, JackNoStartServer, nullptr);
    if (!client)
        throw std::runtime_error("cannot reach the test JACK server");
}

jack_probe::~jack_probe()
{
    if (client)
        jack_client_close(client);
}

std::vector<std::string> jack_probe::ports(const char *pattern, unsigned long flags) const
{
    std::vector<std::string> found;
    const char **names = jack_get_ports(client, pattern, nullptr, flags);
    for (const char **p = names; p && *p; p++)
        found.emplace_back(*p);
    jack_free(names);
    return found;
}

bool jack_probe::has_client(const std::string &name) const
{
    for (const std::string &p : ports())
        if (p.compare(0, name.size() + 1, name + ":") == 0)
            return true;
    return false;
}

// Process callback of the capture client: append the cycle, never block.
static int capture_process(jack_nframes_t nframes, void *arg)
{
    capture_client *cap = static_cast<capture_client *>(arg);
    cap->callbacks.fetch_add(1);
    cap->in_callback.store(true);
    if (!cap->recording.load()) {
        cap->in_callback.store(false);
        return 0;
    }
    const float *in = static_cast<const float *>(jack_port_get_buffer(cap->in, nframes));
    size_t at = cap->written.load();
    size_t n = nframes;
    if (at + n > cap->samples.size())
        n = cap->samples.size() - at;
    size_t cycle = cap->cycles.load();
    if (cycle < cap->cycle_starts.size()) {
        cap->cycle_starts[cycle] = static_cast<jack_nframes_t>(at);
        cap->cycles.store(cycle + 1);
    }
    memcpy(cap->samples.data() + at, in, n * sizeof(float));
    cap->written.store(at + n);
    cap->in_callback.store(false);
    return 0;
}

capture_client::capture_client(const std::string &source_port, size_t max_frames)
    : samples(max_frames), cycle_starts(max_frames / 16 + 16)
{
    client = jack_client_open("velvet-capture", JackNoStartServer, nullptr);
    if (!client)
        throw std::runtime_error("cannot reach the test JACK server");
    in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    rate = jack_get_sample_rate(client);
    jack_set_process_callback(client, capture_process, this);
    // On PipeWire a late cycle can leave a gap in what was recorded; tests may
    // look first. The test jackd is synchronous: it waits for every client, so
    // its xruns (the dummy backend falling behind the wall clock) lose nothing.
    if (test_server_kind() == server_kind::pipewire)
        jack_set_xrun_callback(
            client,
            [](void *arg) {
                static_cast<capture_client *>(arg)->xruns++;
                return 0;
            },
            this);
    if (jack_activate(client) != 0)
        throw std::runtime_error("cannot activate the capture client");
    std::string me = std::string(jack_get_client_name(client)) + ":in";
    if (jack_connect(client, source_port.c_str(), me.c_str()) != 0)
        throw std::runtime_error("cannot connect " + source_port);
    // A recording begun at once missed the first cycle of a note played
    // straight after it now and then (about one start in fifty, sanitized, on
    // two loaded cores): the new client and its connection join the server's
    // cycles a little after the calls return. A few cycles of this client's
    // own, counted from the connection, were always enough.
    const size_t connected_at = callbacks.load();
    const double deadline = now_ms() + 10000;
    while (callbacks.load() < connected_at + 4 && now_ms() < deadline)
        sleep_ms(1);
}

capture_client::~capture_client()
{
    if (client)
        jack_client_close(client);
}

void capture_client::start()
{
    recording.store(false);
    // A callback that saw the old flag may still be copying a cycle in: wait
    // until it is out. Both sides store, then load, sequentially consistent,
    // so either it sees the cleared flag or this sees it busy.
    while (in_callback.load())
        sleep_ms(1);
    std::fill(samples.begin(), samples.end(), std::numeric_limits<float>::quiet_NaN());
    written.store(0);
    cycles.store(0);
    recording.store(true);
}

void capture_client::stop()
{
    recording.store(false);
}

bool capture_client::wait_frames(size_t n, int timeout_ms)
{
    const double deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        if (written.load() >= n)
            return true;
        sleep_ms(5);
    }
    return false;
}

std::vector<float> capture_client::take() const
{
    return std::vector<float>(samples.begin(), samples.begin() + static_cast<long>(written.load()));
}
