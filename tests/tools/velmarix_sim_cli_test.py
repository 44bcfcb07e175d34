"""velmarix-sim's command line: bad values and unknown options end with exit
code 2 and a message naming the option and the value, --help lists the
option groups, and good command lines start the camera on loopback, print
what it bound and stop on SIGTERM.

Usage: velmarix_sim_cli_test.py VELMARIX_SIM"""
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import unittest

SIM = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("VELMARIX_SIM", "")
SCALE = int(os.environ.get("VELMARIX_TIMEOUT_SCALE", "1"))
WAIT = 20 * SCALE  # seconds: every wait for the program is bounded by this

# A control channel that would let the camera start: each bad line below
# carries it, so that only the bad part can stop the program.
CONTROL = ["--control-udp", "127.0.0.1:0"]

# (arguments, texts the message must contain)
BAD = [
    (["--fps", "5000"], ["--fps", "5000"]),
    (["--fps", "ten"], ["--fps", "ten"]),
    (["--fps"], ["--fps"]),
    (["--mode", "26"], ["--mode", "26"]),
    (["--size", "0x10"], ["--size", "0x10"]),
    (["--size", "4097x10"], ["--size", "4097x10"]),
    (["--color-size", "640x480x2"], ["--color-size", "640x480x2"]),
    (["--color-format", "bmp"], ["--color-format", "bmp"]),
    (["--control-udp", "127.0.0.1:99999"], ["--control-udp", "127.0.0.1:99999"]),
    (["--control-tcp", ":10001"], ["--control-tcp", ":10001"]),
    (["--data", "127.0.0.1"], ["--data", "127.0.0.1"]),
    (["--discovery", "127.0.0.1:"], ["--discovery", "127.0.0.1:"]),
    (["--device-type", "0x10000"], ["--device-type", "0x10000"]),
    (["--serial-number", "4294967296"], ["--serial-number", "4294967296"]),
    (["--nvm-guard", "-1"], ["--nvm-guard"]),
    (["--pon", "731-4050"], ["--pon", "731-4050"]),
    (["--firmware", "2.32.0"], ["--firmware", "2.32.0"]),
    (["--firmware", "2.5.64"], ["--firmware", "2.5.64"]),
    (["--packet-payload", "0"], ["--packet-payload", "0"]),
    (["--packet-payload", "65476"], ["--packet-payload", "65476"]),
    (["--first-counter", "65536"], ["--first-counter", "65536"]),
    (["--drop", "2"], ["--drop", "2"]),
    (["--undersize", "nan"], ["--undersize", "nan"]),
    (["--delay", "600001"], ["--delay", "600001"]),
    (["--seed", "0x"], ["--seed", "0x"]),
    (["--baud", "4000001"], ["--baud", "4000001"]),
    (["--addresses", "3:3"], ["--addresses", "3:3"]),
    (["--addresses", "1:256"], ["--addresses", "1:256"]),
    (["--stats", "3601"], ["--stats", "3601"]),
    (["--bogus"], ["unknown option --bogus"]),
    (["stray"], ["stray"]),
    (["--no-lens=false"], ["--no-lens", "false"]),
    # --serial runs the serial camera; the number goes with --serial-number.
    (["--serial", "5"], ["--serial takes no value", "--serial-number 5"]),
    (["--serial=5"], ["--serial takes no value", "--serial-number 5"]),
    # The serial camera's own limits.
    (["--serial", "--mode", "2"], ["mode 0 or 12"]),
    (["--serial", "--size", "256x10"], ["255x255"]),
    (["--serial", "--mode", "0", "--size", "200x200"], ["65535 bytes"]),
]

GROUPS = ["Channels", "Device:", "Frames:", "Faults:", "Serial camera", "Other:"]


def run(args):
    return subprocess.run([SIM] + args, capture_output=True, text=True, timeout=WAIT)


class Started:
    """velmarix-sim running; its output lines arrive in a queue."""

    def __init__(self, args):
        self.proc = subprocess.Popen([SIM] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)  # end of output

    def next_line(self):
        try:
            return self.lines.get(timeout=WAIT)
        except queue.Empty:
            return None

    def stop(self):
        """SIGTERM; the rest of the output and the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        rest = []
        while (line := self.next_line()) is not None:
            rest.append(line)
        self.errors = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rest, code


class CommandLine(unittest.TestCase):
    def test_bad_command_lines_exit_2_naming_the_option_and_value(self):
        for args, texts in BAD:
            with self.subTest(args=" ".join(args)):
                done = run(CONTROL + args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith("velmarix-sim: "), done.stderr)
                for text in texts:
                    self.assertIn(text, done.stderr)

    def test_without_a_control_channel_it_says_which_to_give(self):
        done = run(["--data", "127.0.0.1:9"])
        self.assertEqual(done.returncode, 2)
        self.assertIn("--control-udp and/or --control-tcp", done.stderr)

    def test_help_goes_to_stdout_with_every_group(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                done = run([flag])
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith("usage: velmarix-sim [options]\n"))
                at = [done.stdout.find("\n" + group) for group in GROUPS]
                self.assertNotIn(-1, at, done.stdout)
                self.assertEqual(at, sorted(at), "groups out of order")
                # Each option with its value's name, and no check descriptions from the parser.
                for option in ("--control-udp ADDR:PORT", "--size WxH", "--drop R", "--addresses D:H", "--serial "):
                    self.assertIn(option, done.stdout)
                self.assertNotRegex(done.stdout, r"INT|UINT|FLOAT|TEXT|\[0 - ")

    def test_ethernet_camera_starts_on_loopback_and_stops_on_sigterm(self):
        # Values at the ends of their ranges, hex where numbers take it, --option=VALUE.
        sim = Started(["--control-udp", "127.0.0.1:0", "--control-tcp=127.0.0.1:0", "--device-type", "0xFFFF",
                       "--serial-number", "0xFFFFFFFF", "--pon", "65535-0-65535", "--firmware", "31.31.63",
                       "--fps", "0", "--mode", "25", "--size", "4096x2", "--color-size", "1x4096",
                       "--packet-payload", "65475", "--drop", "1", "--undersize", "0", "--delay", "600000",
                       "--seed", "0", "--stats", "3600", "--no-lens", "--ignore-frame-mode"])
        try:
            udp = sim.next_line()
            self.assertRegex(udp or "", r"^udp-control 127\.0\.0\.1:[1-9][0-9]*$")
            self.assertRegex(sim.next_line() or "", r"^tcp-control 127\.0\.0\.1:[1-9][0-9]*$")
            self.assertEqual(sim.next_line(), "device-type 0xFFFF serial 4294967295 pon 65535-0000-65535 mode 25 fps 0")
        finally:
            rest, code = sim.stop()
        self.assertEqual((rest, code, sim.errors), (["stopped"], 0, ""))

    def test_serial_camera_starts_on_a_terminal_and_stops_on_sigterm(self):
        sim = Started(["--serial", "--fps", "0", "--mode", "12", "--size", "180x180", "--addresses", "255:0",
                       "--serial-number", "7", "--baud", "4000000"])
        try:
            first = sim.next_line()
            if first is None and sim.proc.wait(timeout=WAIT) == 1:
                self.skipTest("no pseudo-terminal: " + sim.proc.stderr.read().strip())
            self.assertRegex(first or "", r"^serial /dev/\S+$")
            self.assertEqual(sim.next_line(), "device-type 0x7A3D serial 7 addresses 255:0 mode 12 fps 0 size 180x180")
        finally:
            rest, code = sim.stop()
        self.assertEqual((rest, code), (["stopped"], 0))


if __name__ == "__main__":
    if not SIM:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
