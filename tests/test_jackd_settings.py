"""The box's server helper (connect/velvettonebox-jackd): its settings, each
bad one named in a line of its own, and its wait for a card, on a card list
laid out as /proc/asound lays it out.
Usage: python3 -m unittest discover -s tests -p test_jackd_settings.py
(VELVET_JACKD_HELPER names the helper; default: the one beside tests/)."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import signal
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

HELPER = os.environ.get("VELVET_JACKD_HELPER") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "connect", "velvettonebox-jackd")
loader = importlib.machinery.SourceFileLoader("velvettonebox_jackd", HELPER)
module_found = importlib.util.spec_from_loader(loader.name, loader)
jackd = importlib.util.module_from_spec(module_found)
loader.exec_module(jackd)

GOOD = {"VELVET_JACK_CARD": "Loopback", "VELVET_JACK_PERIOD": "256",
        "VELVET_JACK_PERIODS": "3", "VELVET_JACK_RATE": "44100"}


def settings(**changes):
    env = dict(GOOD)
    env.update(changes)
    return env


class fake_asound:
    """A folder shaped as /proc/asound: cards, and cardN/pcm0p for playback."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = self.dir.name
        self.lines = []
        self.write()

    def write(self):
        with open(os.path.join(self.path, "cards.new"), "w") as f:
            f.write("".join(self.lines) or "--- no soundcards ---\n")
        os.replace(os.path.join(self.path, "cards.new"), os.path.join(self.path, "cards"))

    def plug(self, number, name, playback=True):
        os.makedirs(os.path.join(self.path, f"card{number}"), exist_ok=True)
        if playback:
            os.makedirs(os.path.join(self.path, f"card{number}", "pcm0p"))
        self.lines.append(f"{number:2d} [{name:<15}]: USB-Audio - {name}\n"
                          f"                      Some maker {name} at usb-1, high speed\n")
        self.write()


class settings_case(unittest.TestCase):
    def test_good_settings_give_jackd_at_44100_on_the_named_card(self):
        errors, command = jackd.check_settings(GOOD)
        self.assertEqual(errors, [])
        self.assertEqual(command, ["jackd", "-R", "-d", "alsa", "-d", "hw:CARD=Loopback", "-P",
                                   "-r", "44100", "-p", "256", "-n", "3"])

    def test_the_shipped_defaults_pass_but_for_the_card(self):
        env = {}
        with open(os.path.join(os.path.dirname(HELPER), "velvettonebox.default")) as f:
            for line in f:
                if line.startswith("VELVET_JACK_"):
                    name, _, value = line.rstrip("\n").partition("=")
                    env[name] = value
        self.assertEqual(sorted(env), sorted(GOOD))
        errors, command = jackd.check_settings(dict(env, VELVET_JACK_CARD="Device"))
        self.assertEqual(errors, [])
        # A defaults file kept from before the server's lines: the same.
        self.assertEqual(jackd.check_settings({"VELVET_JACK_CARD": "Device"}), ([], command))

    def test_each_bad_setting_is_named_in_a_line_of_its_own(self):
        cases = [
            ("period not a power of two", {"VELVET_JACK_PERIOD": "100"},
             "VELVET_JACK_PERIOD=100: not a power of two from 16 to 4096"),
            ("period not a number", {"VELVET_JACK_PERIOD": "256 frames"},
             "VELVET_JACK_PERIOD=256 frames: not a power of two from 16 to 4096"),
            ("period too large", {"VELVET_JACK_PERIOD": "8192"},
             "VELVET_JACK_PERIOD=8192: not a power of two from 16 to 4096"),
            ("period empty", {"VELVET_JACK_PERIOD": ""},
             "VELVET_JACK_PERIOD=: not a power of two from 16 to 4096"),
            ("one period", {"VELVET_JACK_PERIODS": "1"},
             "VELVET_JACK_PERIODS=1: not a whole number from 2 to 16"),
            ("rate edited to 48000", {"VELVET_JACK_RATE": "48000"},
             "VELVET_JACK_RATE=48000: the tone is tuned for 44100 frames a second; at 48000 "
             "every note would play 147 cents sharp; set VELVET_JACK_RATE=44100"),
            ("rate edited to 22050", {"VELVET_JACK_RATE": "22050"},
             "VELVET_JACK_RATE=22050: the tone is tuned for 44100 frames a second; at 22050 "
             "every note would play 1200 cents flat; set VELVET_JACK_RATE=44100"),
            ("rate a frame too high", {"VELVET_JACK_RATE": "44101"},
             "VELVET_JACK_RATE=44101: the tone is tuned for 44100 frames a second; at 44101 "
             "every note would play less than a cent sharp; set VELVET_JACK_RATE=44100"),
            ("rate a cent too low", {"VELVET_JACK_RATE": "44075"},
             "VELVET_JACK_RATE=44075: the tone is tuned for 44100 frames a second; at 44075 "
             "every note would play 1 cent flat; set VELVET_JACK_RATE=44100"),
            ("rate not a number", {"VELVET_JACK_RATE": "44.1k"},
             "VELVET_JACK_RATE=44.1k: not a number; set VELVET_JACK_RATE=44100"),
            ("card by number", {"VELVET_JACK_CARD": "1"},
             "VELVET_JACK_CARD=1: a card number, which can change between boots; give the "
             "card's name, in brackets in /proc/asound/cards (e.g. VELVET_JACK_CARD=Device)"),
            ("card as a device string", {"VELVET_JACK_CARD": "hw:1,0"},
             "VELVET_JACK_CARD=hw:1,0: not a card name; give the name in brackets in "
             "/proc/asound/cards or after 'card N:' in aplay -l (e.g. VELVET_JACK_CARD=Device)"),
            ("card not set", {"VELVET_JACK_CARD": ""},
             "VELVET_JACK_CARD is empty: name the sound card to play on, as in brackets in "
             "/proc/asound/cards or after 'card N:' in aplay -l (e.g. VELVET_JACK_CARD=Device)"),
        ]
        for what, change, line in cases:
            with self.subTest(what):
                errors, command = jackd.check_settings(settings(**change))
                self.assertEqual(errors, [line])
                self.assertIsNone(command)

    def test_main_refuses_bad_settings_with_status_2_and_starts_nothing(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = jackd.main(settings(VELVET_JACK_PERIOD="100", VELVET_JACK_RATE="48000"),
                                asound="/nonexistent")
        self.assertEqual(status, 2)
        lines = out.getvalue().splitlines()
        self.assertEqual(len(lines), 3, out.getvalue())
        self.assertTrue(lines[0].startswith("velvettonebox-jackd: VELVET_JACK_PERIOD=100: "))
        self.assertTrue(lines[1].startswith("velvettonebox-jackd: VELVET_JACK_RATE=48000: "))
        self.assertIn("not started", lines[2])


class card_case(unittest.TestCase):
    def setUp(self):
        self.asound = fake_asound()

    def tearDown(self):
        self.asound.dir.cleanup()

    def wait(self, card, grace=0.3):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            found = jackd.wait_for_card(card, self.asound.path, poll=0.02, grace=grace)
        return found, out.getvalue().splitlines()

    def test_a_card_that_is_there_is_taken_at_once_without_a_word(self):
        self.asound.plug(0, "PCH")
        self.asound.plug(1, "Device")
        self.assertEqual(self.wait("Device"), (True, []))

    def test_a_card_plugged_in_later_is_waited_for_with_one_line(self):
        self.asound.plug(0, "PCH")
        later = threading.Timer(0.5, self.asound.plug, (1, "Device"))
        later.start()
        found, lines = self.wait("Device")
        later.join()
        self.assertTrue(found)
        self.assertEqual(lines, [
            "velvettonebox-jackd: no sound card VELVET_JACK_CARD=Device (cards now: PCH); "
            "waiting for it to be plugged in",
            "velvettonebox-jackd: sound card Device is here"])

    def test_a_card_that_cannot_play_is_refused_after_the_grace(self):
        self.asound.plug(2, "Keystation", playback=False)
        started = time.monotonic()
        found, lines = self.wait("Keystation", grace=0.3)
        self.assertFalse(found)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(lines, [])

    def test_main_names_a_card_that_cannot_play(self):
        self.asound.plug(2, "Keystation", playback=False)
        out = io.StringIO()
        with unittest.mock.patch.object(jackd, "PLAYBACK_GRACE_SECONDS", 0.1), \
                contextlib.redirect_stdout(out):
            status = jackd.main(settings(VELVET_JACK_CARD="Keystation"), asound=self.asound.path)
        self.assertEqual(status, 2)
        self.assertEqual(out.getvalue(),
                         "velvettonebox-jackd: VELVET_JACK_CARD=Keystation: the card has no "
                         "playback device (hw:CARD=Keystation,0); name a card that plays, as "
                         "aplay -l lists them\n")


class server_case(unittest.TestCase):
    """The server's life, with a stand-in that sleeps in its place."""
    sleeper = [sys.executable, "-c", "import time; time.sleep(30)"]

    def setUp(self):
        self.asound = fake_asound()
        self.asound.plug(1, "Device")

    def tearDown(self):
        self.asound.dir.cleanup()

    def run_server(self, command):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = jackd.run_server(command, "Device", self.asound.path, poll=0.02)
        return status, out.getvalue().splitlines()

    def test_its_own_end_gives_its_status(self):
        self.assertEqual(self.run_server([sys.executable, "-c", "raise SystemExit(3)"]), (3, []))

    def test_a_card_that_goes_stops_it_with_one_line(self):
        def unplug():
            self.asound.lines = []
            self.asound.write()
        threading.Timer(0.3, unplug).start()
        started = time.monotonic()
        status, lines = self.run_server(self.sleeper)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["velvettonebox-jackd: sound card Device is gone: the server is "
                                 "stopped, to start again when the card is back"])

    def test_a_stop_is_passed_on_and_ends_it_with_status_0(self):
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGTERM)).start()
        started = time.monotonic()
        self.assertEqual(self.run_server(self.sleeper), (0, []))
        self.assertLess(time.monotonic() - started, 10)
        self.assertIs(signal.getsignal(signal.SIGTERM), signal.SIG_DFL)


if __name__ == "__main__":
    unittest.main()
