// Start-up failures, a good start and shutdown, seen from outside the program.

#include "harness.h"
#include "suite.h"

#include <gtest/gtest.h>

#include <csignal>

static const char usage_line[] =
    "velvetToneBox <MIDI ch> <poly> <gain> <transpose> <resonance> <a> <d> <s> <r> "
    "<filt_a> <filt_d> <filt_s> <filt_r> <filt_env_amount> <sweep>\n";

class startup : public jack_suite {};

// A tone path no processor of this build's architecture runs.
#if defined(__aarch64__)
static const char foreign_path[] = "sse2";
#else
static const char foreign_path[] = "neon";
#endif

struct failure_case {
    const char *what;
    std::vector<std::string> args;
    run_options opt;
    const char *message;      // exact standard error
    bool sequencer_opened;    // the stand-in saw an open
    bool one_running = false; // a first instance holds the client name
};

TEST_F(startup, failures_give_one_message_and_status_1)
{
    std::vector<std::string> fourteen = default_args();
    fourteen.pop_back();
    std::vector<std::string> poly65 = default_args(-1, 65);
    const std::string foreign_message = std::string("velvetToneBox: VELVET_TONE_PATH=") +
                                        foreign_path + ": this processor cannot run that path\n";
    const failure_case cases[] = {
        {"14 arguments", fourteen, {}, usage_line, false},
        {"no arguments", {}, {}, usage_line, false},
        {"real libasound, no sequencer", default_args(), {false, {}, {}},
         "Error opening ALSA sequencer.\n", false},
        {"stand-in open fails", default_args(), {true, {"SEQ_STANDIN_FAIL=open"}, {}},
         "Error opening ALSA sequencer.\n", true},
        {"port fails", default_args(), {true, {"SEQ_STANDIN_FAIL=port"}, {}},
         "Error creating sequencer port.\n", true},
        {"no JACK server", default_args(), {true, {"JACK_DEFAULT_SERVER=velvet-nobody-here"}, {}},
         "jack server not running ?\n", true},
        {"unknown tone path", default_args(), {true, {"VELVET_TONE_PATH=fastest"}, {}},
         "velvetToneBox: VELVET_TONE_PATH=fastest: not a tone path (literal, sse2, avx2, "
         "avx512, neon)\n",
         false},
        {"tone path of another processor", default_args(),
         {true, {std::string("VELVET_TONE_PATH=") + foreign_path}, {}},
         foreign_message.c_str(),
         false},
        {"second instance", default_args(), {},
         "velvetToneBox: the JACK client name \"velvetToneBox\" is taken; "
         "is another instance running?\n",
         true, true},
    };
    for (const failure_case &fc : cases) {
        SCOPED_TRACE(fc.what);
        child first;
        if (fc.one_running) {
            ASSERT_TRUE(start_synth_running(first, default_args())) << first.err();
        }
        child c;
        exit_result r = run_synth(c, fc.args, fc.opt);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(c.err(), fc.message);
        EXPECT_EQ(c.out(), "");
        EXPECT_EQ(!read_file(c.seq_log).empty(), fc.sequencer_opened) << read_file(c.seq_log);
        if (fc.one_running)
            expect_clean_stop(first);
    }

    child c;
    exit_result r = run_synth(c, poly65, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    const std::string err = c.err();
    EXPECT_NE(err.find("64"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(read_file(c.seq_log), "") << "nothing may be opened";
}

TEST_F(startup, no_server_leaves_the_sequencer_client_only_briefly)
{
    child c;
    run_options opt{true, {"JACK_DEFAULT_SERVER=velvet-nobody-here"}, {}};
    exit_result r = run_synth(c, default_args(), opt);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // The sequencer client and port were made before the audio client was tried.
    const std::string log = read_file(c.seq_log);
    EXPECT_NE(log.find("port name=velvetToneBox"), std::string::npos) << log;
    EXPECT_EQ(log.find("close"), std::string::npos) << "failures close nothing";
}

TEST(startup_port, failed_output_port_registration_stops_start_up)
{
    // A server whose port table is full after its own four ports.
    jack_server full(44100, 256, 5);
    child c;
    exit_result r = run_synth(c, default_args());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(c.err(), "Error registering JACK output port \"Out\".\n");
    EXPECT_EQ(c.out(), "");
}

TEST_F(startup, good_start_shows_both_clients_and_no_connection)
{
    std::vector<std::string> args = default_args();
    args.push_back("ignored-16th");
    child c;
    ASSERT_TRUE(start_synth_running(c, args)) << c.err();
    EXPECT_EQ(c.out(), "Rate = 44100\n");
    EXPECT_EQ(c.err(), "");

    jack_probe probe;
    std::vector<std::string> ports;
    for (const std::string &p : probe.ports())
        if (p.rfind("velvetToneBox:", 0) == 0)
            ports.push_back(p);
    ASSERT_EQ(ports, std::vector<std::string>{"velvetToneBox:Out"});
    jack_port_t *out = jack_port_by_name(probe.client, "velvetToneBox:Out");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(jack_port_type(out), "32 bit float mono audio");
    EXPECT_TRUE(jack_port_flags(out) & JackPortIsOutput);
    EXPECT_EQ(jack_port_connected(out), 0);

    EXPECT_EQ(read_file(c.seq_log), "open name=default streams=2 mode=0\n"
                                "client_name velvetToneBox\n"
                                "port name=velvetToneBox caps=0x42 type=0x100000\n");

    c.send_signal(SIGTERM);
    exit_result r = c.wait_exit();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST_F(startup, one_signal_closes_audio_then_sequencer)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        child c;
        ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
        c.send_signal(sig);
        exit_result r = c.wait_exit();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\n");
        EXPECT_EQ(c.err(), "");
        const std::string log = read_file(c.seq_log);
        EXPECT_EQ(log.substr(log.size() - 6), "close\n") << log;
        jack_probe probe;
        EXPECT_FALSE(probe.has_client("velvetToneBox"));
    }
}

TEST_F(startup, second_signal_during_shutdown_ends_at_once)
{
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
    // Both signals are pending when the process resumes, so the second one
    // lands while the first shutdown is still under way.
    c.send_signal(SIGSTOP);
    c.send_signal(SIGINT);
    c.send_signal(SIGTERM);
    c.send_signal(SIGCONT);
    exit_result r = c.wait_exit();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\nJACK client closed.\n");
    sleep_ms(300);
    jack_probe probe;
    EXPECT_FALSE(probe.has_client("velvetToneBox"));
}

TEST_F(startup, shutdown_while_a_note_sounds)
{
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args())) << c.err();
    c.send_midi({0x90, 60, 100});
    sleep_ms(50);
    c.send_signal(SIGINT);
    exit_result r = c.wait_exit(5000);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(c.out(), "Rate = 44100\nClosing JACK client.\n");
}
