// A service unit run in the guest of scripts/check-vm or check-vm-arm64 as
// systemd would run it, for the box's cases (tests/vm/cases-box): its
// command line and environment from the unit and its files
// (tests/support/unit_file.h), no shell, and started again as its Restart=,
// RestartSec= and RestartPreventExitStatus= say. SIGTERM or SIGINT stops the
// command with SIGTERM, as a stop of the unit does, and then this. Its own
// lines, each start and end of the command with the wall-clock time, go to
// standard error.
//   vm_unit_run UNIT [NAME=PATH]...
// Each NAME (an EnvironmentFile= or the command's program as the unit names
// them) is read or run from PATH instead: the source tree's defaults file for
// /etc/default/velvettonebox, say.

#include "unit_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

// Sleep for seconds unless a stop comes first.
void pause_for(double seconds)
{
    timespec t{static_cast<time_t>(seconds), static_cast<long>((seconds - long(seconds)) * 1e9)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !stopping) {
    }
}

// The wall clock, to the millisecond, for the lines that mark starts and ends.
double wall()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: vm_unit_run UNIT [NAME=PATH]...\n");
        return 2;
    }
    std::map<std::string, std::string> files;
    for (int i = 2; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stderr, "vm_unit_run: not NAME=PATH: %s\n", argv[i]);
            return 2;
        }
        files[std::string(argv[i], size_t(eq - argv[i]))] = eq + 1;
    }
    unit_service unit;
    try {
        unit = read_unit(argv[1], files);
    } catch (const std::exception &e) {
        fprintf(stderr, "vm_unit_run: %s\n", e.what());
        return 2;
    }
    const auto program = files.find(unit.argv[0]);
    if (program != files.end())
        unit.argv[0] = program->second;
    for (const auto &e : unit.environment)
        setenv(e.first.c_str(), e.second.c_str(), 1);

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    for (int n = 1; !stopping; n++) {
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            // As systemd starts a service (IgnoreSIGPIPE=yes).
            signal(SIGPIPE, SIG_IGN);
            std::vector<char *> args;
            for (std::string &a : unit.argv)
                args.push_back(&a[0]);
            args.push_back(nullptr);
            execvp(args[0], args.data());
            fprintf(stderr, "vm_unit_run: cannot run %s: %s\n", args[0], strerror(errno));
            _exit(203);   // systemd's status for a command it cannot run
        }
        fprintf(stderr, "vm_unit_run: %.3f start %d, pid %d\n", wall(), n, int(pid));
        // Looked at every 10 ms, so that a stop at any moment reaches the command.
        int status = 0;
        bool stopped = false;
        for (;;) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                break;
            if (r < 0 && errno != EINTR)
                return 1;
            if (stopping && !stopped) {
                kill(pid, SIGTERM);
                stopped = true;
            }
            pause_for(0.01);
        }
        const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        if (WIFEXITED(status))
            fprintf(stderr, "vm_unit_run: %.3f exit %d status %d\n", wall(), n, WEXITSTATUS(status));
        else
            fprintf(stderr, "vm_unit_run: %.3f exit %d signal %d\n", wall(), n, WTERMSIG(status));
        bool again = unit.restart == "always" || (unit.restart == "on-failure" && failed);
        for (int s : unit.restart_prevent)
            if (WIFEXITED(status) && WEXITSTATUS(status) == s)
                again = false;
        if (!again)
            break;
        pause_for(unit.restart_sec);
    }
    return 0;
}
