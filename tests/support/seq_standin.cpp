// Stand-in for the kernel's ALSA sequencer, loaded with LD_PRELOAD (or linked
// ahead of libasound). It reads raw MIDI bytes from the named pipe given in
// SEQ_STANDIN_FIFO and decodes them with libasound's own byte decoder.
//
// SEQ_STANDIN_LOG   file that gets one line per set-up call and for the close
// SEQ_STANDIN_FAIL  "open" or "port" fails that call; "read" fails the first read

#include "seq_standin.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr int queue_size = 1024;

struct _snd_seq {
    int fd;
    snd_midi_event_t *decoder;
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

// Read what the pipe holds (waiting for at least one byte) and decode it.
static int read_bytes(snd_seq_t *seq)
{
    unsigned char bytes[256];
    size_t room = static_cast<size_t>(queue_size - seq->count);
    if (room > sizeof bytes)
        room = sizeof bytes;
    // An interrupted wait fails with -EINTR, as a blocking read of the
    // sequencer device does.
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

extern "C" {

int snd_seq_open(snd_seq_t **handle, const char *name, int streams, int mode)
{
    log_line("open name=%s streams=%d mode=%d", name, streams, mode);
    const char *path = getenv("SEQ_STANDIN_FIFO");
    if (!path || asked_to_fail("open"))
        return -ENOENT;
    if (mkfifo(path, 0600) < 0 && errno != EEXIST)
        return -errno;
    // Opened for reading and writing, so the pipe never reports an end of file
    // when the last writer goes away, and the open itself does not wait.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    snd_seq_t *seq = static_cast<snd_seq_t *>(calloc(1, sizeof(snd_seq_t)));
    if (!seq || snd_midi_event_new(256, &seq->decoder) < 0) {
        close(fd);
        free(seq);
        return -ENOMEM;
    }
    seq->fd = fd;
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

int snd_seq_poll_descriptors(snd_seq_t *seq, struct pollfd *pfds, unsigned int space,
                             short events)
{
    if (space < 1 || !(events & POLLIN))
        return 0;
    pfds[0].fd = seq->fd;
    pfds[0].events = POLLIN;
    pfds[0].revents = 0;
    return 1;
}

int snd_seq_event_input(snd_seq_t *seq, snd_seq_event_t **ev)
{
    if (seq->fail_read) {
        seq->fail_read = false;
        return -ENOSPC;
    }
    while (seq->count == 0) {
        int err = read_bytes(seq);
        if (err < 0)
            return err;
    }
    seq->current = seq->queue[seq->head];
    seq->head = (seq->head + 1) % queue_size;
    seq->count--;
    *ev = &seq->current;
    return seq->count * static_cast<int>(sizeof(snd_seq_event_t));
}

int snd_seq_event_input_pending(snd_seq_t *seq, int fetch_sequencer)
{
    if (fetch_sequencer) {
        struct pollfd p = {seq->fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
            read_bytes(seq);
    }
    return seq->count;
}

int snd_seq_free_event(snd_seq_event_t *)
{
    return 0;
}

int snd_seq_close(snd_seq_t *seq)
{
    log_line("close");
    if (open_client == seq)
        open_client = nullptr;
    close(seq->fd);
    snd_midi_event_free(seq->decoder);
    free(seq);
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
