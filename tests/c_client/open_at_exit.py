"""Runs open_at_exit (a C client that returns from main with its handle open)
for every kind of device: each must end with exit code 0 and nothing on
stderr. Usage: open_at_exit.py PROGRAM VELMARIX_SIM SIM_USB_LIBRARY VELMARIX"""
import os
import socket
import subprocess
import sys
import tempfile
import time

program, sim, sim_usb, velmarix = sys.argv[1:5]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, key):
    """Starts velmarix-sim; the value after `key` on its output."""
    proc = subprocess.Popen([sim] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 20
    for line in proc.stdout:
        words = line.split()
        if words and words[0] == key:
            return proc, words[1]
        if time.monotonic() > deadline:
            break
    proc.kill()
    raise RuntimeError("velmarix-sim did not start: " + " ".join(args))


failures = []
procs = []
with tempfile.TemporaryDirectory() as folder:
    data_port = free_udp_port()
    eth, control = start(["--control-udp", "127.0.0.1:0", "--data", "127.0.0.1:%d" % data_port], "udp-control")
    procs.append(eth)
    recording = os.path.join(folder, "r.moxstream")
    subprocess.run([velmarix, "record", recording, "--sim", "--frames", "5"], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cases = [("eth", ["eth", control.rsplit(":", 1)[1], str(data_port)], {}),
             ("stream", ["stream", recording], {})]
    try:
        serial, path = start(["--serial", "--fps", "25"], "serial")
        procs.append(serial)
        cases.append(("serial", ["serial", path], {}))
    except RuntimeError as e:
        print("serial camera not available:", e)
    preload = {"LD_PRELOAD": sim_usb}
    cases += [("k40", ["k40"], preload), ("usb bulk", ["usb"], preload)]
    for name, args, extra in cases:
        env = dict(os.environ, **extra)
        done = subprocess.run([program] + args, env=env, timeout=60, capture_output=True, text=True)
        verdict = "ok" if done.returncode == 0 and done.stderr == "" else "FAIL"
        print("%-8s %s  exit %d  %s  stderr: %r" % (name, verdict, done.returncode, done.stdout.strip(), done.stderr))
        if verdict != "ok":
            failures.append(name)
for proc in procs:
    proc.kill()
    proc.wait()
sys.exit(1 if failures else 0)
