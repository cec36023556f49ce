// The connector's loop: one pass after each wake-up (the sequencer, a
// library thread, a signal) or time-out; the signals; the messages.

#include "connect.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstddef>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static constexpr int loop_timeout_ms = 250;

// Signals, and the wake-up that the libraries' threads use.
static volatile sig_atomic_t stop_signal = 0;
static int wake_fd = -1;

// The service manager's notification socket (NOTIFY_SOCKET), once looked up:
// -2 before, -1 when there is none.
static int notify_fd = -2;
static sockaddr_un notify_addr;
static socklen_t notify_addr_size = 0;
static std::string status_told;

// Seconds on the monotonic clock.
double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Print one line on standard output, which is line-buffered for the journal.
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
}

// Print, once until it changes, which items of a rule match nothing now: the
// names of a rule that lists them (which may read like a keyword, as a
// client may be named "all"), else the keyword of the rule itself.
void report_unmatched(const char *side, const std::vector<std::string> &unmatched,
                      std::set<std::string> &said, bool names_rule)
{
    std::set<std::string> now(unmatched.begin(), unmatched.end());
    for (const std::string &u : now) {
        if (said.count(u))
            continue;
        if (names_rule)
            say("%s: nothing matches \"%s\" yet; it is connected when it appears", side,
                u.c_str());
        else if (u == "hardware")
            say("midi: no hardware MIDI port yet; each one is connected when it appears");
        else if (u == "all")
            say("midi: no other client has a readable port yet; each one is connected when it "
                "appears");
        else
            say("audio: the JACK server has no physical playback ports");
    }
    said = now;
}

// Tell the service manager a state ("READY=1", "STATUS=..."), as
// sd_notify(3) does: one datagram to the socket that NOTIFY_SOCKET names, a
// path or, after '@', an abstract name; never waiting for room in it. False
// when it is not sent (none, or no room now).
bool notify_manager(const std::string &state)
{
    if (notify_fd == -2) {
        notify_fd = -1;
        const char *name = getenv("NOTIFY_SOCKET");
        const size_t n = name ? strlen(name) : 0;
        if (n < 2 || n >= sizeof notify_addr.sun_path || (name[0] != '/' && name[0] != '@'))
            return false;
        notify_addr.sun_family = AF_UNIX;
        memcpy(notify_addr.sun_path, name, n);
        if (name[0] == '@')
            notify_addr.sun_path[0] = '\0';
        notify_addr_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
        notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    return notify_fd >= 0 &&
           sendto(notify_fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr *>(&notify_addr), notify_addr_size) >= 0;
}

// Tell the service manager what is wired, when that has changed (again at
// the next pass, when it had no room).
static void tell_status()
{
    const std::string status = "STATUS=" + midi_status() + "; " + audio_status();
    if (status != status_told && notify_manager(status))
        status_told = status;
}

// Record a stop signal; the loop ends at its next pass.
static void on_stop_signal(int sig)
{
    stop_signal = sig;
}

// Wake the main loop from a library thread.
void wake_loop()
{
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
        // The counter is full, so the loop has been woken already.
    }
}

// Wait for the sequencer, the wake-up, a signal or the time-out.
static void wait_for_work(const sigset_t &unblocked)
{
    pollfd fds[9];
    nfds_t n = 0;
    fds[n++] = {wake_fd, POLLIN, 0};
    n += static_cast<nfds_t>(sequencer_poll_descriptors(fds + 1, 8));
    const timespec timeout{0, loop_timeout_ms * 1000000L};
    if (ppoll(fds, n, &timeout, &unblocked) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        if (read(wake_fd, &count, sizeof count) < 0) {
            // Nothing was waiting after all.
        }
    }
}

// One pass of the loop: (re)open what is missing, then wire what changed.
static void run_pass()
{
    const double now = now_seconds();
    sequencer_pass(now);
    const bool answers = audio_pass(now);
    if (jack_open() && sequencer_open())
        end_deaf_programs(program_heard(), answers);
    tell_status();
}

// The connector's whole run; main's, and the in-process tests'.
int connect_main(int argc, char **argv)
{
    const int parsed = parse_options(argc, argv);
    if (parsed == 1) {
        print_usage(stdout);
        return 0;
    }
    if (parsed == 2) {
        fprintf(stderr, "%s: %s\n", own_name, option_error.c_str());
        print_usage(stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Blocked before any library starts a thread, so that every thread
    // inherits the mask and only the loop's ppoll takes the signals.
    sigset_t stops, unblocked;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        fprintf(stderr, "%s: cannot create an event counter: %s\n", own_name, strerror(errno));
        return 1;
    }
    set_up_jack_messages();
    set_up_sequencer_messages();
    say("velvettonebox-connect: wiring '%s'", client_name.c_str());
    // Ready as soon as the loop runs: it needs neither server nor sequencer.
    notify_manager("READY=1");
    while (!stop_signal) {
        run_pass();
        wait_for_work(unblocked);
    }
    say("velvettonebox-connect: stopping on SIG%s", stop_signal == SIGINT ? "INT" : "TERM");
    notify_manager("STOPPING=1");
    close_jack();
    close_sequencer();
    return 0;
}
