#pragma once

// Test support: a private dummy JACK server, the program run as a child
// process with the sequencer stand-in, and a JACK client to inspect and
// record it. Nothing here is mocked apart from the sequencer.

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A fresh temporary directory, removed with its files when this goes.
struct temp_dir {
    std::string path;
    bool keep = false;     // leave it on disk for a look after a failure
    temp_dir();
    ~temp_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Which server the tests run against: jackd2's dummy backend, or a private
// PipeWire daemon when VELVET_TEST_SERVER=pipewire, with the test itself run
// under pw-jack so that its own clients go through PipeWire's libjack too.
enum class server_kind { jackd, pipewire };
server_kind test_server_kind();

// How a test jackd runs its cycles: waiting for every client (so that a
// recording never tears, however slow the build), or on the wall clock alone,
// as a user's server does.
enum class server_mode { synchronous, asynchronous };

// A private audio server, stopped on destruction. A jackd runs under a private
// name that clients find through JACK_DEFAULT_SERVER; a PipeWire daemon has its
// own XDG_RUNTIME_DIR. The constructor sets these for this process and
// therefore for every child it starts. When a test fails while it runs, the
// server's log is printed and its folder kept.
struct jack_server {
    server_kind kind;
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;  // restored after
    pid_t pid = -1;
    temp_dir dir;
    // A PipeWire daemon runs at rate and picks its own period (quantum).
    // port_max > 0 caps jackd's port table (-p), to provoke a failed
    // registration; the dummy backend's own ports take four of them.
    // more_rates: further rates a PipeWire daemon may switch to when a
    // client asks for one (its default.clock.allowed-rates).
    explicit jack_server(int rate = 44100, int period = 256, int port_max = 0,
                         server_mode mode = server_mode::synchronous,
                         const std::vector<int> &more_rates = {});
    ~jack_server();
    jack_server(const jack_server &) = delete;
    jack_server &operator=(const jack_server &) = delete;
    // Kill the server hard, as a crash would.
    void kill_now();
    bool killed = false;   // a killed jackd's name is reclaimed on destruction
    // Stop the server with SIGSTOP, as a hung server would stand, and let it
    // go on again; a paused server is resumed on destruction.
    void pause();
    void resume();
    bool paused = false;
    // What the server wrote to its standard output and error.
    std::string log() const;

private:
    void set_env(const char *var, const std::string &value);
    void restore_env();
    std::vector<std::string> jackd_command(int rate, int period, int port_max, server_mode mode);
    std::vector<std::string> pipewire_command(int rate, const std::vector<int> &more_rates);
};

// Outcome of a finished child.
struct exit_result {
    bool exited = false;   // ended by exit(), not by a signal or the time-out
    int status = -1;       // exit status when exited
    int signal = 0;        // terminating signal otherwise
    bool timed_out = false;
};

// The program (or any command) as a child process, with stdout and stderr
// going to files in its own directory.
struct child {
    pid_t pid = -1;
    temp_dir dir;
    std::string fifo;       // the stand-in's pipe of raw MIDI bytes
    std::string events;     // the stand-in's pipe of whole events
    std::string seq_log;    // the stand-in's log
    std::string out_path, err_path;
    child() = default;
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    std::string out() const;
    std::string err() const;
    // Wait until stdout contains text; false after the time-out or if the child ended.
    bool wait_for_output(const std::string &text, int timeout_ms = 10000);
    void send_signal(int sig);
    exit_result wait_exit(int timeout_ms = 10000);
    // Write raw MIDI bytes into the stand-in's pipe.
    void send_midi(const std::vector<unsigned char> &bytes);
    // Hand whole events to the stand-in, every field as given.
    void send_events(const std::vector<snd_seq_event_t> &evs);
};

// A note-on, note-off or other note event with any field values.
snd_seq_event_t note_event(unsigned char type, unsigned char channel, unsigned char n,
                           unsigned char velocity);
// A controller or pitch-bend event with any number and value.
snd_seq_event_t control_event(unsigned char type, unsigned int param, int value);

struct run_options {
    bool standin = true;                  // LD_PRELOAD the sequencer stand-in
    std::vector<std::string> env;         // extra NAME=value entries
    std::string stdout_path;              // overrides the default file when set
    std::vector<std::string> prefix;      // a command that runs the program (prlimit, setpriv)
};

// The 15 arguments of a normal start with the given channel and polyphony.
std::vector<std::string> default_args(int channel = -1, int poly = 8);

// Start the built program with the given arguments.
void start_synth(child &c, const std::vector<std::string> &args, const run_options &opt = {});

// Start a command line that runs the program (a unit's, say) as start_synth
// starts the program, with nothing put in front of it.
void start_command(child &c, const std::vector<std::string> &argv, const run_options &opt = {});

// Start the program and wait for its rate line; false if it did not come.
bool start_synth_running(child &c, const std::vector<std::string> &args,
                         const run_options &opt = {});

// Run the program to its end and collect its outcome.
exit_result run_synth(child &c, const std::vector<std::string> &args, const run_options &opt = {},
                      int timeout_ms = 10000);

// Expect what one shutdown signal leaves of a program that had started: an
// exit with status 0, standard output the rate line and then "Closing JACK
// client.", the sequencer client closed last, and standard error err (not
// looked at when null).
void expect_shut_down(const child &c, const exit_result &r, const char *err = "",
                      const char *rate_line = "Rate = 44100\n");

// A client of our own on the private server, for looking and listening.
struct jack_probe {
    jack_client_t *client = nullptr;
    explicit jack_probe(const char *name = "velvet-probe");
    ~jack_probe();
    std::vector<std::string> ports(const char *pattern = nullptr, unsigned long flags = 0) const;
    bool has_client(const std::string &name) const;
};

// Records one input port into a preallocated buffer from the process thread.
struct capture_client {
    jack_client_t *client = nullptr;
    jack_port_t *in = nullptr;
    std::vector<float> samples;           // sized up front; never grows in the callback
    std::atomic<size_t> written{0};
    std::atomic<bool> recording{false};
    std::atomic<bool> in_callback{false};  // the process callback is between its two stores
    std::vector<jack_nframes_t> cycle_starts;  // offset of each cycle in samples
    std::atomic<size_t> cycles{0};
    std::atomic<int> xruns{0};            // cycles that may have torn, since creation
    std::atomic<size_t> callbacks{0};     // process callbacks run, recording or not
    jack_nframes_t rate = 0;
    capture_client(const std::string &source_port, size_t max_frames);
    ~capture_client();
    // Start recording afresh; the buffer is filled with a poison value first.
    void start();
    void stop();
    // Wait until at least n frames are recorded.
    bool wait_frames(size_t n, int timeout_ms = 20000);
    std::vector<float> take() const;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// True while process pid runs: it exists and has not yet ended (a zombie has).
bool still_running(pid_t pid);

// Sleep for the given number of milliseconds.
void sleep_ms(int ms);

// The signals each thread of process pid blocks (SigBlk of its
// /proc/PID/task/TID/status, bit n - 1 for signal n), by thread id.
std::vector<std::pair<pid_t, unsigned long long>> thread_blocked_signals(pid_t pid);

// The thread ids of process pid.
std::vector<pid_t> thread_ids(pid_t pid);

// The minor page faults thread tid of process pid has taken so far (minflt
// of /proc/PID/task/TID/stat); -1 when it cannot be read.
long long thread_minor_faults(pid_t pid, pid_t tid);

// The thread of process pid that waits and wakes most often over ms
// milliseconds, -1 if none woke: in a running JACK client, the process
// thread, which wakes for every cycle.
pid_t most_woken_thread(pid_t pid, int ms = 300);
