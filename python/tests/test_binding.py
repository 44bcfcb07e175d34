"""The Python binding against the simulated camera (velmarix-sim)."""
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import velmarix  # noqa: E402
from simulator import Simulator  # noqa: E402

try:
    import numpy as np
except ImportError:
    np = None


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--fps", "50")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def open(self, **kw):
        return velmarix.Camera(control_udp=self.sim.control_udp, data=self.sim.data, **kw)


class FrameTest(SimulatorTest):
    @unittest.skipIf(np is None, "NumPy not installed")
    def test_queue_frames_are_numpy_views_of_the_library_buffer(self):
        with self.open() as cam:
            frame = cam.get_frame(timeout=5)
            ch = frame.channel(velmarix.ChannelId.Distance)
            depth = frame.distances
            self.assertEqual(depth.shape, (ch.height, ch.width))
            self.assertEqual(depth.dtype, np.dtype("<u2"))
            # No copy: the array's memory is the channel's buffer.
            self.assertEqual(depth.ctypes.data, ch._raw.data)
            self.assertGreater(int(depth.max()), 0)
            amp = frame.amplitudes
            self.assertEqual(amp.shape, depth.shape)
        # The array keeps the frame alive after the frame and the camera are gone.
        del frame, ch
        self.assertGreater(int(depth.max()), 0)

    def test_buffer_protocol_without_numpy(self):
        from velmarix import _frame
        saved, _frame._np = _frame._np, None
        try:
            with self.open() as cam:
                frame = cam.get_frame(timeout=5)
                view = frame.distances
                self.assertIsInstance(view, memoryview)
                self.assertEqual(view.format, "H")
                ch = frame.channel(velmarix.ChannelId.Distance)
                self.assertEqual(view.shape, (ch.height, ch.width))
                self.assertEqual(view.tobytes(), ch.tobytes())
        finally:
            _frame._np = saved

    def test_callback_frames_may_be_kept(self):
        got = []
        done = threading.Event()

        def on_frame(frame):
            got.append(frame)
            if len(got) >= 3:
                done.set()
        with self.open(on_frame=on_frame) as cam:
            self.assertTrue(done.wait(10))
            self.assertIsNone(cam.callback_errors or None)
            with self.assertRaises(velmarix.VelmarixError) as e:
                cam.get_frame(0.1)  # no queue when a callback is given
            self.assertEqual(e.exception.status, velmarix.Status.IllegalOperation)
            self.assertIn("Frame queueing", e.exception.event_text)
        counters = [f.frame_counter for f in got]
        self.assertEqual(counters, sorted(counters))
        self.assertIsNotNone(got[0].channel(velmarix.ChannelId.Distance).tobytes())

    def test_timeout_raises_timeout_error(self):
        with self.open() as cam:
            cam.write_register(10, 0)  # frame rate 0: the camera pauses
            try:
                try:
                    cam.get_frame(timeout=0.3)  # one may still be in flight
                except velmarix.VelmarixTimeout:
                    pass
                cam.flush()
                with self.assertRaises(TimeoutError) as e:
                    cam.get_frame(timeout=0.3)
                self.assertEqual(e.exception.status, velmarix.Status.TimeOut)
            finally:
                cam.frame_rate = 50

    def test_closed_camera_refuses(self):
        cam = self.open()
        cam.close()
        cam.close()
        self.assertFalse(cam.is_open)
        with self.assertRaises(velmarix.VelmarixError):
            cam.get_frame(0.1)


class SettingsTest(SimulatorTest):
    def test_settings_and_registers(self):
        with velmarix.Camera(control_tcp=self.sim.control_tcp) as cam:
            info = cam.device_info()
            self.assertEqual(info.device_type, 0x9BA6)
            self.assertEqual(info.serial_number, 20240001)
            self.assertEqual(cam.read_register(6), 0x9BA6)
            old = cam.integration_time
            cam.integration_time = old + 10
            self.assertEqual(cam.integration_time, old + 10)
            cam.integration_time = old
            cam.write_registers(193, [5, 6])
            self.assertEqual(cam.read_registers(193, 2), [5, 6])
            cam.write_registers(193, [0, 0])
            self.assertIsInstance(cam.get_param(velmarix.LibParam.InfoEventVerbosity), float)

    def test_device_refusal_carries_status_and_event_text(self):
        with velmarix.Camera(control_tcp=self.sim.control_tcp) as cam:
            with self.assertRaises(velmarix.VelmarixError) as e:
                cam.write_register(6, 1)  # read-only
            self.assertLess(int(e.exception.status), 0)
            self.assertTrue(e.exception.event_text)
            self.assertIn(e.exception.status_name, str(e.exception))

    def test_open_errors(self):
        with self.assertRaises(velmarix.VelmarixError) as e:
            velmarix.Camera(device_type=7)
        self.assertEqual(e.exception.status, velmarix.Status.InvalidParameter)
        self.assertIn("Invalid device type", e.exception.event_text)
        with self.assertRaises(ValueError):
            velmarix.Camera(control_udp="not an address")
        with self.assertRaises(TypeError):
            velmarix.Camera(noSuchField=1)


class RecordingTest(SimulatorTest):
    def test_record_then_play_back(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "take.moxstream")
            with self.open() as cam:
                cam.start_recording(path)
                cam.flush()  # frames queued before the start were not recorded
                for _ in range(5):
                    cam.get_frame(timeout=5)
                cam.stop_recording()
            with velmarix.open_recording(path) as rec:
                total = rec.total_frames
                self.assertGreaterEqual(total, 5)
                rec.playback_speed = 0
                rec.flush()
                rec.seek(1)
                frame = rec.get_frame(timeout=5)
                self.assertIsNotNone(frame.distances)
            with self.assertRaises(velmarix.VelmarixError):
                velmarix.open_recording(os.path.join(tmp, "missing.moxstream"))
            # A recording cut inside its last record: inspected, then repaired.
            report = velmarix.inspect_recording(path)
            self.assertEqual(report["frames"], total)
            self.assertEqual(report["trailing_bytes"], 0)
            with open(path, "ab") as f:
                f.write(b"\x10\x00\x00\x00cut")
            self.assertEqual(velmarix.inspect_recording(path)["trailing_bytes"], 7)
            repaired = velmarix.repair_recording(path)
            self.assertEqual((repaired["frames"], repaired["trailing_bytes"]), (total, 0))
            with self.assertRaises(velmarix.VelmarixError):
                velmarix.inspect_recording(os.path.join(tmp, "missing.moxstream"))


class DiscoveryTest(SimulatorTest):
    def test_discovery_finds_the_simulator(self):
        seen = []
        with velmarix.Discovery(on_device=seen.append, broadcast="127.255.255.255",
                                port=self.sim.discovery_port) as d:
            devices = d.wait(5, count=1)
        self.assertGreaterEqual(len(devices), 1)
        self.assertEqual(devices[0].serial_number, 20240001)
        self.assertEqual(devices[0].device_type, 0x9BA6)
        self.assertEqual(len(seen), len(d.devices))


class FlashTest(SimulatorTest):
    def test_flash_write_and_read_back_with_progress(self):
        progress = []
        payload = bytes(range(256)) * 20
        # Over TCP: a UDP control answer carries at most 1436 bytes, so a read
        # of this size would be refused by the device.
        with velmarix.Camera(control_tcp=self.sim.control_tcp) as cam:
            cam.flash_write(velmarix.FlashTarget.Area11, payload, progress=lambda s, p: progress.append((s, p)))
            self.assertEqual(progress[-1], (velmarix.Status.Ok, 100))
            percents = [p for _, p in progress]
            self.assertEqual(percents, sorted(percents))
            self.assertEqual(cam.flash_read(velmarix.FlashTarget.Area11, max_size=1 << 16), payload)
            with self.assertRaises(velmarix.VelmarixError) as e:
                cam.flash_read(velmarix.FlashTarget.Area11, max_size=16)  # buffer too small
            self.assertEqual(e.exception.status, velmarix.Status.OutOfMemory)


if __name__ == "__main__":
    unittest.main()


@unittest.skipIf(np is None, "NumPy not installed")
class PointCloudTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--mode", "9")  # distances and the camera's X/Y/Z

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_points_from_distances_match_the_cameras_coordinates(self):
        with velmarix.Camera(control_udp=self.sim.control_udp, data=self.sim.data) as cam:
            lenses, transforms = cam.lens_parameters()
            frame = cam.get_frame(timeout=5)
        depth = frame.channel(velmarix.ChannelId.Distance)
        lens = [s for s in lenses if s is not None and s.resolution == (depth.width, depth.height)][0]
        # The simulator renders through the lens its record describes,
        # distortion included.
        self.assertNotEqual(lens.k1, 0)
        x, y, z = velmarix.distances_to_xyz(depth, lens)
        self.assertEqual(z.dtype, np.float32)
        cx, cy, cz = frame.xyz
        valid = depth.array > 0
        self.assertGreater(valid.sum(), valid.size // 2)
        for mine, camera in ((x, cx), (y, cy), (z, cz)):
            self.assertLess(float(np.abs(mine[valid] - camera[valid]).max()), 2.5)
        self.assertIsNotNone(transforms[0])

    def test_ply_file(self):
        with velmarix.Camera(control_udp=self.sim.control_udp, data=self.sim.data) as cam:
            lenses, _ = cam.lens_parameters()
            frame = cam.get_frame(timeout=5)
        x, y, z = velmarix.distances_to_xyz(frame.channel(velmarix.ChannelId.Distance), lenses[0])
        colors = np.zeros(z.shape + (3,), np.uint8)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "cloud.ply")
            n = velmarix.write_ply(path, x, y, z, colors=colors)
            self.assertEqual(n, int((z > 0).sum()))
            with open(path, "rb") as f:
                data = f.read()
            header, body = data.split(b"end_header\n", 1)
            self.assertIn(b"element vertex %d" % n, header)
            self.assertEqual(len(body), n * 15)

    def test_bad_lens_raises(self):
        with velmarix.Camera(control_udp=self.sim.control_udp, data=self.sim.data) as cam:
            frame = cam.get_frame(timeout=5)
        with self.assertRaises(velmarix.VelmarixError) as e:
            velmarix.distances_to_xyz(frame.channel(velmarix.ChannelId.Distance), velmarix.Lens(fx=0, fy=1))
        self.assertEqual(e.exception.status, velmarix.Status.InvalidParameter)
