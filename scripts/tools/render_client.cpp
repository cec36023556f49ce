// Offline render client for scripts/render-midi. It records velvetToneBox:Out
// with the server in freewheel mode and feeds the program its MIDI events at
// exact frame positions through the sequencer stand-in: after recording each
// cycle it sends the events due by the start of the next one and waits until
// the program has taken them all, so each event is in place before the cycle
// it belongs to and the recording is the same, byte for byte, on every run.
// The recording goes to disk as it is made: memory does not grow with the piece.
//
// Usage: velvet_render [--progress FD SECONDS] LIST RECORDS_PIPE TAKEN_PIPE OUT.wav
//   --progress FD SECONDS  a line on descriptor FD (a terminal) saying how far
//                 the render is, from SECONDS on, rewritten in place
//   LIST          "rate R", "frames N", then one line per event: its frame
//                 and its raw MIDI bytes in decimal
//   RECORDS_PIPE  the stand-in's SEQ_STANDIN_EVENTS pipe
//   TAKEN_PIPE    the stand-in's SEQ_STANDIN_TAKEN pipe
//   OUT.wav       16-bit mono WAV of the N frames from the first event's cycle on;
//                 N must fit a WAV header's 32-bit sizes (13.5 hours at 44100 Hz)

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <csignal>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>
#include <vector>

namespace {

// Longer than any cycle of the program, shorter than the ten seconds after
// which jackd gives up on a freewheel cycle.
constexpr int taken_timeout_ms = 5000;
// Frames gathered before each write to disk.
constexpr long chunk_frames = 1 << 16;
// Bytes of a WAV header, and the most data bytes its 32-bit sizes can count.
constexpr long header_bytes = 44;
constexpr long long max_data_bytes = 0xffffffffLL - (header_bytes - 8);

struct render_job {
    long rate = 0;
    long frames = 0;
    std::vector<long> when;                // frame of each event, in order
    std::vector<snd_seq_event_t> events;   // the events, as one array to write
    std::vector<unsigned char> pending;    // samples not yet on disk, little-endian
    int out_fd = -1;
    int records_fd = -1;
    int taken_fd = -1;
    jack_client_t *client = nullptr;
    jack_port_t *port = nullptr;
    // Written by the freewheel callback, read by the process thread.
    std::atomic<bool> freewheeling{false};
    // Only the process thread touches these until `done` is posted.
    bool started = false;
    bool finished = false;
    // Read by the main thread for the progress line.
    std::atomic<long> recorded{0};
    size_t sent = 0;
    unsigned long long taken = 0;
    // Set by the process thread or by the server's shutdown callback, which
    // runs on a thread of its own: the first reason given is the one kept.
    std::atomic<const char *> failure{nullptr};
    int write_errno = 0;
    long cycles = 0;
    sem_t done;
};

render_job job;

// Set by SIGINT or SIGTERM: the render ends at the next cycle or wait, and
// the client leaves the server in order, so that the server can stop at once.
volatile sig_atomic_t stop_signal = 0;

// Record a request to stop; everything else happens outside the handler.
void on_stop_signal(int signal)
{
    stop_signal = signal;
}

// Print a message prefixed with the tool's name and end with status 1,
// leaving the server first: a client that vanishes while the server
// freewheels holds the server up for seconds.
[[noreturn]] void die(const std::string &message)
{
    fprintf(stderr, "velvet_render: %s\n", message.c_str());
    if (job.client) {
        jack_set_freewheel(job.client, 0);
        jack_client_close(job.client);
    }
    exit(1);
}

// Turn one line of raw MIDI bytes into the event a sequencer client would send.
bool encode_event(snd_midi_event_t *coder, const std::vector<unsigned char> &bytes,
                  snd_seq_event_t *ev)
{
    memset(ev, 0, sizeof *ev);
    snd_midi_event_reset_encode(coder);
    const long used = snd_midi_event_encode(coder, bytes.data(), static_cast<long>(bytes.size()), ev);
    return used == static_cast<long>(bytes.size()) && ev->type != SND_SEQ_EVENT_NONE;
}

// Read the event list written by scripts/velvet_midi.py.
void read_list(const char *path)
{
    std::ifstream in(path);
    if (!in)
        die(std::string(path) + ": " + strerror(errno));
    snd_midi_event_t *coder = nullptr;
    if (snd_midi_event_new(16, &coder) < 0)
        die("no memory for the MIDI decoder");
    std::string line, word;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        std::istringstream fields(line);
        if (!(fields >> word))
            continue;
        const std::string where = std::string(path) + ":" + std::to_string(number);
        if (word == "rate" && fields >> job.rate && job.rate > 0)
            continue;
        if (word == "frames" && fields >> job.frames && job.frames > 0)
            continue;
        char *end = nullptr;
        const long frame = strtol(word.c_str(), &end, 10);
        std::vector<unsigned char> bytes;
        int byte = 0;
        while (fields >> byte && byte >= 0 && byte <= 255)
            bytes.push_back(static_cast<unsigned char>(byte));
        if (*end != '\0' || frame < 0 || bytes.empty() || !fields.eof() ||
            (!job.when.empty() && frame < job.when.back()))
            die(where + ": not a frame in order followed by MIDI bytes");
        snd_seq_event_t ev;
        if (!encode_event(coder, bytes, &ev))
            die(where + ": not one whole MIDI message");
        job.when.push_back(frame);
        job.events.push_back(ev);
    }
    snd_midi_event_free(coder);
    if (job.rate <= 0 || job.frames <= 0)
        die(std::string(path) + ": no rate or no frame count");
}

// Open a pipe of the stand-in's, creating it when missing; read and write, so
// that neither end waits for the other to open it.
int open_pipe(const char *path)
{
    if (mkfifo(path, 0600) < 0 && errno != EEXIST)
        die(std::string(path) + ": " + strerror(errno));
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        die(std::string(path) + ": " + strerror(errno));
    return fd;
}

// Append the 16-bit little-endian sample that the recording keeps of a float sample.
void add_sample(float x)
{
    const double clipped = std::isnan(x) ? 0.0 : x > 1 ? 1.0 : x < -1 ? -1.0 : x;
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(lrint(clipped * 32767.0)));
    job.pending.push_back(static_cast<unsigned char>(s & 0xff));
    job.pending.push_back(static_cast<unsigned char>(s >> 8));
}

// Write every byte of a buffer, retrying after signals and short writes.
bool write_all(int fd, const void *data, size_t size)
{
    const char *from = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t put = write(fd, from, size);
        if (put < 0 && errno != EINTR)
            return false;
        if (put > 0) {
            from += put;
            size -= static_cast<size_t>(put);
        }
    }
    return true;
}

// Write the gathered samples to disk.
bool flush_pending()
{
    const bool ok = write_all(job.out_fd, job.pending.data(), job.pending.size());
    if (!ok)
        job.write_errno = errno;
    job.pending.clear();
    return ok;
}

// Keep the first reason the render cannot finish.
void fail_render(const char *failure)
{
    const char *none = nullptr;
    job.failure.compare_exchange_strong(none, failure, std::memory_order_acq_rel);
}

// End the render (the process thread's last act on the job).
void finish(const char *failure)
{
    if (failure)
        fail_render(failure);
    job.finished = true;
    sem_post(&job.done);
}

// Write the events due by frame `until` into the stand-in's pipe.
bool send_due(long until)
{
    size_t last = job.sent;
    while (last < job.when.size() && job.when[last] <= until)
        last++;
    if (!write_all(job.records_fd, job.events.data() + job.sent,
                   (last - job.sent) * sizeof(snd_seq_event_t)))
        return false;
    job.sent = last;
    return true;
}

// Wait until the program has taken every event sent so far.
bool wait_until_taken()
{
    int waited_ms = 0;
    while (job.taken < job.sent) {
        // In slices, so that a request to stop is seen within one.
        constexpr int slice_ms = 100;
        struct pollfd p = {job.taken_fd, POLLIN, 0};
        const int ready = poll(&p, 1, slice_ms);
        if (stop_signal)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        if (ready == 0) {
            waited_ms += slice_ms;
            if (waited_ms >= taken_timeout_ms)
                return false;
            continue;
        }
        unsigned long long counts[64];
        const ssize_t got = read(job.taken_fd, counts, sizeof counts);
        if (got >= static_cast<ssize_t>(sizeof counts[0]))
            job.taken = counts[got / sizeof counts[0] - 1];
    }
    return true;
}

// In freewheel mode no cycle has a deadline: the server starts the next one
// only when this callback returns, so here, and only here, waiting for the
// program's main thread is right; it is what makes each event land before
// its cycle. For the same reason it writes the recording to disk here, a
// chunk at a time, into a buffer sized before the render. Outside freewheel
// the callback does nothing.
int process(jack_nframes_t nframes, void *)
{
    if (job.finished || !job.freewheeling.load(std::memory_order_acquire))
        return 0;
    if (stop_signal) {
        finish("stopped by a signal");
        return 0;
    }
    job.cycles++;
    long recorded = job.recorded.load(std::memory_order_relaxed);
    if (job.started) {
        const float *in = static_cast<const float *>(jack_port_get_buffer(job.port, nframes));
        const long room = job.frames - recorded;
        const long take = room < static_cast<long>(nframes) ? room : static_cast<long>(nframes);
        if (job.pending.size() + 2 * static_cast<size_t>(take) > job.pending.capacity() &&
            !flush_pending()) {
            finish("cannot write the recording");
            return 0;
        }
        for (long k = 0; k < take; k++)
            add_sample(in[k]);
        recorded += take;
        job.recorded.store(recorded, std::memory_order_relaxed);
        if (recorded == job.frames) {
            finish(flush_pending() ? nullptr : "cannot write the recording");
            return 0;
        }
    }
    // The first freewheel cycle records nothing: it only puts frame 0's
    // events in place.
    job.started = true;
    if (!send_due(recorded))
        finish("cannot write into the stand-in's event pipe");
    else if (!wait_until_taken())
        finish("velvetToneBox took no events for 5 s");
    return 0;
}

// Note the switch into and out of freewheel mode.
void on_freewheel(int starting, void *)
{
    job.freewheeling.store(starting != 0, std::memory_order_release);
}

// The server went away: the render cannot finish.
void on_shutdown(void *)
{
    fail_render("the JACK server stopped");
    sem_post(&job.done);
}

// Put a four-letter chunk name into a header.
void put_tag(unsigned char *at, const char *tag)
{
    for (int k = 0; k < 4; k++)
        at[k] = static_cast<unsigned char>(tag[k]);
}

// Put a 32-bit little-endian value into a header.
void put_u32(unsigned char *at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        at[k] = static_cast<unsigned char>(v >> (8 * k));
}

// Open the output and write the header of a 16-bit PCM mono WAV file of
// job.frames frames: the sizes are known before the first sample.
void open_wav(const char *path)
{
    const long long bytes = 2LL * job.frames;
    if (bytes > max_data_bytes)
        die(std::to_string(job.frames) + " frames do not fit a WAV file's 32-bit sizes");
    job.out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (job.out_fd < 0)
        die(std::string(path) + ": " + strerror(errno));
    unsigned char header[header_bytes];
    put_tag(&header[0], "RIFF");
    put_u32(&header[4], static_cast<uint32_t>(header_bytes - 8 + bytes));
    put_tag(&header[8], "WAVE");
    put_tag(&header[12], "fmt ");
    put_u32(&header[16], 16);
    put_u32(&header[20], 1 | (1u << 16));  // PCM, one channel
    put_u32(&header[24], static_cast<uint32_t>(job.rate));
    put_u32(&header[28], static_cast<uint32_t>(job.rate * 2));
    put_u32(&header[32], 2 | (16u << 16)); // 2 bytes a frame, 16 bits a sample
    put_tag(&header[36], "data");
    put_u32(&header[40], static_cast<uint32_t>(bytes));
    if (!write_all(job.out_fd, header, sizeof header))
        die(std::string(path) + ": " + strerror(errno));
}

// Wait for the render to end; every quarter second, from `after` seconds on,
// rewrite the progress line on descriptor `fd` (none when fd is -1).
void wait_for_render(int fd, double after)
{
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    for (;;) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 250000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        if (sem_timedwait(&job.done, &until) == 0 || stop_signal)
            break;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (fd < 0 || elapsed < after)
            continue;
        const long done = job.recorded.load(std::memory_order_relaxed);
        dprintf(fd, "\r%.0f of %.0f s rendered (%ld%%)",
                static_cast<double>(done) / static_cast<double>(job.rate),
                static_cast<double>(job.frames) / static_cast<double>(job.rate),
                100 * done / job.frames);
        shown = true;
    }
    // Clear the line, so that what follows starts on a clean one.
    if (shown)
        dprintf(fd, "\r\033[K");
}

} // namespace

int main(int argc, char **argv)
{
    int progress_fd = -1;
    double progress_after = 2.0;
    if (argc == 8 && strcmp(argv[1], "--progress") == 0) {
        char *end = nullptr;
        const long fd = strtol(argv[2], &end, 10);
        if (*end != '\0' || fd < 0 || fd > 1023)
            die(std::string("--progress wants a file descriptor, not ") + argv[2]);
        progress_fd = static_cast<int>(fd);
        progress_after = strtod(argv[3], &end);
        if (*end != '\0' || !(progress_after >= 0.0 && progress_after <= 86400.0))
            die(std::string("--progress wants the seconds before the first line, not ") + argv[3]);
        argv += 3;
        argc -= 3;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: velvet_render [--progress FD SECONDS] LIST RECORDS_PIPE TAKEN_PIPE OUT.wav\n");
        return 1;
    }
    // Restarted calls: the server library gives up on a request whose reply
    // a signal interrupts.
    struct sigaction stop = {};
    stop.sa_handler = on_stop_signal;
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    read_list(argv[1]);
    open_wav(argv[4]);
    job.records_fd = open_pipe(argv[2]);
    job.taken_fd = open_pipe(argv[3]);
    sem_init(&job.done, 0, 0);

    jack_status_t status;
    job.client = jack_client_open("velvet_render", JackNoStartServer, &status);
    if (!job.client)
        die("cannot connect to the JACK server");
    const long server_rate = static_cast<long>(jack_get_sample_rate(job.client));
    if (server_rate != job.rate)
        die("the server runs at " + std::to_string(server_rate) + " Hz, the events are for " +
            std::to_string(job.rate) + " Hz");
    const jack_nframes_t period = jack_get_buffer_size(job.client);
    job.pending.reserve(2 * static_cast<size_t>(std::max<long>(chunk_frames, period)));
    job.port = jack_port_register(job.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!job.port)
        die("cannot register the input port");
    jack_set_process_callback(job.client, process, nullptr);
    jack_set_freewheel_callback(job.client, on_freewheel, nullptr);
    jack_on_shutdown(job.client, on_shutdown, nullptr);
    if (jack_activate(job.client) != 0)
        die("cannot activate the client");
    // Connected after the program, this client runs after it in every cycle.
    const std::string input = std::string(jack_get_client_name(job.client)) + ":in";
    if (jack_connect(job.client, "velvetToneBox:Out", input.c_str()) != 0)
        die("cannot connect velvetToneBox:Out");
    if (jack_set_freewheel(job.client, 1) != 0)
        die("the server does not switch to freewheel mode");
    wait_for_render(progress_fd, progress_after);
    jack_set_freewheel(job.client, 0);
    jack_deactivate(job.client);
    jack_client_close(job.client);
    job.client = nullptr;
    if (stop_signal)
        return 128 + stop_signal;
    const char *failure = job.failure.load(std::memory_order_acquire);
    if (failure && job.write_errno)
        die(std::string(argv[4]) + ": " + failure + " (" + strerror(job.write_errno) + ")");
    if (failure)
        die(failure);
    if (close(job.out_fd) != 0)
        die(std::string(argv[4]) + ": cannot write the recording (" + strerror(errno) + ")");
    printf("velvet_render: %zu events in %ld cycles of %u frames\n", job.sent, job.cycles - 1,
           period);
    return 0;
}
