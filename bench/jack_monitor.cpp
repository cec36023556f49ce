// Watch a running JACK server for a while: count its xruns, sample the DSP
// load it reports once a second, and record the peak of one output port.
// Usage: jack_monitor <seconds> [port to listen to]

#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static std::atomic<long> xruns;
static std::atomic<float> peak;
static jack_port_t *in;

// Xrun notifications come on the client's notification thread.
static int count_xrun(void *)
{
    xruns.fetch_add(1);
    return 0;
}

// Real-time thread: keep the largest absolute sample seen.
static int listen(jack_nframes_t nframes, void *)
{
    const float *buf = static_cast<const float *>(jack_port_get_buffer(in, nframes));
    float high = peak.load(std::memory_order_relaxed);
    for (jack_nframes_t j = 0; j < nframes; j++)
        high = std::fmax(high, std::fabs(buf[j]));
    peak.store(high, std::memory_order_relaxed);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: jack_monitor <seconds> [port]\n");
        return 2;
    }
    const int seconds = atoi(argv[1]);
    jack_client_t *client = jack_client_open("bench-monitor", JackNoStartServer, nullptr);
    if (!client) {
        fprintf(stderr, "jack_monitor: no server\n");
        return 1;
    }
    in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_xrun_callback(client, count_xrun, nullptr);
    jack_set_process_callback(client, listen, nullptr);
    if (!in || jack_activate(client) != 0) {
        fprintf(stderr, "jack_monitor: cannot activate\n");
        return 1;
    }
    if (argc > 2 && jack_connect(client, argv[2], jack_port_name(in)) != 0) {
        fprintf(stderr, "jack_monitor: cannot connect %s\n", argv[2]);
        return 1;
    }
    double sum = 0, high = 0;
    int samples = 0;
    for (int s = 0; s < seconds; s++) {
        sleep(1);
        const double load = jack_cpu_load(client);
        sum += load;
        high = load > high ? load : high;
        samples++;
    }
    printf("xruns %ld, DSP load mean %.1f%% max %.1f%%, output peak %.4f, period %u, rate %u\n",
           xruns.load(), samples ? sum / samples : 0.0, high, peak.load(),
           jack_get_buffer_size(client), jack_get_sample_rate(client));
    jack_client_close(client);
    return 0;
}
