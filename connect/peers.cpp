// The programs on the sequencer: which process each client of the
// program's name has, which of them the connector may end, and ending those
// whose JACK client is missing so that their service starts them again.

#include "connect.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// How long a program's sequencer client may be without its JACK client before
// it is taken for deaf: a pass for one that outlived a server (it never opens
// a new client by itself), long for one that may still be starting.
static constexpr double grace_outlived = 0.25;
static constexpr double grace_starting = 10.0;
// A program that is still there this long after SIGTERM gets one more; its
// second signal ends it at once.
static constexpr double signal_repeat = 3.0;

static std::map<int, program_peer> peers;  // by sequencer client

// Why the process is not the given user's, or "" when it is: its real and
// its effective uid must both be the user's.
std::string owner_refusal(int pid, uid_t uid)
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
std::string program_on_path(const std::string &name, const char *path)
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
        std::string file = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
        if (file.empty())
            file = ".";
        file += "/";
        file += name;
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
std::string peer_refusal(int pid, uid_t uid, const std::string &program)
{
    if (pid == getpid())
        return "it is this process";
    std::string owner = owner_refusal(pid, uid);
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

// True when a program's sequencer client has been without its JACK client
// for longer than its grace.
static bool grace_over(const program_peer &p, double now)
{
    return p.deaf_since > 0 && now - p.deaf_since >= (p.outlived ? grace_outlived : grace_starting);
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
void track_peers(const std::vector<seq_port> &ports)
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

// What is known of the program's client, or nullptr.
const program_peer *tracked_peer(int client)
{
    const auto p = peers.find(client);
    return p == peers.end() ? nullptr : &p->second;
}

// Note that every program on the sequencer has outlived its server.
void peers_outlived()
{
    for (auto &p : peers) {
        p.second.outlived = true;
        p.second.deaf_since = 0;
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
std::string end_program(int client, const program_peer &peer)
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

// End a program whose sequencer client has had no JACK client on this server
// (heard: the server has the program's port) for longer than its grace, so
// that its service starts it afresh.
void end_deaf_programs(bool heard, bool answers)
{
    const double now = now_seconds();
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
