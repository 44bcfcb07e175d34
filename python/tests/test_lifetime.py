"""A Camera's lifetime: a script that forgets close() exits cleanly, `del`
closes it at once, close() from several threads closes once, and the errors
a new user meets first are clear."""
import gc
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest
import weakref

sys.path.insert(0, os.path.dirname(__file__))
import velmarix  # noqa: E402
from simulator import Simulator  # noqa: E402

_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(velmarix.__file__)))


def _run_script(source):
    """Runs `source` in a fresh interpreter; (exit code, stderr)."""
    env = dict(os.environ, PYTHONPATH=_PACKAGE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env, timeout=60,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return done.returncode, done.stderr


class LifetimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--fps", "50")
        fd, cls.recording = tempfile.mkstemp(suffix=".moxstream")
        os.close(fd)
        with velmarix.Camera(control_udp=cls.sim.control_udp, data=cls.sim.data) as cam:
            cam.start_recording(cls.recording)
            for _ in range(3):
                cam.get_frame(timeout=5)
            cam.stop_recording()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        os.unlink(cls.recording)

    def test_a_script_that_forgets_close_exits_cleanly(self):
        # Handles of each kind the simulator offers, still open (and streaming,
        # with callbacks into Python) when the script ends.
        for name, opening in [
            ("ethernet", "velmarix.Camera(control_udp=%r, data=%r)" % (self.sim.control_udp, self.sim.data)),
            ("ethernet with callbacks",
             "velmarix.Camera(control_udp=%r, data=%r, on_frame=lambda f: None, on_event=lambda s, t: None)"
             % (self.sim.control_udp, self.sim.data)),
            ("recording", "velmarix.open_recording(%r)" % self.recording),
            ("discovery", "velmarix.Discovery(broadcast='127.255.255.255', port=%d)" % self.sim.ports["discovery"]),
        ]:
            with self.subTest(name):
                code, err = _run_script("""
                    import time, velmarix
                    handle = %s
                    time.sleep(0.3)
                """ % opening)
                self.assertEqual((code, err), (0, ""))

    def test_del_closes_the_camera(self):
        cam = velmarix.Camera(control_udp=self.sim.control_udp, data=self.sim.data, on_frame=lambda f: None)
        native = cam._native
        ref = weakref.ref(cam)
        gc.disable()  # freed by its reference count alone: no cycle holds it
        try:
            del cam
            self.assertIsNone(ref())
            self.assertFalse(native.handle)
        finally:
            gc.enable()

    def test_close_from_several_threads_closes_once(self):
        cam = velmarix.Camera(control_udp=self.sim.control_udp, data=self.sim.data)
        cam.get_frame(timeout=5)
        errors = []

        def close():
            try:
                cam.close()
            except Exception as e:  # pragma: no cover - the failure shows in the assertion
                errors.append(e)

        threads = [threading.Thread(target=close) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertFalse(cam.is_open)

    def test_first_errors_are_clear(self):
        with self.assertRaisesRegex(TypeError, "say which camera"):
            velmarix.Camera()
        with self.assertRaisesRegex(ValueError, "neither an IPv4 address nor a known host name"):
            velmarix.Camera(control_udp="no-such-host.invalid:10002", data="127.0.0.1:0")
        # A host name is as good as an address.
        with velmarix.Camera(control_udp="localhost:%d" % self.sim.ports["udp-control"], data=self.sim.data) as cam:
            cam.get_frame(timeout=5)
        with self.assertRaises(velmarix.VelmarixError) as caught:
            velmarix.open_recording("/nonexistent/a.moxstream")
        self.assertIn("/nonexistent/a.moxstream", str(caught.exception))
        self.assertIn("No such file or directory", str(caught.exception))


class DocumentationTest(unittest.TestCase):
    def test_every_public_member_has_a_docstring_and_the_package_is_typed(self):
        import enum
        import inspect
        missing = []
        for name in velmarix.__all__:
            obj = getattr(velmarix, name)
            if not inspect.getdoc(obj):
                missing.append(name)
            if inspect.isclass(obj) and not issubclass(obj, enum.Enum):
                for member, value in vars(obj).items():
                    if member.startswith("_"):
                        continue
                    doc = value.__doc__ if isinstance(value, property) else inspect.getdoc(value)
                    if not doc:
                        missing.append(name + "." + member)
        self.assertEqual(missing, [])
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(velmarix.__file__), "py.typed")))


if __name__ == "__main__":
    unittest.main()
