// A sequencer client of any name with one writable, subscribable port, for
// the guest of scripts/check-vm: a process that bears the program's name and
// is not the program. Runs until SIGINT or SIGTERM.
// Usage: vm_seq_client NAME

#include <alsa/asoundlib.h>

#include <csignal>
#include <cstdio>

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
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    snd_seq_t *seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0 ||
        snd_seq_set_client_name(seq, argv[1]) < 0 ||
        snd_seq_create_simple_port(seq, argv[1],
                                   SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_APPLICATION) < 0) {
        fprintf(stderr, "vm_seq_client: cannot open the sequencer client\n");
        return 1;
    }
    printf("client %d\n", snd_seq_client_id(seq));
    fflush(stdout);
    int sig = 0;
    sigwait(&stops, &sig);
    snd_seq_close(seq);
    return 0;
}
