#!/usr/bin/env python3
"""`velmarix view` without a browser: what it serves and refuses over HTTP,
the WebSocket's frame messages and flow control, commands that are wrong,
and its exit codes. Runs the built program against its simulated camera.

  viewer_server_test.py --program build/tools/velmarix
"""
import argparse
import http.client
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ws_client import HandshakeRefused, WebSocket  # noqa: E402

PROGRAM = None
# Sanitizer builds run slower: every wait is stretched by this factor.
SCALE = float(os.environ.get("VELMARIX_TIMEOUT_SCALE", "1"))


def start_viewer(*args):
    process = subprocess.Popen([PROGRAM, "view", "--port", "0", *args], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 30 * SCALE
    output = []
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        output.append(line)
        match = re.match(r"viewer: http://127\.0\.0\.1:(\d+)/", line)
        if match:
            threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
            return process, int(match.group(1))
    process.kill()
    raise AssertionError("no address printed:\n" + "".join(output))


def run(*args):
    result = subprocess.run([PROGRAM, "view", *args], capture_output=True, text=True, timeout=30 * SCALE)
    return result.returncode, result.stderr


def get(port, path, headers=None, method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10 * SCALE)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, response.getheader("Content-Type") or "", body


def parse_frame(message):
    magic, header_bytes, count = struct.unpack_from("<IHH", message, 0)
    assert magic == 0x46584D56 and header_bytes == 48, "not a frame message"
    sequence, counter, stamp, position, total, integration, modulation, mode, received = struct.unpack_from(
        "<IIIiiIIId", message, 8)
    channels, at = {}, header_bytes
    for _ in range(count):
        kind, _, width, height, length, parameter = struct.unpack_from("<HHHHII", message, at)
        channels[kind] = (width, height, length, parameter, message[at + 16:at + 16 + length])
        at += 16 + ((length + 3) & ~3)
    assert at == len(message), "the channels do not fill the message exactly"
    return dict(sequence=sequence, integration=integration, modulation=modulation, position=position,
                total=total, received=received), channels


class Session:
    """One WebSocket client of the viewer; keeps texts and frames apart."""

    def __init__(self, port, origin=None):
        self.ws = WebSocket(f"ws://127.0.0.1:{port}/ws", origin=origin or f"http://127.0.0.1:{port}", timeout=10 * SCALE)
        self.frames = []

    def close(self):
        self.ws.close()

    def next_text(self, kind, timeout=10):
        deadline = time.monotonic() + timeout * SCALE
        while time.monotonic() < deadline:
            message = self.ws.recv()
            if isinstance(message, bytes):
                self.frames.append(message)
                continue
            decoded = json.loads(message)
            if decoded["type"] == kind:
                return decoded
        raise AssertionError(f"no {kind} message within {timeout} s")

    def next_frame(self, timeout=10):
        deadline = time.monotonic() + timeout * SCALE
        while time.monotonic() < deadline:
            message = self.ws.recv()
            if isinstance(message, bytes):
                return message
        raise AssertionError(f"no frame within {timeout} s")


class ViewerServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.process, cls.port = start_viewer("--sim")

    @classmethod
    def tearDownClass(cls):
        cls.process.send_signal(signal.SIGTERM)
        assert cls.process.wait(timeout=20 * SCALE) == 0, "SIGTERM does not end the viewer with 0"
        cls.process.stdout.close()

    def test_serves_only_its_embedded_files_with_get(self):
        status, kind, body = get(self.port, "/")
        self.assertEqual(status, 200)
        self.assertIn("text/html", kind)
        self.assertIn(b'src="/app.js"', body)
        status, kind, _ = get(self.port, "/app.js")
        self.assertEqual((status, kind.split(";")[0]), (200, "text/javascript"))
        for path in ("/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/nothing.js", "/www/app.js"):
            self.assertEqual(get(self.port, path)[0], 404, path)
        self.assertEqual(get(self.port, "/", method="POST")[0], 405)

    def test_refuses_other_origins_and_hosts_with_403(self):
        own = f"http://127.0.0.1:{self.port}"
        cases = [
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": f"http://127.0.0.1:{self.port + 1}"}, 403),
            ({"Origin": "null"}, 403),
            ({"Host": f"evil.example:{self.port}"}, 403),       # a DNS name pointed at 127.0.0.1
            ({"Host": f"localhost:{self.port}", "Origin": f"http://localhost:{self.port}"}, 200),
            ({"Origin": own}, 200),
        ]
        for headers, expected in cases:
            self.assertEqual(get(self.port, "/", headers)[0], expected, headers)
        for origin in ("http://evil.example", None):
            with self.assertRaises(HandshakeRefused) as refused:
                WebSocket(f"ws://127.0.0.1:{self.port}/ws", origin=origin)
            self.assertIn("403", refused.exception.status_line)

    def test_frames_carry_the_images_and_settings_read_back(self):
        s = Session(self.port)
        self.assertEqual(s.next_text("hello")["source"], "camera")
        header, channels = parse_frame(s.next_frame())
        self.assertEqual(channels[1][:2], (320, 240))              # depth, float32 millimeters
        self.assertEqual(channels[1][2], 320 * 240 * 4)
        self.assertEqual(channels[2][:2], (320, 240))              # amplitude
        self.assertEqual(channels[3][4][:2], b"\xff\xd8")          # the camera's JPEG, as it came
        width, height, length, step, _ = channels[5]               # points: a decimated grid
        self.assertEqual((width, height, length), ((320 + step - 1) // step, (240 + step - 1) // step,
                                                    width * height * 12))
        self.assertLessEqual(width * height, 20000)
        self.assertLess(abs(header["received"] / 1000 - time.time()), 60)
        self.assertEqual(header["position"], -1)

        s.ws.send('{"cmd":"set","name":"integrationTime","value":777,"id":5}')
        settings = s.next_text("settings")
        self.assertEqual((settings["integrationTime"], settings["id"]), (777, 5))
        deadline = time.monotonic() + 10 * SCALE
        while header["integration"] != 777:                        # the camera's frames report it
            self.assertLess(time.monotonic(), deadline, "frames never show integration time 777")
            s.ws.send('{"cmd":"drawn"}')
            header, _ = parse_frame(s.next_frame())
        s.close()

    def test_malformed_commands_get_an_error_and_the_connection_stays(self):
        s = Session(self.port)
        s.next_text("hello")
        bad = [
            "{bad", "[]", "", "null", '{"cmd":"set"}', '{"cmd":"nope"}',
            '{"cmd":"get","extra":1}', '{"cmd":"get","cmd":"get"}',
            '{"cmd":"set","name":"integrationTime","value":0}',
            '{"cmd":"set","name":"integrationTime","value":12.5}',
            '{"cmd":"set","name":"integrationTime","value":"500"}',
            '{"cmd":"set","name":"integrationTime","value":1e999}',
            '{"cmd":"set","name":"frameMode","value":13}',
            '{"cmd":"set","name":"frameRate","value":-1}',
            '{"cmd":"set","name":"modulationFrequency","value":1}',
            '{"cmd":"set","name":"shutter","value":1}',
            '{"cmd":"play","speed":1}',                              # a live camera has no playback
            '{"cmd":"seek","frame":1}',
            '{"cmd":"record","on":"yes"}',
            '{"cmd":"get","id":-1}',
            '{"cmd":"get","nested":{"a":1}}',
            '{"cmd":"g\\u0078t"}',                                 # an escape spelling "gxt"
            '{"cmd":"get"}  x',
            '{"cmd":"' + "x" * 5000 + '"}',
        ]
        for text in bad:
            s.ws.send(text)
            self.assertEqual(s.next_text("error")["type"], "error", text[:80])
        s.ws.send(b"\x00\x01binary", opcode=2)
        s.next_text("error")
        # An error reply carries the command's id.
        for text in ('{"cmd":"nope","id":7}', '{"cmd":"set","name":"shutter","value":1,"id":8}'):
            s.ws.send(text)
            reply = s.next_text("error")
            self.assertEqual(reply.get("id"), json.loads(text)["id"], text)
        s.ws.send('{"cmd":"get"}')
        self.assertIn("integrationTime", s.next_text("settings"))
        self.assertIsNone(self.process.poll())
        s.close()

    def test_pages_are_served_while_idle_connections_hold_workers(self):
        silent = []
        try:
            for _ in range(20):
                c = socket.create_connection(("127.0.0.1", self.port), timeout=5 * SCALE)
                silent.append(c)
            time.sleep(0.2)  # the server has taken them all
            start = time.monotonic()
            status, _, _ = get(self.port, "/")
            elapsed = time.monotonic() - start
            self.assertEqual(status, 200)
            # Before, the page waited for the idle connections' 10 s time-out.
            self.assertLess(elapsed, 5 * SCALE)
        finally:
            for c in silent:
                c.close()

    def test_a_page_that_draws_nothing_gets_one_frame_and_never_slows_the_camera(self):
        s = Session(self.port)
        s.next_text("hello")
        first = s.next_text("stats")
        # The page reports nothing drawn: the camera goes on, this page's frames are
        # replaced while they wait, and no frame goes out beyond the one in flight.
        deadline = time.monotonic() + 15 * SCALE
        while True:
            later = s.next_text("stats")
            if later["replaced"] > first["replaced"] and later["frames"] > first["frames"] + 2:
                break
            self.assertLess(time.monotonic(), deadline, f"no frames replaced: {first} then {later}")
        self.assertLessEqual(len(s.frames), 1)
        s.ws.send('{"cmd":"drawn"}')
        s.next_frame()                                             # a drawn frame lets the next one go
        s.close()

    def test_a_page_keeps_its_connection_while_drawing_and_while_quiet(self):
        s = Session(self.port)
        s.next_text("hello")
        drawn = 0
        deadline = time.monotonic() + 30 * SCALE
        while drawn <= 5:  # a page that draws every frame it gets
            self.assertLess(time.monotonic(), deadline, f"only {drawn} frames drawn")
            message = s.ws.recv()
            if isinstance(message, bytes):
                drawn += 1
                s.ws.send('{"cmd":"drawn"}')
        until = time.monotonic() + 8
        while time.monotonic() < until:  # then says nothing (as over a paused recording)
            s.next_text("stats")
        s.ws.send('{"cmd":"get"}')
        s.next_text("settings")
        s.close()

    def test_records_into_new_files_only(self):
        s = Session(self.port)
        s.next_text("hello")
        s.ws.send('{"cmd":"record","on":true}')
        started = s.next_text("recording")["file"]
        s.ws.send('{"cmd":"record","on":false}')
        stopped = s.next_text("recording")
        self.assertIsNone(stopped["file"])
        self.assertEqual(stopped["finished"], started)
        self.assertTrue(os.path.getsize(started) > 0)
        s.ws.send('{"cmd":"record","on":true}')
        second = s.next_text("recording")["file"]
        s.ws.send('{"cmd":"record","on":false}')
        s.next_text("recording")
        self.assertNotEqual(second, started)  # the first recording is never overwritten
        for path in (started, second):
            os.unlink(path)
        s.close()


class ViewerRecording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = os.path.abspath(f"viewer-server-test-{os.getpid()}.moxstream")
        subprocess.run([PROGRAM, "record", cls.path, "--sim", "--frames", "40"], capture_output=True, timeout=60,
                       check=True)
        cls.process, cls.port = start_viewer(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.process.send_signal(signal.SIGINT)
        assert cls.process.wait(timeout=20 * SCALE) == 0, "SIGINT does not end the viewer with 0"
        cls.process.stdout.close()
        os.unlink(cls.path)

    def test_playback_reports_the_cameras_frame_rate(self):
        s = Session(self.port)
        s.next_text("hello")
        s.ws.send('{"cmd":"seek","frame":0}')
        s.ws.send('{"cmd":"play","speed":1}')
        deadline = time.monotonic() + 10 * SCALE
        fps = 0
        while fps <= 0 and time.monotonic() < deadline:
            fps = s.next_text("stats").get("fps", 0)
        # The simulated camera records at 25 frames/s; before, playback showed 0.
        self.assertGreater(fps, 10)
        self.assertLess(fps, 40)
        s.ws.send('{"cmd":"play","speed":0}')
        s.close()

    def test_plays_pauses_and_seeks_and_refuses_camera_commands(self):
        s = Session(self.port)
        hello = s.next_text("hello")
        total = hello["total"]
        self.assertEqual(hello["source"], "recording")
        self.assertGreaterEqual(total, 12)
        s.ws.send('{"cmd":"get"}')
        self.assertEqual(s.next_text("hello")["total"], total)
        s.ws.send('{"cmd":"play","speed":0}')
        self.assertEqual(s.next_text("playback")["speed"], 0)
        s.ws.send('{"cmd":"seek","frame":7}')
        self.assertEqual(s.next_text("playback")["position"], 7)
        deadline = time.monotonic() + 10 * SCALE
        while True:  # the jump delivers frame 7 while paused
            if not s.frames:
                s.ws.send('{"cmd":"drawn"}')
                s.frames.append(s.next_frame())
            header, _ = parse_frame(s.frames.pop(0))
            if header["position"] == 7:
                break
            self.assertLess(time.monotonic(), deadline, "frame 7 never arrives")
        self.assertEqual(header["total"], total)
        for text in ('{"cmd":"seek","frame":%d}' % total, '{"cmd":"set","name":"frameMode","value":1}',
                     '{"cmd":"play","speed":65}'):
            s.ws.send(text)
            s.next_text("error")
        s.ws.send('{"cmd":"play","speed":-4}')
        self.assertEqual(s.next_text("playback")["speed"], -4)
        s.close()


class ViewerExitCodes(unittest.TestCase):
    def test_usage_errors_and_failures(self):
        for args in ([], ["--sim", "x.moxstream"], ["--sim", "--bind", "nowhere"], ["--sim", "--port", "70000"],
                     ["--sim", "--bogus"]):
            self.assertEqual(run(*args)[0], 2, args)
        code, message = run("/nonexistent/recording.moxstream")
        self.assertEqual(code, 1)
        self.assertIn("/nonexistent/recording.moxstream", message)
        # A taken port: exit 1, naming the address.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            code, message = run("--sim", "--port", str(port))
        self.assertEqual(code, 1)
        self.assertIn(f"127.0.0.1:{port}", message)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    os.chdir(os.environ.get("TMPDIR", "/tmp"))  # recordings go to the working directory
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
