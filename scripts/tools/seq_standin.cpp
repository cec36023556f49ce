// Stand-in for the kernel's ALSA sequencer, loaded with LD_PRELOAD (or linked
// ahead of libasound). It has two inputs, named pipes that the client reports
// as one poll descriptor:
//
// SEQ_STANDIN_FIFO    raw MIDI bytes, decoded with libasound's own byte decoder
// SEQ_STANDIN_EVENTS  optional: whole snd_seq_event_t records, handed over with
//                     every field as written (one write per event)
// SEQ_STANDIN_TAKEN   optional pipe that gets, as a 64-bit count, how many events
//                     the client has taken each time it asks for another one
//                     with none buffered: a sender can wait on it until the
//                     client has handled all it was sent
// SEQ_STANDIN_LOG     file that gets one line per set-up call and for the close
// SEQ_STANDIN_FAIL  "open" or "port" fails that call; "read" fails the first read
// SEQ_STANDIN_HOLD  optional named pipe: asked for its poll descriptors, the
//                   client logs "hold" and waits until a byte is written there,
//                   so that a test can act at that point of its start-up

#include "seq_standin.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr int queue_size = 1024;

struct _snd_seq {
    int fd;        // raw MIDI bytes
    int event_fd;  // whole event records, or -1
    int poll_fd;   // what the client polls: ready when either input is
    int taken_fd;  // where the count of events taken goes, or -1
    unsigned long long taken;     // events handed to the client so far
    unsigned long long reported;  // the count last written to taken_fd
    snd_midi_event_t *decoder;
    unsigned char partial[sizeof(snd_seq_event_t)];  // start of a record not yet whole
    size_t partial_size;
    snd_seq_event_t queue[queue_size];
    int head;
    int count;
    snd_seq_event_t current;
    bool fail_read;
};

// Only one client is ever open; the in-process hooks reach it through this.
static snd_seq_t *open_client;

// Append one formatted line to SEQ_STANDIN_LOG, when it is set.
static void log_line(const char *fmt, ...)
{
    const char *path = getenv("SEQ_STANDIN_LOG");
    if (!path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

// True when SEQ_STANDIN_FAIL names this call.
static bool asked_to_fail(const char *what)
{
    const char *fail = getenv("SEQ_STANDIN_FAIL");
    return fail && strcmp(fail, what) == 0;
}

// Add a decoded event to the back of the queue; false when it is full.
static bool push_event(snd_seq_t *seq, const snd_seq_event_t *ev)
{
    if (seq->count == queue_size)
        return false;
    seq->queue[(seq->head + seq->count) % queue_size] = *ev;
    seq->count++;
    return true;
}

// Decode what the byte pipe holds.
static int read_bytes(snd_seq_t *seq)
{
    unsigned char bytes[256];
    size_t room = static_cast<size_t>(queue_size - seq->count);
    if (room > sizeof bytes)
        room = sizeof bytes;
    const ssize_t got = read(seq->fd, bytes, room);
    if (got <= 0)
        return got < 0 ? -errno : -EIO;
    for (ssize_t k = 0; k < got; k++) {
        snd_seq_event_t ev;
        memset(&ev, 0, sizeof ev);
        if (snd_midi_event_encode_byte(seq->decoder, bytes[k], &ev) == 1 &&
            ev.type != SND_SEQ_EVENT_NONE)
            push_event(seq, &ev);
    }
    return 0;
}

// Queue the whole records the event pipe holds.
static int read_records(snd_seq_t *seq)
{
    unsigned char bytes[16 * sizeof(snd_seq_event_t)];
    size_t room = static_cast<size_t>(queue_size - seq->count) * sizeof(snd_seq_event_t);
    if (room > sizeof bytes)
        room = sizeof bytes;
    if (room <= seq->partial_size)
        return 0;
    const ssize_t got = read(seq->event_fd, bytes, room - seq->partial_size);
    if (got <= 0)
        return got < 0 ? -errno : -EIO;
    for (ssize_t k = 0; k < got; k++) {
        seq->partial[seq->partial_size++] = bytes[k];
        if (seq->partial_size == sizeof(snd_seq_event_t)) {
            snd_seq_event_t ev;
            memcpy(&ev, seq->partial, sizeof ev);
            push_event(seq, &ev);
            seq->partial_size = 0;
        }
    }
    return 0;
}

// Tell the sender how many events the client has taken, once it asks for
// another with none buffered: by then it has handled every one before. A
// sender that stopped reading loses counts rather than holding the client up.
static void report_taken(snd_seq_t *seq)
{
    if (seq->taken_fd < 0 || seq->count > 0 || seq->taken == seq->reported)
        return;
    const unsigned long long taken = seq->taken;
    if (write(seq->taken_fd, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken))
        seq->reported = taken;
}

// Read from each input that has data, waiting up to timeout_ms for one. An
// interrupted wait fails with -EINTR, as a blocking read of the sequencer
// device does.
static int read_inputs(snd_seq_t *seq, int timeout_ms)
{
    struct pollfd p[2] = {{seq->fd, POLLIN, 0}, {seq->event_fd, POLLIN, 0}};
    const int ready = poll(p, seq->event_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0)
        return -errno;
    int err = 0;
    if (p[0].revents & POLLIN)
        err = read_bytes(seq);
    if (err == 0 && seq->event_fd >= 0 && (p[1].revents & POLLIN))
        err = read_records(seq);
    return err;
}

// Open (creating when missing) a pipe for reading and writing, so it never
// reports an end of file when the last writer goes away, and the open itself
// does not wait.
static int open_pipe(const char *path)
{
    if (mkfifo(path, 0600) < 0 && errno != EEXIST)
        return -errno;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// One descriptor that reports input on either pipe, as the kernel's one does.
static int poll_both(int fd, int event_fd)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return -errno;
    for (int watched : {fd, event_fd}) {
        struct epoll_event e = {};
        e.events = EPOLLIN;
        e.data.fd = watched;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, watched, &e) < 0) {
            close(ep);
            return -errno;
        }
    }
    return ep;
}

extern "C" {

int snd_seq_open(snd_seq_t **handle, const char *name, int streams, int mode)
{
    log_line("open name=%s streams=%d mode=%d", name, streams, mode);
    const char *path = getenv("SEQ_STANDIN_FIFO");
    if (!path || asked_to_fail("open"))
        return -ENOENT;
    const int fd = open_pipe(path);
    if (fd < 0)
        return fd;
    int event_fd = -1, poll_fd = fd;
    if (const char *events = getenv("SEQ_STANDIN_EVENTS")) {
        event_fd = open_pipe(events);
        poll_fd = event_fd < 0 ? event_fd : poll_both(fd, event_fd);
        if (poll_fd < 0) {
            close(fd);
            if (event_fd >= 0)
                close(event_fd);
            return poll_fd;
        }
    }
    snd_seq_t *seq = static_cast<snd_seq_t *>(calloc(1, sizeof(snd_seq_t)));
    if (!seq || snd_midi_event_new(256, &seq->decoder) < 0) {
        close(fd);
        if (event_fd >= 0) {
            close(event_fd);
            close(poll_fd);
        }
        free(seq);
        return -ENOMEM;
    }
    seq->fd = fd;
    seq->event_fd = event_fd;
    seq->poll_fd = poll_fd;
    seq->taken_fd = -1;
    if (const char *taken = getenv("SEQ_STANDIN_TAKEN")) {
        seq->taken_fd = open_pipe(taken);
        if (seq->taken_fd >= 0)
            fcntl(seq->taken_fd, F_SETFL, O_NONBLOCK);
    }
    seq->fail_read = asked_to_fail("read");
    open_client = seq;
    *handle = seq;
    return 0;
}

int snd_seq_set_client_name(snd_seq_t *, const char *name)
{
    log_line("client_name %s", name);
    return 0;
}

int snd_seq_create_simple_port(snd_seq_t *, const char *name, unsigned int caps,
                               unsigned int type)
{
    log_line("port name=%s caps=0x%x type=0x%x", name, caps, type);
    if (asked_to_fail("port"))
        return -EINVAL;
    return 0;
}

int snd_seq_poll_descriptors_count(snd_seq_t *, short events)
{
    return (events & POLLIN) ? 1 : 0;
}

// Wait, when SEQ_STANDIN_HOLD names a pipe, until one byte is written there.
static void hold_if_asked()
{
    const char *path = getenv("SEQ_STANDIN_HOLD");
    if (!path)
        return;
    log_line("hold");
    // Opening a pipe for reading waits for its writer.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char byte;
    while (read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
}

int snd_seq_poll_descriptors(snd_seq_t *handle, struct pollfd *pfds, unsigned int space,
                             short events)
{
    hold_if_asked();
    if (space < 1 || !(events & POLLIN))
        return 0;
    pfds[0].fd = handle->poll_fd;
    pfds[0].events = POLLIN;
    pfds[0].revents = 0;
    return 1;
}

int snd_seq_event_input(snd_seq_t *handle, snd_seq_event_t **ev)
{
    if (handle->fail_read) {
        handle->fail_read = false;
        return -ENOSPC;
    }
    report_taken(handle);
    while (handle->count == 0) {
        const int err = read_inputs(handle, -1);
        if (err < 0)
            return err;
    }
    handle->current = handle->queue[handle->head];
    handle->head = (handle->head + 1) % queue_size;
    handle->count--;
    handle->taken++;
    *ev = &handle->current;
    return handle->count * static_cast<int>(sizeof(snd_seq_event_t));
}

int snd_seq_event_input_pending(snd_seq_t *seq, int fetch_sequencer)
{
    if (fetch_sequencer)
        read_inputs(seq, 0);
    report_taken(seq);
    return seq->count;
}

int snd_seq_free_event(snd_seq_event_t *)
{
    return 0;
}

int snd_seq_close(snd_seq_t *handle)
{
    log_line("close");
    if (open_client == handle)
        open_client = nullptr;
    close(handle->fd);
    if (handle->taken_fd >= 0)
        close(handle->taken_fd);
    if (handle->event_fd >= 0) {
        close(handle->event_fd);
        close(handle->poll_fd);
    }
    snd_midi_event_free(handle->decoder);
    free(handle);
    return 0;
}

int seq_standin_inject(const snd_seq_event_t *ev)
{
    return open_client && push_event(open_client, ev) ? 0 : -1;
}

void seq_standin_fail_next_read(void)
{
    if (open_client)
        open_client->fail_read = true;
}

int seq_standin_pending(void)
{
    return open_client ? open_client->count : 0;
}

} // extern "C"
