// A sequencer client of any name with one writable, subscribable port, for
// the guest of scripts/check-vm: a process that bears the program's name and
// is not the program. SIGHUP moves it to a client of a new number (the new
// one opened before the old one is closed); it prints each client's number.
// Runs until SIGINT or SIGTERM.
// Usage: vm_seq_client NAME

#include <alsa/asoundlib.h>

#include <csignal>
#include <cstdio>

// A client of the name with its port, or nullptr.
static snd_seq_t *open_client(const char *name)
{
    snd_seq_t *seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0)
        return nullptr;
    if (snd_seq_set_client_name(seq, name) < 0 ||
        snd_seq_create_simple_port(seq, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_APPLICATION) < 0) {
        snd_seq_close(seq);
        return nullptr;
    }
    printf("client %d\n", snd_seq_client_id(seq));
    fflush(stdout);
    return seq;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vm_seq_client NAME\n");
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    snd_seq_t *seq = open_client(argv[1]);
    if (!seq) {
        fprintf(stderr, "vm_seq_client: cannot open the sequencer client\n");
        return 1;
    }
    int sig = 0;
    while (sigwait(&stops, &sig) == 0 && sig == SIGHUP) {
        snd_seq_t *next = open_client(argv[1]);
        if (next) {
            snd_seq_close(seq);
            seq = next;
        }
    }
    snd_seq_close(seq);
    return 0;
}
