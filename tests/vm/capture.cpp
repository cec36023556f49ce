// Records a JACK port into a file of raw 32-bit floats while it runs shell
// commands at given points of the recording, for the guest of scripts/check-vm:
//   vm_capture PORT TAIL FILE [AT COMMAND]...
// Each COMMAND runs, to its end, once AT frames are recorded; TAIL frames
// more are recorded after the last. Points are counted in frames, not in
// seconds, because the guest's server runs slower than real time under
// emulation. The log on standard output gives the frame each command ran at.

#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 4 || argc % 2 != 0) {
        fprintf(stderr, "usage: vm_capture PORT TAIL FILE [AT COMMAND]...\n");
        return 2;
    }
    const size_t tail = strtoul(argv[2], nullptr, 10);
    const size_t room = 60 * 48000;   // the whole recording stays under a minute
    const int patience_ms = 600000;
    try {
        capture_client cap(argv[1], room);
        cap.start();
        printf("recording\n");
        fflush(stdout);
        for (int i = 4; i + 1 < argc; i += 2) {
            if (!cap.wait_frames(strtoul(argv[i], nullptr, 10), patience_ms))
                throw std::runtime_error("the recording stalled");
            printf("frame %zu: %s\n", cap.written.load(), argv[i + 1]);
            fflush(stdout);
            printf("status %d\n", system(argv[i + 1]));
        }
        const size_t end = cap.written.load() + tail;
        if (end > room || !cap.wait_frames(end, patience_ms))
            throw std::runtime_error("the recording stalled or ran out of room");
        cap.stop();
        const std::vector<float> got = cap.take();
        FILE *f = fopen(argv[3], "wb");
        if (!f || fwrite(got.data(), sizeof(float), got.size(), f) != got.size() || fclose(f) != 0)
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
        printf("frames %zu\n", got.size());
        return 0;
    } catch (const std::exception &e) {
        printf("vm_capture: %s\n", e.what());
        return 1;
    }
}
