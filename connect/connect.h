#pragma once

// velvettonebox-connect: keeps velvetToneBox wired on a box that nobody
// attends. MIDI sources are subscribed to the program's sequencer port when
// they appear (listening to the sequencer's announce port), its JACK output is
// connected to playback ports each time it appears, and a program that has
// lost its JACK server is ended so that its service starts it again.
//
// One thread does all the work. The JACK and ALSA libraries' own threads only
// record what happened and wake it; SIGINT and SIGTERM are blocked everywhere
// except inside the loop's ppoll, so their handler only records as well.
//
// By concern: rules.cpp the command line and the pure choices; sequencer.cpp
// the MIDI side; audio.cpp the JACK side; peers.cpp the programs the
// connector may end; loop.cpp the loop, the signals and the messages;
// main.cpp only calls connect_main. This header is what they share.

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdio>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// The command the program's unit runs; only a process running the file that
// PATH gives for it is ever ended, whatever --client says.
inline constexpr char program_executable[] = "velvetToneBox";
inline constexpr char own_name[] = "velvettonebox-connect";
// A server whose frame count stands still this long does not answer (it
// hangs, or was stopped): a program's jack_client_open then hangs too, and no
// program is ended until the server runs again.
inline constexpr double stall_limit = 1.0;
// The rate the program's tone is worked out for, whatever the server runs at.
inline constexpr unsigned int tuned_rate = 44100;

enum class midi_kind { hardware, all, none, names };
enum class audio_kind { physical, none, names };

struct midi_rule {
    midi_kind kind = midi_kind::hardware;
    std::vector<std::string> names;
};

struct audio_rule {
    audio_kind kind = audio_kind::physical;
    std::vector<std::string> names;
};

// One sequencer port as a listing shows it, with its client's particulars.
struct seq_port {
    int client = 0;
    int port = 0;
    std::string client_name;
    std::string port_name;
    bool kernel = false;    // the client lives in the kernel (a card, a device)
    unsigned int caps = 0;  // SND_SEQ_PORT_CAP_* bits
    int pid = -1;           // the client's process, -1 when the kernel gives none
    std::string foreign;    // why the process is not this user's; "" when it is
};

struct seq_addr {
    int client = 0;
    int port = 0;
};

// Addresses in the order of client, then port, for the sets of pairs.
inline bool operator<(const seq_addr &a, const seq_addr &b)
{
    return a.client != b.client ? a.client < b.client : a.port < b.port;
}

// What the connector knows of one sequencer client of the program's name.
struct program_peer {
    int pid = -1;
    int pidfd = -1;         // the client's process, pinned when first seen; -1: none
    bool outlived = false;  // it was there when a JACK server went away
    double deaf_since = 0;  // when it was first seen with no JACK client; 0: not
    int signals = 0;        // SIGTERMs sent
    double last_signal = 0;
    bool reported = false;  // a refusal or a give-up has been printed
};

// The frame count of the server's last cycle and when it was first seen.
struct cycle_watch {
    jack_nframes_t frames = 0;
    double since = -1;  // -1: nothing seen yet
};

// The options (rules.cpp).
extern midi_rule midi_from;
extern audio_rule audio_to;
extern std::string client_name;  // the program's clients, set by parse_options
extern std::string option_error;

// rules.cpp: the command line, and the choices made from what the sequencer
// and the server list, without touching either.
void print_usage(FILE *to);
bool parse_midi_rule(const std::string &text, midi_rule &rule);
bool parse_audio_rule(const std::string &text, audio_rule &rule);
int parse_options(int argc, char **argv);
std::vector<seq_addr> midi_targets(const std::vector<seq_port> &ports, const std::string &name,
                                   std::vector<seq_port> &refused);
std::vector<seq_addr> midi_sources(const std::vector<seq_port> &ports, const midi_rule &rule,
                                   int self, const std::string &name,
                                   std::vector<std::string> &unmatched);
std::vector<std::string> audio_targets(const std::vector<std::string> &physical,
                                       const std::vector<std::string> &inputs,
                                       const audio_rule &rule, std::vector<std::string> &unmatched);
bool cycle_stalled(cycle_watch &w, jack_nframes_t frames, double now);
std::string rate_warning(unsigned int rate);
std::string xrun_line(unsigned int xruns, double seconds, float longest_us, float load);

// loop.cpp: the messages, the clock, the wake-up, and the connector's main.
double now_seconds();
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void report_unmatched(const char *side, const std::vector<std::string> &unmatched,
                      std::set<std::string> &said, bool names_rule);
void wake_loop();
bool notify_manager(const std::string &state);
int connect_main(int argc, char **argv);

// sequencer.cpp: the sequencer client, its announcements and the MIDI wiring.
void set_up_sequencer_messages();
bool open_sequencer();
void sequencer_pass(double now);
int sequencer_poll_descriptors(struct pollfd *fds, int room);
std::vector<seq_port> list_seq_ports();
bool client_has_pid(int client, int pid);
bool sequencer_open();
void close_sequencer();
std::string midi_status();

// audio.cpp: the JACK client, the port events and the audio wiring.
void set_up_jack_messages();
bool audio_pass(double now);
bool program_heard();
std::string audio_status();
bool jack_open();
void close_jack();

// peers.cpp: the programs of the sequencer, and which of them may be ended.
std::string owner_refusal(int pid, uid_t uid);
std::string program_on_path(const std::string &name, const char *path);
std::string peer_refusal(int pid, uid_t uid, const std::string &program);
void track_peers(const std::vector<seq_port> &ports);
const program_peer *tracked_peer(int client);
std::string end_program(int client, const program_peer &peer);
void peers_outlived();
void end_deaf_programs(bool heard, bool answers);
