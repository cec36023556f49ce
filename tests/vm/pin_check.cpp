// The connector's guard against signalling the wrong process, on the
// kernel's sequencer in the guest of scripts/check-vm, in a PID namespace of
// its own where /proc/sys/kernel/ns_last_pid chooses the next process id.
// The connector's own code tracks stand-in programs (vm_seq_client copied
// under the program's name and run from PATH) and is then asked to end one
// whose pid was taken over by a new program, or whose sequencer client
// changed hands, as happens between the listing of a pass and its signal.
// Prints one line per case, "CASE: signalled" or "CASE: not signalled: WHY";
// the host judges (tests/vm/verdict_connect.cpp).
// Usage: vm_pin_check STAND_IN (as root)

#include "connect.h"

#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct stand_in {
    pid_t pid = -1;
    FILE *out = nullptr;  // its lines: "client N" for each client it opens
    int client = -1;
};

// Read the next "client N" line of a stand-in.
int next_client(stand_in &s)
{
    char line[64];
    int c = -1;
    if (!fgets(line, sizeof line, s.out) || sscanf(line, "client %d", &c) != 1)
        return -1;
    return c;
}

// Start the program's name from PATH, as its unit would, and wait for its client.
stand_in start_stand_in()
{
    int fds[2];
    stand_in s;
    if (pipe(fds) != 0)
        return s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execlp(program_executable, program_executable, program_executable,
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    s.out = fdopen(fds[0], "r");
    s.client = next_client(s);
    return s;
}

// True when the stand-in ends within half a second (reaping it).
bool ends(stand_in &s)
{
    if (s.pid <= 0)
        return false;
    for (int i = 0; i < 50; i++) {
        if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            s.pid = -1;
            return true;
        }
        usleep(10000);
    }
    return false;
}

void end(stand_in &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
        s.pid = -1;
    }
    if (s.out)
        fclose(s.out);
    s.out = nullptr;
}

// Make the next process of this namespace get the id pid.
bool next_pid_is(pid_t pid)
{
    FILE *f = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f)
        return false;
    const bool ok = fprintf(f, "%d", pid - 1) > 0;
    return fclose(f) == 0 && ok;
}

// Ask the connector's code to end the peer it tracks for client; print the
// outcome as the case's line, with whether target was ended.
void judge(const char *name, int client, stand_in &target)
{
    const program_peer *peer = tracked_peer(client);
    const std::string why = peer ? end_program(client, *peer) : "not tracked";
    const bool ended = ends(target);
    printf("%s: %s%s%s\n", name, ended ? "signalled" : "not signalled",
           why.empty() ? "" : ": ", why.c_str());
}

// Every case; the process is the namespace's first.
int run_cases()
{
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        perror("vm_pin_check: mount /proc");
        return 1;
    }
    client_name = program_executable;
    if (!open_sequencer())
        return 1;

    // A tracked program ended through its handle: the harness sees a signal.
    stand_in a = start_stand_in();
    track_peers(list_seq_ports());
    judge("tracked program", a.client, a);
    end(a);

    // The tracked program ends and a new program gets its process id (and
    // its client's number) before the signal.
    a = start_stand_in();
    track_peers(list_seq_ports());
    const pid_t old_pid = a.pid;
    const int old_client = a.client;
    end(a);
    usleep(100000);  // the client's exit reaches the sequencer
    stand_in d;
    if (next_pid_is(old_pid))
        d = start_stand_in();
    printf("reused pid: pid %d and client %d again: %s\n", old_pid, old_client,
           d.pid == old_pid && d.client == old_client ? "yes" : "no");
    judge("reused pid", old_client, d);
    end(d);

    // The tracked program moves to a new client, and its old client number
    // goes to another program before the signal.
    a = start_stand_in();
    track_peers(list_seq_ports());
    const int swapped = a.client;
    kill(a.pid, SIGHUP);
    const int moved = next_client(a);
    usleep(100000);
    stand_in b = start_stand_in();
    printf("swapped client: client %d moved to %d, and %d is another's: %s\n", swapped, moved,
           swapped, b.client == swapped && moved != swapped ? "yes" : "no");
    judge("swapped client", swapped, a);
    end(a);
    end(b);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vm_pin_check STAND_IN\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The stand-in under the program's name in a folder of its own on PATH.
    const std::string dir = "/tmp/vm-pin-check";
    mkdir(dir.c_str(), 0755);
    const std::string copy = "cp '" + std::string(argv[1]) + "' " + dir + "/" + program_executable;
    if (system(copy.c_str()) != 0)
        return 1;
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("vm_pin_check: unshare");
        return 1;
    }
    const pid_t first = fork();
    if (first == 0)
        _exit(run_cases());
    int status = 0;
    waitpid(first, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
