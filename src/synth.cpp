// velvetToneBox: a polyphonic additive synthesizer, one JACK output port
// played from one ALSA sequencer input port.

#include "sub.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/session.h>
#include <jack/thread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// The atomic type of every field that two threads share. A test that compiles
// this unit in may name its own template of the same interface instead, as
// VELVET_SHARED_WORD, to watch every access.
#ifdef VELVET_SHARED_WORD
template <typename T> using shared_word = VELVET_SHARED_WORD<T>;
#else
template <typename T> using shared_word = std::atomic<T>;
#endif

// Every field shared with the process thread is one lock-free atomic word, so
// neither thread can see a torn value and no access can ever wait.
static_assert(shared_word<int>::is_always_lock_free, "int must be lock-free");
static_assert(shared_word<double>::is_always_lock_free, "double must be lock-free");
static_assert(shared_word<long long>::is_always_lock_free, "long long must be lock-free");
static_assert(shared_word<void *>::is_always_lock_free, "pointers must be lock-free");

static constexpr int max_voices = 64;
static constexpr std::memory_order relaxed = std::memory_order_relaxed;

static shared_word<int> midi_channel;
static shared_word<int> poly;
static shared_word<double> gain;
static shared_word<int> transpose;
static shared_word<double> resonance;
static shared_word<double> attack;
static shared_word<double> decay;
static shared_word<double> sustain;
static shared_word<double> release;
static shared_word<double> f_attack;
static shared_word<double> f_decay;
static shared_word<double> f_sustain;
static shared_word<double> f_release;
static shared_word<double> f_env_amount;
static shared_word<double> sweep;
static shared_word<double> pitch;
static shared_word<double> cutoff;

// gate and note_active carry the hand-over between a note-on and the
// renderer's release, so they are accessed sequentially consistent (see
// free_slot); a note-on stores the other fields with release and the renderer
// loads them with acquire (see copy_slot). The settings are relaxed.
// On x86 every plain load already acquires and every plain store releases, so
// of these orders only the sequential consistency of free_slot's store and
// load changes what the processor does there (a store no longer waits in the
// store buffer past the load; a test catches its loss). Weakening the copy's
// acquire and release orders to relaxed cannot fail on x86: only a weakly
// ordered processor, such as arm64, can show that fault.
static shared_word<int> note[max_voices];
static shared_word<int> gate[max_voices];
static shared_word<int> note_active[max_voices];
static shared_word<double> velocity[max_voices];
static shared_word<double> notephase[max_voices];

// Counts each slot's note-ons twice over: odd while a note-on writes the slot,
// even once it has. The renderer reads it before and after it copies a slot,
// so that a cycle plays either the old note or the new one whole, and from it
// alone sees a restart that left a phase which already read 0 unchanged.
static shared_word<unsigned int> note_serial[max_voices];
// Renderer-only: the note_serial value that each slot's phase last restarted for.
static unsigned int serial_seen[max_voices];

static shared_word<snd_seq_t *> seq_handle;
static shared_word<jack_client_t *> jack_handle;
static shared_word<jack_port_t *> output_port;
static char client_name[256];
static shared_word<long> rate;
static shared_word<int> signal_count;

static constexpr int max_seq_fds = 8;
static struct pollfd poll_fds[max_seq_fds + 1];
static int seq_nfds;

static const char usage_text[] =
    "velvetToneBox <MIDI ch> <poly> <gain> <transpose> <resonance> <a> <d> <s> <r> "
    "<filt_a> <filt_d> <filt_s> <filt_r> <filt_env_amount> <sweep>\n";

// Write a fixed start-up failure message and end the process.
[[noreturn]] static void fail_startup(const char *text)
{
    fwrite(text, 1, strlen(text), stderr);
    exit(1);
}

// Swallow a library's informational message.
static void drop_message(const char *) {}

// Swallow libasound's diagnostics: a start-up failure carries exactly one message.
static void drop_alsa_message(const char *, int, const char *, int, const char *, ...) {}

// Convert an integer argument; beyond 32 bits only the low 32 bits are kept.
static int parse_int(const char *text)
{
    return static_cast<int>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

// Fill the settings from the 15 positional arguments, in position order.
static void parse_args(char **argv)
{
    midi_channel.store(parse_int(argv[1]), relaxed);
    poly.store(parse_int(argv[2]), relaxed);
    gain.store(strtod(argv[3], nullptr), relaxed);
    transpose.store(parse_int(argv[4]), relaxed);
    resonance.store(strtod(argv[5], nullptr), relaxed);
    attack.store(strtod(argv[6], nullptr), relaxed);
    decay.store(strtod(argv[7], nullptr), relaxed);
    sustain.store(strtod(argv[8], nullptr), relaxed);
    release.store(strtod(argv[9], nullptr), relaxed);
    f_attack.store(strtod(argv[10], nullptr), relaxed);
    f_decay.store(strtod(argv[11], nullptr), relaxed);
    f_sustain.store(strtod(argv[12], nullptr), relaxed);
    f_release.store(strtod(argv[13], nullptr), relaxed);
    f_env_amount.store(strtod(argv[14], nullptr), relaxed);
    sweep.store(strtod(argv[15], nullptr), relaxed);
}

// ---------------------------------------------------------------------------
// Memory: the process thread must never wait for a page.

// True when the process may lock any amount of memory: CAP_IPC_LOCK in its
// effective set.
static bool may_lock_any_amount()
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32))) != 0;
}

// Lock every page the process has and faults in from now on, where no limit
// can make a later mapping (a library's, a thread's stack) fail for it; else
// leave memory as it is, without a word. Pages are locked as they are first
// touched rather than all at once, so that a large reservation (a sanitizer's
// shadow) costs nothing.
static void lock_memory()
{
    struct rlimit limit;
    const bool unlimited = getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
    if (unlimited || may_lock_any_amount())
        mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
}

// Stack the process callback may use, touched before its first cycle.
static constexpr size_t process_stack_bytes = size_t{64} * 1024;

// Thread-init callback of the audio client, run on the process thread before
// its first cycle: fault in (and so lock) the stack that the callback uses.
static void touch_process_stack(void *)
{
    volatile unsigned char area[process_stack_bytes];
    for (size_t i = 0; i < sizeof area; i += 4096)
        area[i] = 0;
    area[sizeof area - 1] = 0;
}

// Fault in the pages [start, end) of this process: for writing where
// writable, else for reading. A kernel without the populate advice (before
// Linux 5.14) gets the readable pages read instead.
static void populate_range(uintptr_t start, uintptr_t end, bool writable)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    start &= ~(page - 1);
    end = (end + page - 1) & ~(page - 1);
    if (start >= end)
        return;
    // The loader gives the images' addresses as integers: this is the one
    // place they become pointers again.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto *at = reinterpret_cast<volatile unsigned char *>(start);
    if (madvise(const_cast<unsigned char *>(at), end - start,
                writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0 ||
        errno != EINVAL || writable)
        return;
    for (uintptr_t offset = 0; offset < end - start; offset += page)
        (void)at[offset];
}

// dl_iterate_phdr callback: fault in one loaded object's image, its code and
// constants for reading, its data past the part made read-only after
// relocation for writing.
static int populate_object(struct dl_phdr_info *info, size_t, void *)
{
    uintptr_t relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &h = info->dlpi_phdr[i];
        if (h.p_type == PT_GNU_RELRO)
            relro_end = info->dlpi_addr + h.p_vaddr + h.p_memsz;
    }
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &h = info->dlpi_phdr[i];
        if (h.p_type != PT_LOAD || !(h.p_flags & PF_R))
            continue;
        const uintptr_t start = info->dlpi_addr + h.p_vaddr;
        const uintptr_t end = start + h.p_memsz;
        if (!(h.p_flags & PF_W)) {
            populate_range(start, end, false);
            continue;
        }
        // The read-only part of the data ends on a page boundary.
        const uintptr_t split = relro_end > start && relro_end < end ? relro_end : start;
        populate_range(start, split, false);
        populate_range(split, end, true);
    }
    return 0;
}

// Fault in, before activation, every page a process cycle can reach beyond
// its stack (which touch_process_stack faults in on the process thread): the
// code and constants of the program, the tone and the libraries they call,
// and the program's state, the voice table among it. Where memory is locked
// these pages then stay in; the first note takes no fault either way.
static void touch_process_memory()
{
    dl_iterate_phdr(populate_object, nullptr);
}

// ---------------------------------------------------------------------------
// Signals, in the order things happen.
//
// Before the audio client is opened, main blocks SIGINT and SIGTERM: every
// thread libjack or PipeWire starts inherits the mask and never takes them (a
// handler running on a client thread would be cancelled with that thread when
// the client is closed). Through start-up the signal watcher takes them:
//  - before the audio client is being opened: the signal's default action;
//  - while the audio client is being opened and until the shutdown handler
//    is in: held, and then the audio client is closed and the signal has its
//    default action; a signal after it is dropped. jackd2's libjack keeps a
//    database in /dev/shm that every JACK user of the machine shares: a
//    process ended while it opens the client can leave a lock there taken
//    for good, and every process ended with the client open, or in the
//    middle of its open, leaks a little of its room for locks, until no
//    client of the machine can open. A server that hangs the open, the
//    activation or the close gets a second after the signal; then the
//    watcher interrupts main's wait on it, so that libjack fails the call
//    and gives back what it holds in the database, and a second later still
//    ends the process whatever main is doing.
//  - once the handler is in and the open is over: the handler, run on the
//    watcher; main closes the clients as soon as start-up returns to it.
// After start-up main unblocks them, the handler runs on main and wakes its
// event loop. From the first signal on, the watcher ends the process with
// status 0 a second later should the shutdown still be under way: a server
// that no longer answers never holds the shutdown.

// How long a signal taken during the open is held, and how long the shutdown
// after the first signal may take, before the process ends without them.
static constexpr long long signal_grace_ns = 1000000000LL;

// Nanoseconds on the monotonic clock (safe in a signal handler).
static long long monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// SIGINT and SIGTERM.
static sigset_t shutdown_set()
{
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    return both;
}

// Block or unblock SIGINT and SIGTERM on the calling thread.
static void shutdown_signals(int how)
{
    const sigset_t both = shutdown_set();
    pthread_sigmask(how, &both, nullptr);
}

// End the process as signal sig's default action does.
[[noreturn]] static void end_by_default_action(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Unblocked on this thread alone, the signal is taken here and at once.
    pthread_kill(pthread_self(), sig);
    _exit(1);
}

// Where the opening of the audio client stands: under way from just before
// jack_client_open until the shutdown handler is in. The watcher and main
// each move it on with one compare-and-swap, so exactly one of them decides
// what a signal does: acted on before the open begins (and the open never
// begins), held until the open is over (the client is then closed and the
// signal has its default action, and a later signal is dropped), or taken by
// the handler, never two of these in one run.
enum jack_open_stage : int { open_not_begun, open_under_way, open_held, open_over, open_forgone };
static shared_word<int> jack_open_stage;
// The signal held during the open; written before the stage turns open_held.
static shared_word<int> held_signal;

// Set once the audio client is active.
static shared_word<bool> startup_done;

// Written by the handler, watched by the event loop's poll, so that a signal
// wakes the main thread at once.
static int wake_pipe[2] = {-1, -1};
// Monotonic time past which a begun shutdown ends the process: -1 before the
// first signal. Posted with it: shutdown_begun.
static shared_word<long long> shutdown_deadline_ns{-1};
static sem_t shutdown_begun;
// Posted when the watcher no longer takes signals.
static sem_t startup_signals_over;

// The watcher and the handler, each below in its turn.
static void *watch_signals(void *);
static void sigterm_exit(int);

// The main thread, which alone ever takes the interrupt signal.
static pthread_t main_thread;

// The signal with which the watcher interrupts main's wait on a hung server:
// one that nothing else sends, blocked in every thread but main, and there
// only while main waits on the server in a call the signal may interrupt.
static int interrupt_signal()
{
    return SIGRTMIN;
}

// Handler of the interrupt signal: its only work is to end main's wait.
static void note_interrupt(int) {}

// Set once the watcher has interrupted main's wait on the server: a close it
// cut short has not taken the audio client off the server, so the sequencer
// client is not closed ahead of it; the end of the process closes it.
static shared_word<bool> server_wait_interrupted;

// Interrupt main's wait on the server, if it waits there.
static void interrupt_main()
{
    server_wait_interrupted.store(true);
    pthread_kill(main_thread, interrupt_signal());
}

// Let the interrupt signal in on the main thread (SIG_UNBLOCK) or keep it out.
static void main_interruptible(int how)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, interrupt_signal());
    pthread_sigmask(how, &one, nullptr);
}

// Block the signals on the main thread and start the watcher, before any
// library thread exists.
static void start_signal_watch()
{
    shutdown_signals(SIG_BLOCK);
    main_interruptible(SIG_BLOCK);
    main_thread = pthread_self();
    // No SA_RESTART: the interrupted wait must fail, not start again.
    struct sigaction interrupt = {};
    interrupt.sa_handler = note_interrupt;
    sigaction(interrupt_signal(), &interrupt, nullptr);
    sem_init(&shutdown_begun, 0, 0);
    sem_init(&startup_signals_over, 0, 0);
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watch_signals, nullptr) != 0)
        fail_startup("Error starting the signal thread.\n");
    pthread_detach(watcher);
}

// Mark the audio client's open as begun, unless a signal has come first (the
// watcher then ends the process, and the open must not begin).
static void begin_jack_open()
{
    int stage = open_not_begun;
    if (!jack_open_stage.compare_exchange_strong(stage, open_under_way))
        for (;;)
            pause();
}

// Act on signal sig taken by the watcher during start-up; held_since notes
// when a signal was first held for the open.
static void take_startup_signal(int sig, long long &held_since)
{
    int stage = open_not_begun;
    if (jack_open_stage.compare_exchange_strong(stage, open_forgone))
        end_by_default_action(sig);
    if (stage == open_under_way) {
        held_signal.store(sig);
        if (jack_open_stage.compare_exchange_strong(stage, open_held)) {
            held_since = monotonic_ns();
            return;
        }
        // The open ended meanwhile, with the handler in: it takes the signal.
    }
    // A signal after a held one changes nothing: the held one ends the process.
    if (stage == open_held)
        return;
    // Once start-up is over main takes the signal, as soon as it unblocks it.
    if (startup_done.load())
        kill(getpid(), sig);
    else
        sigterm_exit(sig);
}

// Once a held signal has waited its grace, interrupt main's wait on the
// server, again at each tick (an interruption that comes just before main
// begins to wait is lost); end the process once it has waited twice that.
static void end_when_overdue(long long held_since)
{
    const long long now = monotonic_ns();
    if (held_since >= 0 && now - held_since > 2 * signal_grace_ns)
        end_by_default_action(held_signal.load());
    if (held_since >= 0 && now - held_since > signal_grace_ns)
        interrupt_main();
    const long long deadline = shutdown_deadline_ns.load();
    if (deadline >= 0 && now > deadline + signal_grace_ns)
        _exit(0);
    if (deadline >= 0 && now > deadline)
        interrupt_main();
}

// How often the watcher looks at the clock and the signals.
static constexpr long tick_ns = 50000000L;  // 50 ms

// Sleep until monotonic time t.
static void sleep_until(long long t)
{
    const struct timespec at = {static_cast<time_t>(t / 1000000000LL),
                                static_cast<long>(t % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The signal watcher: takes the signals through start-up, then bounds the
// shutdown. The wait has a time-out, not a cancellation: cancelling a thread
// in sigwait can lose the signal it has just taken.
static void *watch_signals(void *)
{
    const sigset_t both = shutdown_set();
    const struct timespec tick_length = {0, tick_ns};
    long long held_since = -1;
    while (!startup_done.load()) {
        const int sig = sigtimedwait(&both, nullptr, &tick_length);
        end_when_overdue(held_since);
        if (sig > 0)
            take_startup_signal(sig, held_since);
    }
    sem_post(&startup_signals_over);
    while (sem_wait(&shutdown_begun) != 0) {
    }
    // Past the deadline, interrupt main's wait on the server at each tick
    // for a further grace, as during the open.
    const long long deadline = shutdown_deadline_ns.load();
    for (long long t = deadline; t < deadline + signal_grace_ns; t += tick_ns) {
        sleep_until(t);
        interrupt_main();
    }
    sleep_until(deadline + signal_grace_ns);
    _exit(0);
}

// Set up the self-pipe and install the handler for SIGINT and SIGTERM, which
// masks both while it runs. No call needs restarting: the signals stay blocked
// on the main thread through start-up, and after it the main thread waits only
// in poll (the sequencer hands over whole events, so a read after a report
// never waits).
static void install_signals()
{
    signal_count.store(0);
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        fail_startup("Error creating the shutdown pipe.\n");
    struct sigaction action = {};
    action.sa_handler = sigterm_exit;
    action.sa_mask = shutdown_set();
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A standard output whose reader has gone must fail a write, not end the
    // process: libjack blocks SIGPIPE in some of its threads only.
    signal(SIGPIPE, SIG_IGN);
}

static void quiet_jack_errors(bool quiet);

// Close the audio client, a wait on the server that the watcher may
// interrupt: libjack then still closes what it holds in this process. What
// it says of the interrupted exchange is no news to the user.
static void close_jack_client()
{
    quiet_jack_errors(true);
    main_interruptible(SIG_UNBLOCK);
    jack_client_close(jack_handle.load(relaxed));
    main_interruptible(SIG_BLOCK);
}

// Mark the open as over, once the handler is in, or act on a signal held
// during it: close the audio client, then end as the signal's default action.
static void end_jack_open()
{
    int stage = open_under_way;
    if (jack_open_stage.compare_exchange_strong(stage, open_over))
        return;
    close_jack_client();
    end_by_default_action(held_signal.load());
}

// After an open that failed: end as a held signal's default action, if one
// came during the open (the failure may be the watcher's interruption).
static void end_if_signal_held()
{
    if (jack_open_stage.load() == open_held)
        end_by_default_action(held_signal.load());
}

// Stop the watcher taking signals, once the client is active. From its return
// on no signal can write a message ahead of the rate line.
static void end_startup_signals()
{
    startup_done.store(true);
    while (sem_wait(&startup_signals_over) != 0) {
    }
}

// Write a shutdown message, unless standard output stays full for a second: a
// reader that never reads must not keep the process from ending.
static void write_message(const char *text, size_t size)
{
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 1000) == 1 && (out.revents & POLLOUT)) {
        ssize_t ignored = write(STDOUT_FILENO, text, size);
        (void)ignored;
    }
}

// The shutdown handler for SIGINT and SIGTERM, once the audio client is open:
// the first signal sets the shutdown's deadline, writes its message and wakes
// the main thread, which closes the clients; a later one writes its own
// message and ends the process at once.
static void sigterm_exit(int)
{
    if (signal_count.fetch_add(1) == 0) {
        shutdown_deadline_ns.store(monotonic_ns() + signal_grace_ns);
        static const char closing[] = "Closing JACK client.\n";
        write_message(closing, sizeof closing - 1);
        ssize_t ignored = write(wake_pipe[1], "", 1);
        (void)ignored;
        sem_post(&shutdown_begun);
        return;
    }
    // The first signal's message is already out: both signals reach only one
    // thread at a time (the watcher, then the main thread), and both are
    // masked while the handler runs there.
    static const char closed[] = "JACK client closed.\n";
    write_message(closed, sizeof closed - 1);
    _exit(0);
}

// Close the audio client, then the sequencer client, and end the process.
[[noreturn]] static void shut_down()
{
    close_jack_client();
    if (!server_wait_interrupted.load())
        snd_seq_close(seq_handle.load(relaxed));
    exit(0);
}

// Shut down for a signal taken during start-up, if one was; the main thread
// then takes a later signal, which ends the process at once.
static void shut_down_if_signalled()
{
    if (signal_count.load() == 0)
        return;
    if (startup_done.load())
        shutdown_signals(SIG_UNBLOCK);
    shut_down();
}

// ---------------------------------------------------------------------------
// The clients.

// Open the sequencer client and its input port; name the audio client after them.
static snd_seq_t *open_seq()
{
    snd_seq_t *seq = nullptr;
    snd_lib_error_set_handler(drop_alsa_message);
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0)
        fail_startup("Error opening ALSA sequencer.\n");
    snd_seq_set_client_name(seq, "velvetToneBox");
    if (snd_seq_create_simple_port(seq, "velvetToneBox",
                                   SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_APPLICATION) < 0)
        fail_startup("Error creating sequencer port.\n");
    memcpy(client_name, "velvetToneBox", sizeof "velvetToneBox");
    return seq;
}

static int playback_callback(jack_nframes_t nframes, void *);

// Set when libjack reports, while the audio client opens, that the name is
// in use.
static shared_word<bool> name_conflict_reported;

// Swallow libjack's error reports while a call runs whose failure the program
// reports in its own words (one message for a start-up failure), noting a
// report of a taken name.
static void note_jack_error(const char *text)
{
    if (strstr(text, "with another running client"))
        name_conflict_reported.store(true, relaxed);
}

// Swallow libjack's error reports (quiet) or let libjack print them again.
static void quiet_jack_errors(bool quiet)
{
    jack_set_error_function(quiet ? note_jack_error : nullptr);
}

// True when a failed open says that the name is taken: by its status where
// libjack sets JackNameNotUnique. jackd2 refuses a taken exact name with a
// bare server error in the status and says why in its error text alone.
static bool name_refused(jack_status_t status)
{
    if (status & JackNameNotUnique)
        return true;
    return (status & JackServerError) && name_conflict_reported.load(relaxed);
}

// True when the open client does not hold client_name alone. A server may
// rename a client whose name is taken; PipeWire even opens one under the very
// name, and only its map of names to clients then points elsewhere.
static bool name_held_elsewhere(jack_client_t *client)
{
    if (strcmp(jack_get_client_name(client), client_name) != 0)
        return true;
    char *mine = jack_client_get_uuid(client);
    char *holder = jack_get_uuid_for_client_name(client, client_name);
    const bool elsewhere = mine && holder && strcmp(mine, holder) != 0;
    jack_free(mine);
    jack_free(holder);
    return elsewhere;
}

// The audio client under exactly the name in client_name, or the end of the
// process. Asking another name of the server would show every other client
// a phantom, so nothing but the one open is tried.
static jack_client_t *open_jack_client()
{
    name_conflict_reported.store(false, relaxed);
    jack_status_t status = static_cast<jack_status_t>(0);
    quiet_jack_errors(true);
    main_interruptible(SIG_UNBLOCK);
    jack_client_t *client = jack_client_open(
        client_name, static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    main_interruptible(SIG_BLOCK);
    if (!client)
        end_if_signal_held();
    const bool taken = client ? name_held_elsewhere(client) : name_refused(status);
    if (taken)
        fail_startup("velvetToneBox: the JACK client name \"velvetToneBox\" is taken; "
                     "is another instance running?\n");
    if (!client)
        fail_startup("jack server not running ?\n");
    quiet_jack_errors(false);
    return client;
}

// Open the audio client, its output port and process callback; read the rate.
static jack_client_t *open_jack()
{
    // Standard output carries the program's own lines alone, for the whole run.
    jack_set_info_function(drop_message);
    jack_client_t *client = open_jack_client();
    quiet_jack_errors(true);
    jack_port_t *port =
        jack_port_register(client, "Out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!port)
        fail_startup("Error registering JACK output port \"Out\".\n");
    quiet_jack_errors(false);
    output_port.store(port, relaxed);
    jack_set_thread_init_callback(client, touch_process_stack, nullptr);
    jack_set_process_callback(client, playback_callback, nullptr);
    rate.store(static_cast<long>(jack_get_sample_rate(client)), relaxed);
    return client;
}

// Activate the audio client, or end the process. An activation that the
// watcher broke off for a signal's shutdown is no failure of start-up.
static void activate_jack()
{
    quiet_jack_errors(true);
    main_interruptible(SIG_UNBLOCK);
    const bool failed = jack_activate(jack_handle.load(relaxed)) != 0;
    main_interruptible(SIG_BLOCK);
    if (failed && signal_count.load() > 0)
        shut_down();
    if (failed)
        fail_startup("cannot activate client");
    quiet_jack_errors(false);
}

// A free slot whose last note lies this many semitones or more from a new note
// never takes it.
static constexpr int nearest_note_limit = 100;

// True when slot i is free for a note-on. A raised gate counts as taken too:
// the renderer, freeing a slot that a note-on has just claimed, clears its
// active flag for a moment before it puts the flag back (see free_slot).
static bool slot_free(int i)
{
    return note_active[i].load() == 0 && gate[i].load() != 1;
}

// Start a note in the free slot nearest to it, or in slot 0 when none is near.
static void start_note(int n, int v)
{
    int chosen = 0;
    int best = nearest_note_limit;
    const int voices = poly.load(relaxed);
    for (int i = 0; i < voices; i++) {
        if (!slot_free(i))
            continue;
        const int distance = abs(note[i].load(relaxed) - n);
        if (distance < best) {
            chosen = i;
            best = distance;
        }
    }
    // Only this thread writes the count. Each field is stored with release, so
    // a renderer that finds any new field finds the odd count too.
    const unsigned int serial = note_serial[chosen].load(relaxed);
    note_serial[chosen].store(serial + 1, relaxed);
    note[chosen].store(n, std::memory_order_release);
    gate[chosen].store(1);
    note_active[chosen].store(1);
    notephase[chosen].store(0.0, std::memory_order_release);
    velocity[chosen].store(v / 127.0, std::memory_order_release);
    note_serial[chosen].store(serial + 2, std::memory_order_release);
}

// Lower the gate of every sounding slot on note n. The active flag is not
// asked: with the gate up it reads 0 only in the renderer's moment described
// at slot_free, and the slot sounds on after it.
static void release_note(int n)
{
    const int voices = poly.load(relaxed);
    for (int i = 0; i < voices; i++) {
        if (gate[i].load() != 0 && note[i].load(relaxed) == n)
            gate[i].store(0);
    }
}

// Apply controller 1 to 14 through its scaling; other numbers change nothing.
static void set_controller(unsigned int param, double value)
{
    switch (param) {
    case 1: cutoff.store(value * 7 / 127, relaxed); break;
    case 2: gain.store(value * 0.5 / 127, relaxed); break;
    case 3: transpose.store(static_cast<int>(value * 12 / 127), relaxed); break;
    case 4: resonance.store(value / 127 + 0.01, relaxed); break;
    case 5: attack.store(value / 127 + 0.01, relaxed); break;
    case 6: decay.store(value / 127 + 0.01, relaxed); break;
    case 7: sustain.store(value / 127, relaxed); break;
    case 8: release.store(value / 127 + 0.01, relaxed); break;
    case 9: f_attack.store(value / 127 + 0.01, relaxed); break;
    case 10: f_decay.store(value / 127 + 0.01, relaxed); break;
    case 11: f_sustain.store(value / 127, relaxed); break;
    case 12: f_release.store(value / 127 + 0.01, relaxed); break;
    case 13: f_env_amount.store(value * 12 / -127 + 6, relaxed); break;
    case 14: sweep.store(value * 10 / 127, relaxed); break;
    default: break;
    }
}

// True when a note event's channel passes the channel filter.
static bool channel_accepted(unsigned char channel)
{
    const int wanted = midi_channel.load(relaxed);
    return wanted < 0 || channel == wanted;
}

// Turn one sequencer event into voice and setting changes.
static void handle_event(const snd_seq_event_t *ev)
{
    switch (ev->type) {
    case SND_SEQ_EVENT_NOTEON:
        if (!channel_accepted(ev->data.note.channel))
            break;
        if (ev->data.note.velocity > 0)
            start_note(ev->data.note.note, ev->data.note.velocity);
        else
            release_note(ev->data.note.note);
        break;
    case SND_SEQ_EVENT_NOTEOFF:
        if (channel_accepted(ev->data.note.channel))
            release_note(ev->data.note.note);
        break;
    case SND_SEQ_EVENT_CONTROLLER:
        set_controller(ev->data.control.param, static_cast<double>(ev->data.control.value));
        break;
    case SND_SEQ_EVENT_PITCHBEND:
        pitch.store(static_cast<double>(ev->data.control.value) * 0.0001220703125, relaxed);
        break;
    default:
        break;
    }
}

// Handle one event, then every event the library has already buffered.
static int midi_callback()
{
    snd_seq_t *seq = seq_handle.load(relaxed);
    do {
        snd_seq_event_t *ev = nullptr;
        // A failed read (an overrun, say) carries no event to handle or hand back.
        if (snd_seq_event_input(seq, &ev) < 0 || !ev)
            return 0;
        handle_event(ev);
        snd_seq_free_event(ev);
    } while (snd_seq_event_input_pending(seq, 0) > 0);
    return 0;
}

// Slot i as one note-on left it, copied once for a cycle.
struct voice_copy {
    unsigned int serial;
    int gate;
    int active;
    int note;
    double velocity;
    double phase;
};

// Copy slot i whole, or give up while a note-on writes it: the cycle then
// leaves the slot out rather than wait or play a mix of two notes. A second
// try catches a note-on that both began and ended during the first.
static bool copy_slot(int i, voice_copy &c)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        c.serial = note_serial[i].load(std::memory_order_acquire);
        if (c.serial & 1u)
            return false;
        // Acquire loads, so that the count's second read comes after them.
        c.gate = gate[i].load();
        c.active = note_active[i].load();
        c.note = note[i].load(std::memory_order_acquire);
        c.velocity = velocity[i].load(std::memory_order_acquire);
        c.phase = notephase[i].load(std::memory_order_acquire);
        if (note_serial[i].load(relaxed) == c.serial)
            return true;
    }
    return false;
}

// Free slot i after its gate has fallen, without losing a note-on that races in.
static void free_slot(int i)
{
    note_active[i].store(0);
    // A note-on raises gate before note_active, and all four accesses are
    // sequentially consistent: if our store overwrote its raised flag, this
    // load sees its gate, and the flag is put back.
    if (gate[i].load() == 1)
        note_active[i].store(1);
}

// Beyond this step every frame after a cycle's first is silent anyway (at a
// phase above about 710 every power of the tone overflows or underflows), so a
// larger one is cut to it. A phase that grows by at most this much stops
// growing near max_step x 2^53, far below where T x omega would overflow.
static constexpr double max_step = 1024.0;

// Note number 0, in hertz.
static constexpr double note_0_hz = 8.176;

// e^(k ln 2 / 12), the frequency ratio of k semitones, in that order of
// operations (the product before the division), which the tuning keeps.
static double semitones(int k)
{
    return exp(static_cast<double>(k) * 0.6931471805599453 / 12.0);
}

// Frequency / (440 x 44100) for note number n (note plus transposition) at
// bend position p.
static double phase_step(int n, double p)
{
    const int below = static_cast<int>(static_cast<uint32_t>(n) - 12u);
    const int above = static_cast<int>(static_cast<uint32_t>(n) + 12u);
    const double lo = note_0_hz * semitones(below);
    const double mid = semitones(n) * note_0_hz;
    const double hi = semitones(above) * note_0_hz;
    const double f = p > 0 ? (hi - mid) * p + mid : (mid - lo) * p + mid;
    return f / 19404000.0;
}

// The tone evaluation the renderer uses (the literal formula or a vector
// path), chosen at start-up before anything is opened; tests set it.
static shared_word<tone_path_id> tone_path{tone_path_id::literal};

// Frames a voice's tone is evaluated in at a time on a vector path (fixed
// stack arrays), and the frames between two reads of cutoff and poly there.
static constexpr jack_nframes_t block_frames = 64;

// Frames between two reads of cutoff and poly in the mix: every frame on the
// literal path, as the formula reads them; once a block on a vector path (a
// change reaches the voice at most one block later).
static jack_nframes_t mix_read_frames(tone_path_id path)
{
    return path == tone_path_id::literal ? 1 : block_frames;
}

// Add n tone values s of a voice at velocity v into buf on the path's lanes,
// reading cutoff and poly once every `per_read` frames.
static void mix_values(tone_path_id path, float *buf, const double *s, jack_nframes_t n,
                       double v, jack_nframes_t per_read)
{
    for (jack_nframes_t done = 0; done < n; done += per_read) {
        const jack_nframes_t m = n - done < per_read ? n - done : per_read;
        const double level = v * cutoff.load(relaxed);
        const double voices = static_cast<double>(poly.load(relaxed));
        // The literal path's sample at a time, as the formula reads them.
        if (m == 1)
            buf[done] = mix_sample(buf[done], level, s[done], voices);
        else
            mix_frames(path, buf + done, s + done, static_cast<int>(m), level, voices);
    }
}

// Whether voices past the tone's silent age skip the tone; tests turn it off
// to compare the output with and without the skip.
static shared_word<bool> silence_skip{true};

// True for a sample of -0.
static bool negative_zero(float x)
{
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits == 0x80000000u;
}

// True when a voice at phase t skips the tone for this cycle (or round). The
// step is never negative, so a voice at its silent age stays silent.
static bool voice_silent(double t)
{
    return silence_skip.load(relaxed) && t >= tone_silent_age;
}

// Add a silent voice into buf and return its phase advanced by the same
// additions as the frame loop. Every contribution is +0 or -0, and adding
// either leaves a sample as it is except a -0 sample, which a +0 turns to +0:
// the tone is evaluated at those frames alone, so the output keeps every bit.
static double render_silent(float *buf, jack_nframes_t nframes, double t, double v,
                            double step, tone_path_id path)
{
    for (jack_nframes_t j = 0; j < nframes; j++) {
        if (negative_zero(buf[j])) {
            double s;
            sayhello_frames(path, &t, 1, v, &s);
            buf[j] = mix_sample(buf[j], v * cutoff.load(relaxed), s,
                           static_cast<double>(poly.load(relaxed)));
        }
        t = t + step;
    }
    return t;
}

// Add a voice at velocity v from phase t into buf for nframes frames, a block
// of frames at a time, and return the phase reached.
static double render_voice(float *buf, jack_nframes_t nframes, double t, double v, double step)
{
    const tone_path_id path = tone_path.load(relaxed);
    if (voice_silent(t))
        return render_silent(buf, nframes, t, v, step, path);
    double s[block_frames];
    for (jack_nframes_t done = 0; done < nframes; done += block_frames) {
        const jack_nframes_t n = nframes - done < block_frames ? nframes - done : block_frames;
        t = sayhello_steps(path, t, step, static_cast<int>(n), v, s);
        mix_values(path, buf + done, s, n, v, mix_read_frames(path));
    }
    return t;
}

// Phase step of note n (as the slot holds it) at the current transposition and bend.
static double voice_step(int n)
{
    const int sum = static_cast<int>(static_cast<uint32_t>(n) +
                                     static_cast<uint32_t>(transpose.load(relaxed)));
    return phase_step(sum, pitch.load(relaxed));
}

// The step a cycle advances a voice by: never negative, at most max_step.
static double clamped_step(double step)
{
    if (step < 0)
        return 0;
    return step > max_step ? max_step : step;
}

// Copy slot i for this cycle and free it if its gate has fallen: true when
// the copy c shows a sounding voice.
static bool take_sounding_slot(int i, voice_copy &c)
{
    if (!copy_slot(i, c))
        return false;
    if (c.gate != 1) {
        // A free slot is left alone, so no racing note-on's flag is touched.
        if (c.active != 0)
            free_slot(i);
        return false;
    }
    return c.active != 0;
}

// The step slot i's voice plays at this cycle and the phase it starts from,
// from its copy c; false when the cycle plays nothing of it. A voice whose
// frequency cannot be formed adds nothing; a negative one holds the phase,
// which never runs backwards. Neither such a cycle nor an empty one counts
// as having played a new note.
static bool start_cycle(int i, const voice_copy &c, jack_nframes_t nframes, double &step,
                        double &start)
{
    step = voice_step(c.note);
    if (!std::isfinite(step) || nframes == 0)
        return false;
    step = clamped_step(step);
    // A note-on the renderer has not played yet starts from 0, even when the
    // field shows the end of an old cycle that overwrote its reset.
    start = c.serial == serial_seen[i] ? c.phase : 0.0;
    serial_seen[i] = c.serial;
    return true;
}

// Store the phase slot i's voice reached. A note-on that reset the phase
// during the cycle wins: its note starts from 0 in the next cycle.
static void end_cycle(int i, const voice_copy &c, double end)
{
    double expected = c.phase;
    notephase[i].compare_exchange_strong(expected, end, relaxed, relaxed);
}

// Render slot i's cycle from its copy c, then store the phase reached.
static void render_slot(int i, const voice_copy &c, float *buf, jack_nframes_t nframes)
{
    double step, start;
    if (start_cycle(i, c, nframes, step, start))
        end_cycle(i, c, render_voice(buf, nframes, start, c.velocity, step));
}

// ---------------------------------------------------------------------------
// Tone threads: with VELVET_TONE_THREADS=N, N - 1 workers evaluate the
// sounding voices' tone beside the process thread, which alone mixes it.
//
// The process thread has a deadline; a worker may be preempted, or never
// scheduled, at any moment. So the process thread never waits for progress it
// cannot bound. Each voice of a round is a work item that one atomic counter
// hands to whichever thread asks first, so no item goes to two threads; the
// process thread asks too, until none is left, so no item waits for a worker
// that has not yet claimed it. An item another thread has claimed is waited
// for only up to a bound and then evaluated again by the process thread: the
// tone is a pure function of the phase and the velocity, so its values are
// the same. Each thread writes its values into buffers of its own, one per
// item, so a late thread overwrites nothing that is read; the process thread
// alone adds them into the output, in slot order and with the roundings of
// the one-thread loop, so the output has the same bits for every N. Workers
// sleep on a futex word the process thread bumps and wakes without a lock;
// nothing on any of these threads allocates, locks, blocks or prints.

static constexpr int max_tone_threads = 8;

// Frames of one round of tone work; a longer cycle is rendered in several.
static constexpr jack_nframes_t round_frames = 512;

// Threads the tone is shared among, the process thread included. Set once
// before activation (tests set it between cycles); read by the process thread.
static int tone_threads = 1;

// One item's tone values for a round and the phase reached after them.
struct item_values {
    double s[round_frames];
    double end;
};

// Item k's values as thread t evaluated them: row t is thread t's alone
// (row 0 the process thread's).
static item_values item_buffer[max_tone_threads][max_voices];

// The round's items, written before the round is handed out. Atomic words: a
// worker that claimed an item the process thread has since taken over may
// read them while the next round's are written; what it computes then goes to
// its own row and is never read.
static shared_word<double> item_phase[max_voices];
static shared_word<double> item_velocity[max_voices];
static shared_word<double> item_step[max_voices];
static shared_word<unsigned int> item_frames;

// The claim counter: the round's number (bits 24 up), its count of items
// (bits 16 to 23) and the next item to hand out (bits 0 to 15). One word, so
// that a claim always names the round its item belongs to.
static shared_word<unsigned long long> claim_word;
// Round number << 4 | thread of item k's values, stored after them.
static shared_word<unsigned long long> item_done[max_voices];
// Bumped for every round; the workers sleep on it.
static shared_word<unsigned int> wake_word;
static_assert(sizeof(wake_word) == sizeof(unsigned int), "a futex is one 32-bit word");

// Process thread only: the current round's number (0 is never one), and the
// time its own last items took each.
static unsigned long long round_number;
static long long item_ns_seen;
// Time beyond twice that one item may take another thread before the process
// thread takes it over.
static constexpr long long takeover_slack_ns = 20000;

// Posted by each worker once its stack is in memory.
static sem_t tone_workers_ready;
// Each worker's number, the row it writes (its start argument points here).
static int tone_thread_ids[max_tone_threads];

// Sleep while word still holds seen (at once back when it no longer does).
static void sleep_on(shared_word<unsigned int> &word, unsigned int seen)
{
    syscall(SYS_futex, reinterpret_cast<unsigned int *>(&word), FUTEX_WAIT_PRIVATE, seen,
            nullptr, nullptr, 0);
}

// Wake up to count threads sleeping on word.
static void wake_on(shared_word<unsigned int> &word, int count)
{
    syscall(SYS_futex, reinterpret_cast<unsigned int *>(&word), FUTEX_WAKE_PRIVATE, count,
            nullptr, nullptr, 0);
}

// A moment's pause in a wait, which lets the processor's other thread run.
static void pause_briefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Evaluate item k of the given round into thread's own row and mark it done.
static void evaluate_item(int thread, unsigned int k, unsigned long long round)
{
    item_values &out = item_buffer[thread][k];
    jack_nframes_t n = item_frames.load(relaxed);
    if (n > round_frames)
        n = round_frames;
    out.end = sayhello_steps(tone_path.load(relaxed), item_phase[k].load(relaxed),
                             item_step[k].load(relaxed), static_cast<int>(n),
                             item_velocity[k].load(relaxed), out.s);
    item_done[k].store(round << 4 | static_cast<unsigned int>(thread), std::memory_order_release);
}

// Claim and evaluate items until none is left; return how many this took.
static int take_items(int thread)
{
    int taken = 0;
    for (;;) {
        // A look first, so that a thread woken without a round to work on
        // leaves the counter as it is.
        unsigned long long word = claim_word.load(std::memory_order_acquire);
        if ((word & 0xffff) >= ((word >> 16) & 0xff))
            return taken;
        word = claim_word.fetch_add(1, std::memory_order_acq_rel);
        const unsigned int k = word & 0xffff;
        if (k >= ((word >> 16) & 0xff))
            return taken;
        evaluate_item(thread, k, word >> 24);
        taken++;
    }
}

// A tone worker: its stack in memory first, then for each round the items
// it can claim, asleep in between.
static void *run_tone_worker(void *arg)
{
    const int thread = *static_cast<const int *>(arg);
    touch_process_stack(nullptr);
    sem_post(&tone_workers_ready);
    unsigned int seen = wake_word.load(std::memory_order_acquire);
    for (;;) {
        take_items(thread);
        sleep_on(wake_word, seen);
        seen = wake_word.load(std::memory_order_acquire);
    }
}

// Hand out a round of count items of n frames (the items already written):
// the claim word, then the wake-up of as many workers as can help.
static void publish_round(int count, jack_nframes_t n)
{
    round_number++;
    item_frames.store(n, relaxed);
    claim_word.store(round_number << 24 | static_cast<unsigned long long>(count) << 16,
                     std::memory_order_release);
    wake_word.fetch_add(1, std::memory_order_release);
    const int helpers = count - 1 < tone_threads - 1 ? count - 1 : tone_threads - 1;
    if (helpers > 0)
        wake_on(wake_word, helpers);
}

// Item k's values for this round: whoever evaluated it, once it is done;
// evaluated again here when it is not done by deadline (the take-over).
static const item_values &collect_item(unsigned int k, long long deadline)
{
    for (;;) {
        const unsigned long long tag = item_done[k].load(std::memory_order_acquire);
        if (tag >> 4 == round_number)
            return item_buffer[tag & 15][k];
        if (monotonic_ns() > deadline) {
            evaluate_item(0, k, round_number);
            return item_buffer[0][k];
        }
        pause_briefly();
    }
}

// A sounding voice of this cycle, as the process thread planned it: its
// step, its phase so far, its slot's copy and number, and its item in the
// current round (-1 when it is silent there).
struct planned_voice {
    double step;
    double phase;
    voice_copy copy;
    int slot;
    int item;
};
static planned_voice planned[max_voices];

// Render n frames of the planned voices into buf as one round: the audible
// ones handed out as items and claimed here too, then every voice mixed in
// slot order.
static void render_round(float *buf, jack_nframes_t n, int voices)
{
    const tone_path_id path = tone_path.load(relaxed);
    int count = 0;
    for (int p = 0; p < voices; p++) {
        planned_voice &pv = planned[p];
        pv.item = voice_silent(pv.phase) ? -1 : count;
        if (pv.item < 0)
            continue;
        item_phase[count].store(pv.phase, relaxed);
        item_velocity[count].store(pv.copy.velocity, relaxed);
        item_step[count].store(pv.step, relaxed);
        count++;
    }
    publish_round(count, n);
    const long long began = monotonic_ns();
    const int own = take_items(0);
    const long long idle = monotonic_ns();
    if (own > 0)
        item_ns_seen = (idle - began) / own;
    const long long deadline = idle + 2 * item_ns_seen + takeover_slack_ns;
    for (int p = 0; p < voices; p++) {
        planned_voice &pv = planned[p];
        if (pv.item < 0) {
            pv.phase = render_silent(buf, n, pv.phase, pv.copy.velocity, pv.step, path);
            continue;
        }
        const item_values &values = collect_item(static_cast<unsigned int>(pv.item), deadline);
        mix_values(path, buf, values.s, n, pv.copy.velocity, mix_read_frames(path));
        pv.phase = values.end;
    }
}

// Free released slots and add every sounding voice into buf with the tone
// shared among the tone threads, a round at a time.
static void fill_buffer_shared(float *buf, jack_nframes_t nframes)
{
    int voices = 0;
    for (int i = 0; i < poly.load(relaxed); i++) {
        planned_voice &pv = planned[voices];
        if (take_sounding_slot(i, pv.copy) && start_cycle(i, pv.copy, nframes, pv.step, pv.phase)) {
            pv.slot = i;
            voices++;
        }
    }
    for (jack_nframes_t done = 0; done < nframes; done += round_frames) {
        const jack_nframes_t n = nframes - done < round_frames ? nframes - done : round_frames;
        render_round(buf + done, n, voices);
    }
    for (int p = 0; p < voices; p++)
        end_cycle(planned[p].slot, planned[p].copy, planned[p].phase);
}

// Threads to share the tone among: VELVET_TONE_THREADS where it is set and
// not empty, else 1. A value other than 1 to 8 ends the process with one
// line on standard error and status 1. Call it before anything is opened.
static int tone_threads_for_run()
{
    const char *text = getenv("VELVET_TONE_THREADS");
    if (!text || !*text)
        return 1;
    if (text[0] >= '1' && text[0] <= '0' + max_tone_threads && text[1] == '\0')
        return text[0] - '0';
    fprintf(stderr, "velvetToneBox: VELVET_TONE_THREADS=%s: not a number of threads from 1 to %d\n",
            text, max_tone_threads);
    exit(1);
}

// Fault in (and so lock) the rows of values the tone threads write.
static void touch_tone_buffers()
{
    for (int t = 0; t < tone_threads; t++) {
        volatile unsigned char *bytes = reinterpret_cast<unsigned char *>(item_buffer[t]);
        for (size_t i = 0; i < sizeof item_buffer[t]; i += 4096)
            bytes[i] = 0;
        bytes[sizeof item_buffer[t] - 1] = 0;
    }
}

// Start the tone workers, before activation: at the server's real-time
// priority where it runs real-time (a worker refused that runs as a normal
// thread, whose items the process thread takes over when it is late), and
// back only once each has its stack in memory.
static void start_tone_threads()
{
    if (tone_threads <= 1)
        return;
    touch_tone_buffers();
    jack_client_t *client = jack_handle.load(relaxed);
    const bool realtime = jack_is_realtime(client) != 0;
    const int priority = jack_client_real_time_priority(client);
    sem_init(&tone_workers_ready, 0, 0);
    for (int t = 1; t < tone_threads; t++) {
        jack_native_thread_t thread;
        tone_thread_ids[t] = t;
        void *arg = &tone_thread_ids[t];
        if (realtime && jack_client_create_thread(client, &thread, priority, 1, run_tone_worker,
                                                  arg) == 0)
            continue;
        if (jack_client_create_thread(client, &thread, 0, 0, run_tone_worker, arg) != 0) {
            fprintf(stderr, "velvetToneBox: VELVET_TONE_THREADS=%d: cannot start a tone thread\n",
                    tone_threads);
            exit(1);
        }
    }
    for (int t = 1; t < tone_threads; t++)
        while (sem_wait(&tone_workers_ready) != 0) {
        }
}

// Clear buf, free released slots and add every sounding voice into it.
static void fill_buffer(float *buf, jack_nframes_t nframes)
{
    memset(buf, 0, nframes * sizeof(float));
    if (tone_threads > 1) {
        fill_buffer_shared(buf, nframes);
        return;
    }
    for (int i = 0; i < poly.load(relaxed); i++) {
        voice_copy c;
        if (take_sounding_slot(i, c))
            render_slot(i, c, buf, nframes);
    }
}

// Process callback: runs on the server's real-time thread, so it only takes
// the buffer and renders; nothing here may block, allocate, lock or print.
static int playback_callback(jack_nframes_t nframes, void *)
{
    fill_buffer(static_cast<float *>(jack_port_get_buffer(output_port.load(relaxed), nframes)),
                nframes);
    return 0;
}

// Fetch the sequencer's input descriptors once, plus the self-pipe's.
static void prepare_poll()
{
    snd_seq_t *seq = seq_handle.load(relaxed);
    seq_nfds = snd_seq_poll_descriptors_count(seq, POLLIN);
    if (seq_nfds > max_seq_fds)
        seq_nfds = max_seq_fds;
    if (seq_nfds < 0)
        seq_nfds = 0;
    snd_seq_poll_descriptors(seq, poll_fds, static_cast<unsigned int>(seq_nfds), POLLIN);
    poll_fds[seq_nfds].fd = wake_pipe[0];
    poll_fds[seq_nfds].events = POLLIN;
}

// Hand every sequencer report to midi_callback until a signal asks to stop.
[[noreturn]] static void run_event_loop()
{
    for (;;) {
        const int ready = poll(poll_fds, static_cast<nfds_t>(seq_nfds) + 1, 1000);
        if (signal_count.load() > 0)
            shut_down();
        if (ready < 1)
            continue;
        for (int i = 0; i < seq_nfds; i++) {
            if (poll_fds[i].revents > 0)
                midi_callback();
        }
    }
}

int main(int argc, char **argv)
{
    if (argc < 16)
        fail_startup(usage_text);
    parse_args(argv);
    if (poly.load(relaxed) > max_voices) {
        fprintf(stderr, "velvetToneBox: poly %d is above the limit of %d voices\n",
                poly.load(relaxed), max_voices);
        exit(1);
    }
    tone_path.store(tone_path_for_run(), relaxed);
    tone_threads = tone_threads_for_run();
    pitch.store(0.0, relaxed);
    cutoff.store(5.0, relaxed);
    lock_memory();
    seq_handle.store(open_seq(), relaxed);
    start_signal_watch();
    begin_jack_open();
    jack_handle.store(open_jack(), relaxed);
    install_signals();
    end_jack_open();
    prepare_poll();
    for (int i = 0; i < poly.load(relaxed); i++)
        note_active[i].store(0);
    touch_process_memory();
    // A signal taken since the handler went in has written its message; the
    // client is then closed without a rate line.
    shut_down_if_signalled();
    start_tone_threads();
    activate_jack();
    end_startup_signals();
    shut_down_if_signalled();
    printf("Rate = %ld\n", rate.load(relaxed));
    fflush(stdout);
    shutdown_signals(SIG_UNBLOCK);
    run_event_loop();
}
