#!/usr/bin/env python3
"""The viewer page in a real browser: headless Chromium, driven through the
DevTools protocol, opens `velmarix view --sim`, waits for frames, checks that
the depth image is not blank and the counters advance, changes the
integration time from the page and sees it in the camera's frames, clicks a
pixel, records from the page, then opens that recording and seeks in it.
Screenshots go to --out. Exit 0 passed, 1 failed, 77 skipped (no Chromium).

  viewer_page_test.py --program build/tools/velmarix --out build/viewer-screenshots
"""
import argparse
import base64
import json
import os
import re
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ws_client import WebSocket  # noqa: E402

SKIP = 77
# Sanitizer builds run slower: every wait is stretched by this factor.
SCALE = float(os.environ.get("VELMARIX_TIMEOUT_SCALE", "1"))
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  # WebGL for the point cloud on the software renderer
                  "--enable-unsafe-swiftshader", "--window-size=1400,1700"]


class Failure(Exception):
    pass


def find_chromium(setup):
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    if setup and os.path.exists(setup):
        print(f"viewer page test: Chromium missing, running {setup}", flush=True)
        subprocess.run([setup], stdout=sys.stdout, stderr=sys.stderr, timeout=900, check=False)
        return shutil.which("chromium")
    return None


def wait_for(what, condition, timeout):
    deadline = time.monotonic() + timeout * SCALE
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.1)
    raise Failure(f"timed out after {timeout} s waiting for {what} (last: {last!r})")


class Viewer:
    """A `velmarix view` process; its address from the line it prints."""

    def __init__(self, program, args, cwd):
        self.process = subprocess.Popen([os.path.abspath(program), "view", "--port", "0", *args], cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.output = []
        deadline = time.monotonic() + 30 * SCALE
        self.url = None
        while time.monotonic() < deadline and self.url is None:
            line = self.process.stdout.readline()
            if not line:
                break
            self.output.append(line)
            match = re.match(r"viewer: (http://\S+/)", line)
            if match:
                self.url = match.group(1)
        if not self.url:
            self.stop()
            raise Failure("the viewer printed no address:\n" + "".join(self.output))
        # Its messages keep being read, so that the program never waits on a full pipe.
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.process.stdout:
            if len(self.output) < 1000:
                self.output.append(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                code = self.process.wait(timeout=20 * SCALE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                raise Failure("the viewer did not stop on SIGINT")
            if code != 0:
                raise Failure(f"the viewer exited with {code} on SIGINT")


class Browser:
    def __init__(self, chromium, profile):
        self.process = subprocess.Popen([chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                                         "--remote-debugging-port=0", "about:blank"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        try:
            wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().strip(), 30)
        except Failure:
            self.process.kill()
            raise
        port = open(port_file).read().split()[0]
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10 * SCALE))
        page = next(t for t in targets if t.get("type") == "page")
        self.ws = WebSocket(page["webSocketDebuggerUrl"], timeout=30)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise Failure(f"{method}: {message['error']}")
                return message.get("result", {})

    def eval(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise Failure(f"page script failed: {expression}: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def open(self, url):
        self.call("Page.navigate", url=url)
        wait_for("the page to connect", lambda: self.eval("!!(window.viewer && window.viewer.connected)"), 20)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        print(f"screenshot: {path}", flush=True)

    def close(self):
        self.ws.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=10 * SCALE)
        except subprocess.TimeoutExpired:
            self.process.kill()


# Share of the depth canvas's pixels that are not black.
LIT_SHARE = """(() => { const c = document.getElementById('depth'); const d = c.getContext('2d')
  .getImageData(0, 0, c.width, c.height).data; let lit = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 30) lit++;
  return lit / (d.length / 4); })()"""


# What does not fit, measured from the DOM: every element inside its card,
# every card inside the page, the legend's labels inside the legend, and the
# images filling their cards (the depth image the room beside its legend).
LAYOUT_PROBLEMS = """(() => {
  const problems = [];
  const page = document.documentElement.clientWidth;
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '');
  for (const panel of document.querySelectorAll('main > .panel')) {
    if (panel.hidden) continue;
    const p = panel.getBoundingClientRect();
    const title = panel.querySelector('h2') ? panel.querySelector('h2').firstChild.textContent.trim() : panel.id;
    if (p.right > page + 1) problems.push(`${title} card ends at ${Math.round(p.right)} px, the page at ${page}`);
    for (const el of panel.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < p.left - 1 || r.right > p.right + 1 || r.bottom > p.bottom + 1)
        problems.push(`${title}: ${name(el)} (${Math.round(r.left)}..${Math.round(r.right)}) outside its card ` +
                      `(${Math.round(p.left)}..${Math.round(p.right)})`);
      if (el.children.length === 0 && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== 'visible')
        problems.push(`${title}: the text of ${name(el)} is cut`);
    }
  }
  const legend = document.getElementById('legend');
  const g = legend.getContext('2d');
  g.font = '11px system-ui, sans-serif';
  for (const label of JSON.parse(legend.dataset.labels || '[]'))
    if (16 + 4 + g.measureText(label).width > legend.width) problems.push(`the legend's label ${label} is cut`);
  const depth = document.getElementById('depth').getBoundingClientRect();
  if (Math.abs(legend.getBoundingClientRect().height - depth.height) > 2)
    problems.push(`the legend is ${Math.round(legend.getBoundingClientRect().height)} px tall beside a depth image of ${Math.round(depth.height)}`);
  for (const id of ['depth', 'amplitude', 'color']) {
    const c = document.getElementById(id);
    const panel = c.closest('.panel');
    if (panel.hidden || c.width <= 1) continue;
    const style = getComputedStyle(panel);
    let room = panel.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (id === 'depth') room -= legend.getBoundingClientRect().width + 8;
    const width = c.getBoundingClientRect().width;
    if (width < 0.9 * room) problems.push(`the ${id} image is ${Math.round(width)} px wide in ${Math.round(room)} px of card`);
  }
  return problems;
})()"""


# The cloud's registered colours against the simulator's scene (x right, y
# down, z forward, mm: a wall z = 2800 - 0.4 y, an orange sphere before it):
# sphere points (clearly before the wall, with all their neighbours on the
# sphere too) the colour sensor sees take orange; wall points it sees do not
# (no ring of the sphere's colour around its shadow).
CLOUD_COLOURS = """(() => {
  const p = viewer.cloudPoints, c = viewer.cloudPointColors;
  if (!p || !c || c.width !== p.width || c.height !== p.height) return null;
  const w = p.width, h = p.height, kind = new Int8Array(w * h); // 0 none, 1 wall, 2 sphere
  for (let i = 0; i < w * h; i++) {
    const y = p.data[3 * i + 1] * 1000, z = p.data[3 * i + 2] * 1000;
    if (!(z > 0)) continue;
    const wall = 2800 - 0.4 * y;
    kind[i] = z < wall - 150 ? 2 : Math.abs(z - wall) < 60 ? 1 : 0;
  }
  const orange = (i) => c.data[4 * i] > 1.4 * c.data[4 * i + 1] && c.data[4 * i] > c.data[4 * i + 2];
  const n = { sphere: 0, sphereOrange: 0, wall: 0, wallOrange: 0, step: p.parameter };
  for (let r = 1; r < h - 1; r++)
    for (let k = 1; k < w - 1; k++) {
      const i = r * w + k;
      if (c.data[4 * i + 3] !== 255 || !kind[i]) continue;
      if (kind[i] === 1) { n.wall++; if (orange(i)) n.wallOrange++; continue; }
      let inner = true;
      for (let dr = -1; dr <= 1; dr++) for (let dk = -1; dk <= 1; dk++) inner = inner && kind[i + dr * w + dk] === 2;
      if (inner) { n.sphere++; if (orange(i)) n.sphereOrange++; }
    }
  return n;
})()"""


def check_cloud_colours(browser):
    counts = wait_for("the cloud's registered colours", lambda: browser.eval(CLOUD_COLOURS), 10)
    print("cloud colours (live): " + json.dumps(counts), flush=True)
    if counts["sphere"] < 50:
        raise Failure(f"too few sphere points in the cloud to judge its colours: {counts}")
    if counts["sphereOrange"] < 0.99 * counts["sphere"]:
        raise Failure(f"sphere points without the sphere's colour: {counts}")
    if counts["wallOrange"] > 0.005 * counts["wall"]:
        raise Failure(f"wall points with the sphere's colour: {counts}")


def record_small_camera(program, path):
    """200 frames of a simulated 176x132 camera (distance and amplitude) into `path`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        data_port = probe.getsockname()[1]
    sim = subprocess.Popen([os.path.join(os.path.dirname(program), "velmarix-sim"), "--control-udp", "127.0.0.1:0",
                            "--data", f"127.0.0.1:{data_port}", "--size", "176x132", "--fps", "50"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        control = None
        for line in sim.stdout:
            words = line.split()
            if words and words[0] == "udp-control":
                control = words[1]
                break
        if not control:
            raise Failure("velmarix-sim did not start")
        subprocess.run([program, "record", path, "--control-udp", control, "--data", f"127.0.0.1:{data_port}",
                        "--frames", "200"], capture_output=True, timeout=120 * SCALE, check=True)
    finally:
        sim.kill()
        sim.wait()


def check_layout(browser, what, out):
    """The page at 1280, 1600 and 1920 px: nothing overflows, the images fill their cards."""
    for width in (1280, 1600, 1920):
        browser.call("Emulation.setDeviceMetricsOverride", width=width, height=1200, deviceScaleFactor=1, mobile=False)
        # Laid out again: two animation frames after the resize (a recording may
        # have played to its end, so no new frame is waited for).
        browser.eval("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))")
        problems = browser.eval(LAYOUT_PROBLEMS)
        browser.screenshot(os.path.join(out, f"{what}-{width}.png"))
        if problems:
            raise Failure(f"{what} at {width} px: " + "; ".join(problems))
    browser.call("Emulation.clearDeviceMetricsOverride")


def live_camera(browser, viewer, out, workdir):
    browser.open(viewer.url)
    wait_for("5 frames drawn", lambda: browser.eval("viewer.framesDrawn") >= 5, 30)
    check_layout(browser, "live", out)
    lit = browser.eval(LIT_SHARE)
    if lit < 0.5:
        raise Failure(f"the depth image is mostly blank ({lit:.0%} lit)")
    first = wait_for("the counters", lambda: browser.eval("viewer.stats"), 10)
    wait_for("the counters to advance", lambda: browser.eval("viewer.stats.frames") > first["frames"], 10)
    drawn = browser.eval("viewer.framesDrawn")
    wait_for("more frames drawn", lambda: browser.eval("viewer.framesDrawn") > drawn + 5, 10)

    # A setting changed on the page reaches the camera: its frames report it.
    browser.eval("document.getElementById('integration-time').value = 432;"
                 "document.getElementById('settings').requestSubmit(); true")
    wait_for("the camera's frames to carry integration time 432",
             lambda: browser.eval("viewer.lastHeader.integrationTime") == 432, 15)
    if browser.eval("viewer.settings.integrationTime") != 432:
        raise Failure("the settings read back from the camera do not show 432")

    # A click on the depth image shows that pixel's distance.
    browser.eval("(() => { const c = document.getElementById('depth'), r = c.getBoundingClientRect();"
                 "c.dispatchEvent(new MouseEvent('click', {clientX: r.left + r.width / 2, clientY: r.top + r.height / 2,"
                 "bubbles: true})); return true; })()")
    pixel = wait_for("the clicked pixel's distance", lambda: browser.eval("viewer.clickedPixel"), 5)
    if not pixel["millimeters"] > 0:
        raise Failure(f"the center pixel shows no distance: {pixel}")
    if "mm" not in browser.eval("document.getElementById('pixel').textContent"):
        raise Failure("the distance is not shown")

    # Color arrives as JPEG and is drawn.
    wait_for("the color image", lambda: browser.eval(
        "(() => { const c = document.getElementById('color'); const d = c.getContext('2d')"
        ".getImageData(0, 0, c.width, c.height).data; let lit = 0;"
        "for (let i = 0; i < d.length; i += 16) if (d[i] + d[i + 1] + d[i + 2] > 30) lit++; return lit > 100; })()"), 10)

    check_cloud_colours(browser)

    # Recording from the page: a new file in the record folder, finished on stop.
    browser.eval("document.getElementById('record').click(); true")
    recording = wait_for("the recording to start", lambda: browser.eval("viewer.recordingFile"), 10)
    at_start = browser.eval("viewer.stats.frames")
    wait_for("20 frames for the recording", lambda: browser.eval("viewer.stats.frames") >= at_start + 20, 30)
    measurement = {
        "page_fps": browser.eval("viewer.pageFps"),
        "page_latency_ms": browser.eval("viewer.pageLatencyMs"),
        "camera_fps": browser.eval("viewer.stats.fps"),
        "camera_latency_ms": browser.eval("viewer.stats.cameraLatencyMs"),
        "page_draw_ms": browser.eval("viewer.drawMs"),
        "server_to_page_ms": browser.eval("viewer.arrivalMs"),
    }
    browser.screenshot(os.path.join(out, "live.png"))
    if browser.eval("viewer.connects") != 1:
        raise Failure(f"the page's WebSocket dropped: {browser.eval('viewer.connects')} connections")
    browser.eval("document.getElementById('record').click(); true")
    wait_for("the recording to stop", lambda: browser.eval("viewer.recordingFile") is None, 10)
    path = os.path.join(workdir, recording)
    if not os.path.exists(path) or os.path.getsize(path) < 1000:
        raise Failure(f"the recording {path} was not written")
    print("measured (live): " + json.dumps(measurement), flush=True)
    return path


def recording(browser, viewer, out):
    browser.open(viewer.url)
    wait_for("frames of the recording", lambda: browser.eval("viewer.framesDrawn") >= 2, 20)
    hello = browser.eval("viewer.hello")
    if hello["source"] != "recording" or hello["total"] < 5:
        raise Failure(f"the page does not see a recording: {hello}")
    if browser.eval("document.getElementById('playback-panel').hidden"):
        raise Failure("the playback controls are hidden")
    total = int(hello["total"])
    # Pause, then seek with the seek bar; the frame shown is the one asked for.
    if browser.eval("viewer.playbackSpeed") != 0:
        browser.eval("document.getElementById('play').click(); true")
    wait_for("playback to pause", lambda: browser.eval("viewer.playbackSpeed") == 0, 10)
    target = total // 2
    browser.eval(f"(() => {{ const s = document.getElementById('seek'); s.value = {target};"
                 "s.dispatchEvent(new Event('change')); return true; })()")
    wait_for(f"frame {target} on the page", lambda: browser.eval("viewer.lastHeader.position") == target, 15)
    if browser.eval("document.getElementById('seek').max") != str(total - 1):
        raise Failure("the seek bar does not span the recording")
    browser.screenshot(os.path.join(out, "recording.png"))
    # A malformed seek from the page gets an error and the page stays connected.
    browser.eval(f"viewer.send({{cmd: 'seek', frame: {total + 5}}}); true")
    wait_for("the error for a seek past the end", lambda: browser.eval("viewer.errors.length") > 0, 10)
    if not browser.eval("viewer.connected"):
        raise Failure("the page lost its connection")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--setup", help="script that installs Chromium when it is missing")
    args = parser.parse_args()
    chromium = find_chromium(args.setup)
    if not chromium:
        print("SKIPPED: Chromium is not installed and could not be installed (scripts/setup-browser)")
        return SKIP
    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="viewer-page-test-")
    profile = tempfile.mkdtemp(prefix="viewer-chromium-")
    viewers = []
    browser = None
    try:
        try:
            browser = Browser(chromium, profile)
        except (Failure, OSError, StopIteration) as e:
            print(f"SKIPPED: Chromium does not start here: {e}")
            return SKIP
        live = Viewer(args.program, ["--sim", "--record-dir", workdir], workdir)
        viewers.append(live)
        path = live_camera(browser, live, args.out, workdir)
        live.stop()
        played = Viewer(args.program, [path], workdir)
        viewers.append(played)
        recording(browser, played, args.out)
        played.stop()
        # A recording of a small camera (176x132 depth, no color).
        small = os.path.join(workdir, "small.moxstream")
        record_small_camera(args.program, small)
        viewer = Viewer(args.program, [small], workdir)
        viewers.append(viewer)
        browser.open(viewer.url)
        wait_for("frames of the small recording", lambda: browser.eval("viewer.framesDrawn") >= 2, 20)
        check_layout(browser, "recording-176x132", args.out)
        viewer.stop()
        print("viewer page test: passed")
        return 0
    except Failure as e:
        print(f"FAILED: {e}")
        if browser:
            try:
                browser.screenshot(os.path.join(args.out, "failure.png"))
            except Exception:  # noqa: BLE001 - the failure above is what matters
                pass
        for v in viewers:
            print("viewer output:\n" + "".join(v.output))
        return 1
    finally:
        if browser:
            browser.close()
        for v in viewers:
            if v.process.poll() is None:
                v.process.kill()
        shutil.rmtree(workdir, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
