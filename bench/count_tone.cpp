// A fixed amount of tone work for counting instructions under emulation: one
// voice of a 440 Hz note rendered in blocks of 64 frames from age T0, with the
// literal formula or the shipped path. The difference of two frame counts
// gives the instructions per voice-frame, free of start-up and exit.
// Usage: count_tone literal|shipped <T0> <frames>

#include "sub_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "literal") != 0 && strcmp(argv[1], "shipped") != 0)) {
        fprintf(stderr, "usage: count_tone literal|shipped <T0> <frames>\n");
        return 2;
    }
    // The path the program takes: VELVET_TONE_PATH's, or the default.
    const tone_path_id path =
        strcmp(argv[1], "shipped") == 0 ? tone_path_for_run() : tone_path_id::literal;
    const double step = 440.0 / 19404000.0;
    double t = atof(argv[2]);
    const int frames = atoi(argv[3]);
    double T[64], out[64], sum = 0;
    for (int done = 0; done < frames; done += 64) {
        const int n = frames - done < 64 ? frames - done : 64;
        for (int j = 0; j < n; j++, t += step)
            T[j] = t;
        sayhello_frames(path, T, n, 100.0 / 127, out);
        for (int j = 0; j < n; j++)
            sum += out[j];
    }
    // The sum keeps the work from being optimised away; it goes to stderr.
    fprintf(stderr, "%s %g\n", tone_path_name(path), sum);
    return 0;
}
