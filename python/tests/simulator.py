"""Starts velmarix-sim on loopback for the tests and examples and reads the
ports it bound. The program is taken from VELMARIX_SIM, else from PATH."""
import os
import shutil
import socket
import subprocess
import time


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Simulator:
    def __init__(self, *extra):
        program = os.environ.get("VELMARIX_SIM") or shutil.which("velmarix-sim")
        if not program:
            raise RuntimeError("velmarix-sim not found (set VELMARIX_SIM)")
        self.data_port = free_udp_port()
        self.proc = subprocess.Popen(
            [program, "--control-udp", "127.0.0.1:0", "--control-tcp", "127.0.0.1:0",
             "--discovery", "127.255.255.255:0", "--data", "127.0.0.1:%d" % self.data_port] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.ports = {}
        deadline = time.monotonic() + 10
        for line in self.proc.stdout:  # ends with the identity line
            words = line.split()
            if words and words[0] in ("udp-control", "tcp-control", "discovery", "data"):
                self.ports[words[0]] = int(words[1].rsplit(":", 1)[1])
            if words and words[0] == "device-type":
                break
            if time.monotonic() > deadline:
                break
        if "udp-control" not in self.ports:
            self.stop()
            raise RuntimeError("velmarix-sim did not start")
        self.control_udp = "127.0.0.1:%d" % self.ports["udp-control"]
        self.control_tcp = "127.0.0.1:%d" % self.ports["tcp-control"]
        self.data = "127.0.0.1:%d" % self.data_port
        self.discovery_port = self.ports["discovery"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
