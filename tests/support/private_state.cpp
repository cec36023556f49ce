// Linked into every test that starts a server: before anything else runs, the
// test process moves into a mount namespace with a /dev/shm of its own and
// forks itself into a PID namespace, where the tests then run.
//
// jackd2 keeps everything that names its servers and clients in /dev/shm: a
// registry of eight servers for the whole machine, each server's and client's
// socket and semaphores, and a metadata database a user. A server killed
// there keeps its registry entry until a server of its name starts, and two
// clients of one name on two servers break each other's open. In a /dev/shm
// of its own a test shares none of that with the machine, the user's own
// server or any other test, and all of it goes with the namespace. In the PID
// namespace the test process is the first process: when it ends, however it
// ends, the kernel ends every server and program it started.
//
// VELVET_TEST_SHM=shared leaves the test in the machine's /dev/shm.

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

// Write text into the /proc file at path; false if it cannot be written.
bool write_proc(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return done;
}

// Move this process into a mount namespace (through a user namespace of its
// own, the same ids mapped, for an ordinary user) and mount a fresh tmpfs on
// /dev/shm there; false, with the reason in errno, where the kernel refuses.
bool enter_private_shm()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
    } else if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
               !write_proc("/proc/self/setgroups", "deny") ||
               !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
               !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return false;
    }
    // Private first, so that the new mount stays in this namespace.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

volatile sig_atomic_t stop_signal = 0;

// Note a signal that should end the tests; the waiting parent acts on it.
void record_stop(int sig)
{
    stop_signal = sig;
}

// In the parent: wait for the tests in the namespace and end as they ended.
// A signal that would have ended the tests ends them, and all they started,
// with SIGKILL (the namespace's first process ignores every other signal
// from outside that it has no handler for).
[[noreturn]] void wait_for_tests(pid_t tests)
{
    struct sigaction sa {};
    sa.sa_handler = record_stop;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    int status = 0;
    for (;;) {
        if (stop_signal != 0)
            kill(tests, SIGKILL);
        if (waitpid(tests, &status, 0) == tests)
            break;
        if (errno != EINTR)
            _exit(1);
    }
    const int sig = stop_signal != 0 ? stop_signal : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig == 0)
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

// Enter the private /dev/shm and the PID namespace; only the tests return.
void isolate_tests()
{
    const char *mode = getenv("VELVET_TEST_SHM");
    if (mode && strcmp(mode, "shared") == 0)
        return;
    if (!enter_private_shm()) {
        fprintf(stderr, "test harness: no /dev/shm of its own (%s); the test servers use the "
                        "machine's\n", strerror(errno));
        return;
    }
    if (unshare(CLONE_NEWPID) != 0) {
        fprintf(stderr, "test harness: no PID namespace (%s); a killed test leaves its "
                        "servers running\n", strerror(errno));
        return;
    }
    const pid_t tests = fork();
    if (tests < 0) {
        perror("test harness: fork");
        _exit(1);
    }
    if (tests > 0)
        wait_for_tests(tests);
    // The tests end with their parent, and see their own children under
    // the ids fork gave them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        perror("test harness: mounting /proc in the PID namespace");
        _exit(1);
    }
}

[[maybe_unused]] const bool isolated = (isolate_tests(), true);

}  // namespace
