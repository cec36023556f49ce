// Judges what tests/vm/cases-connect left: the connections that aconnect -l
// and jack_lsp -c showed after each step, how long each step took, the notes
// recorded through a hot-plugged device, and the connectors' own lines.
// Usage: vm_verdict_connect RESULTS/connect [gtest options]

#include "harness.h"
#include "vm_results.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What aconnect -l lists: each client's name by number, and the ports that
// each port is subscribed from ("client:port").
struct seq_listing {
    std::map<int, std::string> clients;
    std::map<std::string, std::set<std::string>> from;
};

seq_listing read_aconnect(const std::string &text)
{
    seq_listing s;
    std::istringstream in(text);
    int client = -1;
    std::string port;
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, 7, "client ") == 0) {
            client = atoi(l.c_str() + 7);
            const size_t a = l.find('\''), b = l.rfind('\'');
            s.clients[client] = a < b ? l.substr(a + 1, b - a - 1) : "";
        } else if (l.size() > 4 && l[0] == ' ' && l.find('\'') != std::string::npos) {
            port = std::to_string(client) + ":" + std::to_string(atoi(l.c_str()));
        } else if (l.find("Connected From:") != std::string::npos) {
            std::istringstream list(l.substr(l.find(':') + 1));
            for (std::string item; std::getline(list, item, ',');) {
                item = item.substr(item.find_first_not_of(' '));
                s.from[port].insert(item.substr(0, item.find('[')));
            }
        }
    }
    return s;
}

// What jack_lsp -c lists: the ports each port is connected to.
std::map<std::string, std::set<std::string>> read_jack_lsp(const std::string &text)
{
    std::map<std::string, std::set<std::string>> c;
    std::istringstream in(text);
    std::string port;
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, 3, "   ") == 0)
            c[port].insert(l.substr(3));
        else
            c[port = l];
    }
    return c;
}

// The ports of the clients whose names start with prefix, as "client:0".
std::set<std::string> first_ports(const seq_listing &s, const std::string &prefix)
{
    std::set<std::string> p;
    for (const auto &c : s.clients)
        if (c.second.compare(0, prefix.size(), prefix) == 0)
            p.insert(std::to_string(c.first) + ":0");
    return p;
}

std::string shown(const std::set<std::string> &s)
{
    std::string t;
    for (const std::string &x : s)
        t += (t.empty() ? "" : " ") + x;
    return t;
}

// The sequencer client of the other user's process named like the program.
int foreign_client()
{
    const std::string out = result("foreign.out");
    return out.compare(0, 7, "client ") == 0 ? atoi(out.c_str() + 7) : -1;
}

double seconds(const std::string &name)
{
    const std::string t = result(name + ".seconds");
    return t.empty() || t == "never\n" ? INFINITY : strtod(t.c_str(), nullptr);
}

}  // namespace

TEST(vm_connect, every_step_leaves_the_program_wired)
{
    struct snapshot_case {
        const char *name;
        const char *what;
        size_t virmidi;   // virtual raw-MIDI ports listed, all of them wired in
    };
    const snapshot_case cases[] = {
        {"first", "the connector first, the server and the program later", 0},
        {"hotplug", "snd-virmidi loaded after both", 4},
        {"unplugged", "the virtual raw-MIDI card unplugged", 0},
        {"replugged", "the card plugged back", 4},
        {"restarted", "the program restarted", 4},
        {"server-restarted", "the JACK server stopped and started again", 4},
        {"nothing", "a second connector whose rules match nothing", 4},
        {"foreign", "another user's client of the program's name", 4},
        {"resumed", "a stopped server running again", 4},
    };
    const int foreign = foreign_client();
    for (const snapshot_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.what);
        const std::string listing = result(std::string(c.name) + ".aconnect");
        const seq_listing s = read_aconnect(listing);
        int program = -1;
        for (const auto &cl : s.clients)
            if (cl.second == "velvetToneBox" && cl.first != foreign)
                program = cl.first;
        ASSERT_GE(program, 128) << "no program client:\n" << listing;
        const std::set<std::string> sources = first_ports(s, "Virtual Raw MIDI ");
        EXPECT_EQ(sources.size(), c.virmidi) << listing;
        // Exactly the devices: never Midi Through, nothing twice.
        const auto from = s.from.find(std::to_string(program) + ":0");
        EXPECT_EQ(shown(from == s.from.end() ? std::set<std::string>{} : from->second),
                  shown(sources))
            << listing;

        const std::string jack = result(std::string(c.name) + ".jack_lsp");
        const auto ports = read_jack_lsp(jack);
        const auto out = ports.find("velvetToneBox:Out");
        ASSERT_TRUE(out != ports.end()) << jack;
        EXPECT_EQ(shown(out->second), "system:playback_1 system:playback_2") << jack;
    }
}

TEST(vm_connect, each_step_in_time)
{
    struct timing_case {
        const char *name;
        double at_most;
    };
    // A hot-plug within a second; the box plays again within 5 s of its
    // server coming back or running again. The others only have to happen.
    const timing_case cases[] = {
        {"first", 30}, {"hotplug", 1}, {"unplug", 10}, {"replug", 1},
        {"program-restart", 30}, {"server-restart", 5}, {"stall-restart", 10},
        {"stall-resume", 5},
    };
    for (const timing_case &c : cases) {
        SCOPED_TRACE(c.name);
        const double s = seconds(c.name);
        printf("  %s: %.3f s\n", c.name, s);
        EXPECT_LE(s, c.at_most) << "want at most " << c.at_most << " s";
    }
}

TEST(vm_connect, a_note_through_the_plugged_device_is_the_tone)
{
    for (const char *name : {"hotplug-note", "server-note"}) {
        SCOPED_TRACE(name);
        const std::string log = result(std::string(name) + ".log");
        const std::string raw = result(std::string(name) + ".raw");
        std::vector<float> x(raw.size() / sizeof(float));
        memcpy(x.data(), raw.data(), x.size() * sizeof(float));
        ASSERT_FALSE(x.empty()) << "no recording; its log:\n" << log;
        EXPECT_NE(log.find("\nstatus 0\n"), std::string::npos) << "amidi failed:\n" << log;
        // Note 69 at velocity 100, controller 1 at its start-up 5, 4 voices,
        // 1024 frames a cycle.
        EXPECT_EQ(fit_voices(x, {{69, 100}}, 5, 4, 1024).error, "");
    }
}

TEST(vm_connect, the_connector_says_each_connection_and_the_restart)
{
    const std::string out = result("connector.out");
    SCOPED_TRACE("its output:\n" + out);
    // Four devices at the hot-plug, the replug, the program's restart, the
    // server's, the restart on the stopped server, and to the client of the
    // program's name that is not the program; both playback ports at each
    // of the program's four starts.
    EXPECT_EQ(lines_with(out, "midi: connected ").size(), 24u);
    EXPECT_EQ(lines_with(out, "audio: connected velvetToneBox:Out to system:playback_").size(),
              8u);
    EXPECT_EQ(lines_with(out, "cannot").size(), 0u);
    EXPECT_EQ(lines_with(out, "midi: no hardware MIDI port yet").size(), 2u)
        << "at the start and when the device was unplugged";
    EXPECT_EQ(lines_with(out, "audio: the JACK server went away").size(), 2u);
    EXPECT_EQ(result("connector.err"), "");
    EXPECT_EQ(result("connector.status"), "0\n");
    EXPECT_LT(strtod(result("connector.stop-seconds").c_str(), nullptr), 1.0);
}

TEST(vm_connect, only_the_users_own_program_is_wired_and_ended)
{
    const std::string out = result("connector.out");
    SCOPED_TRACE("its output:\n" + out);
    // Another user's client of the program's name: never wired, said once.
    const int foreign = foreign_client();
    ASSERT_GE(foreign, 128) << result("foreign.err");
    const seq_listing s = read_aconnect(result("foreign.aconnect"));
    const auto from = s.from.find(std::to_string(foreign) + ":0");
    EXPECT_TRUE(from == s.from.end() || from->second.empty())
        << "another user's client is subscribed from " << shown(from->second);
    const std::vector<std::string> refused =
        lines_with(out, "midi: not connecting the sequencer client " + std::to_string(foreign) +
                            " 'velvetToneBox' (pid ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("): it belongs to another user (uid 65534); only this user's "
                              "(uid 0) is wired"),
              std::string::npos)
        << refused[0];
    EXPECT_EQ(lines_with(out, "midi: not connecting").size(), 1u);

    // The deaf program ended once; neither the file of the program's name
    // that is not the program nor the other user's process.
    EXPECT_EQ(lines_with(out, "restart: ").size(), 3u);
    EXPECT_EQ(lines_with(out, "ending it with SIGTERM").size(), 1u);
    std::string program = result("program.path");
    if (!program.empty() && program.back() == '\n')
        program.pop_back();
    EXPECT_EQ(lines_with(out, "is not ended: its executable is /tmp/impostor/velvetToneBox, not " +
                                  program)
                  .size(),
              1u);
    EXPECT_EQ(lines_with(out, "is not ended: it belongs to another user (uid 65534)").size(), 1u);
    EXPECT_EQ(result("impostor.state"), "running\n");
    EXPECT_EQ(result("foreign.state"), "running\n");
}

TEST(vm_connect, a_program_hung_in_its_open_on_a_stopped_server_is_never_ended)
{
    const std::string out = result("connector.out");
    SCOPED_TRACE("its output:\n" + out);
    EXPECT_EQ(result("stall.state"), "running\n");
    // Said once, and once when it answers again: a server that stalls again
    // as it comes back is said again, never twice in a row.
    const std::string stalled = "audio: the JACK server does not answer (no cycle for over 1 s); "
                                "no program is ended until it runs again";
    const std::string again = "audio: the JACK server answers again";
    std::vector<std::string> changes;
    for (const std::string &l : lines_with(out, "audio: the JACK server "))
        if (l == stalled || l == again)
            changes.push_back(l);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.size() % 2, 0u) << "it must end answering";
    for (size_t i = 0; i < changes.size(); i++)
        EXPECT_EQ(changes[i], i % 2 ? again : stalled) << "line " << i;
    // Four runs: ended by hand, by the connector after the server's
    // restart, by hand before the server was stopped, and at the end; the
    // third's successor, hung in its open, was never ended.
    const std::string log = result("program.log");
    const std::vector<std::string> runs = lines(log);
    const std::vector<std::string> want = {"start 1", "exit 1 status 0", "start 2",
                                           "exit 2 status 0", "start 3", "exit 3 status 0",
                                           "start 4", "exit 4 status 0"};
    ASSERT_EQ(runs.size(), want.size()) << log;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(runs[i].compare(0, want[i].size(), want[i]), 0) << log;
}

TEST(vm_connect, neither_a_reused_pid_nor_a_swapped_client_is_signalled)
{
    const std::string out = result("pin.out");
    SCOPED_TRACE("its output:\n" + out + result("pin.err"));
    EXPECT_EQ(result("pin.status"), "0\n");
    // The tracked program itself is reached: the check can see a signal.
    EXPECT_EQ(lines_with(out, "tracked program: signalled").size(), 1u);
    // Each case set up as meant: the same pid and client number again, a
    // client number moved to another program.
    EXPECT_EQ(lines_with(out, " again: yes").size(), 1u);
    EXPECT_EQ(lines_with(out, " is another's: yes").size(), 1u);
    EXPECT_EQ(lines_with(out, "reused pid: not signalled: its process is gone").size(), 1u);
    EXPECT_EQ(
        lines_with(out, "swapped client: not signalled: its sequencer client has changed").size(),
        1u);
}

TEST(vm_connect, the_service_manager_is_told_ready_and_what_is_wired)
{
    const std::string log = result("notify.log");
    SCOPED_TRACE("what it was told:\n" + log);
    const std::vector<std::string> told = lines(log);
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told.front(), "READY=1");
    EXPECT_EQ(told.back(), "STOPPING=1");
    // The four devices and both playback ports, on the kernel's sequencer.
    EXPECT_FALSE(lines_with(log, "STATUS=4 MIDI sources wired; 2 output ports, ").empty());
    EXPECT_FALSE(lines_with(log, "STATUS=waiting for the sequencer client 'velvetToneBox'; ")
                     .empty());
    EXPECT_FALSE(lines_with(log, "; the JACK server does not answer").empty());
}

TEST(vm_connect, a_rule_that_matches_nothing_is_said_and_the_connector_runs_on)
{
    const std::string out = result("nothing.out");
    SCOPED_TRACE("its output:\n" + out);
    EXPECT_EQ(lines_with(out, "midi: nothing matches \"No Such Keyboard\" yet").size(), 1u);
    EXPECT_EQ(lines_with(out, "audio: nothing matches \"nowhere:in\" yet").size(), 1u);
    EXPECT_EQ(lines_with(out, ": connected ").size(), 0u);
    EXPECT_EQ(lines_with(out, "restart: ").size(), 0u);
    EXPECT_EQ(result("nothing.state"), "running\n");
    EXPECT_EQ(result("nothing.status"), "0\n");
    EXPECT_LT(strtod(result("nothing.stop-seconds").c_str(), nullptr), 1.0);
}

int main(int argc, char **argv)
{
    return run_verdicts(argc, argv, "vm_verdict_connect RESULTS/connect [gtest options]");
}
