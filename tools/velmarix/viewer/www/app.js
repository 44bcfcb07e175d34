// The viewer page: one WebSocket to the server; frames come as binary
// messages, everything else as JSON text. Only the newest frame is drawn, once
// per animation frame. window.viewer holds the page's state for tests.
import { parseFrame, Kind } from './protocol.js';
import { colorizeDepth, drawLegend, grayImage, valueRange } from './colormap.js';
import { PointCloudView } from './cloud.js';
import { showPointColors } from './point_colors.js';

const $ = (id) => document.getElementById(id);

const state = {
  connected: false,
  connects: 0,           // WebSocket connections opened (more than one: the connection dropped)
  hello: null,
  settings: null,
  stats: null,
  recordingFile: null,
  errors: [],
  framesReceived: 0,
  framesDrawn: 0,
  pageFps: 0,
  pageLatencyMs: null,   // median over the last second: frame arrival at the server to drawn here
  drawMs: null,          // median over the last second: time the page spends drawing one frame
  arrivalMs: null,       // median over the last second: frame arrival at the server to arrival here
  latencies: [],
  arrivals: [],
  drawTimes: [],
  lastHeader: null,
  cloudPoints: null,      // the Points channel drawn last
  cloudPointColors: null, // and its PointColors channel (R, G, B, A; A 0: not seen by the colour sensor)
  depthRange: [0, 5000],
  playbackSpeed: 1,
  send: (command) => send(command),
};
window.viewer = state;

let socket = null;
let pending = null;     // newest frame not yet drawn
let current = null;     // the frame on screen (for clicks)
let drawScheduled = false;
let colorBusy = false;
const cloud = new PointCloudView($('cloud'));

function showMessage(text, isError) {
  $('message').textContent = text;
  $('message').style.color = isError ? '#f77' : '';
}

function send(command) {
  if (!socket || socket.readyState !== WebSocket.OPEN) { showMessage('not connected', true); return; }
  socket.send(JSON.stringify(command));
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    state.connected = true;
    state.connects++;
    $('connection').textContent = 'connected';
    $('connection').className = 'good';
  };
  socket.onclose = () => {
    state.connected = false;
    $('connection').textContent = 'offline (retrying)';
    $('connection').className = 'bad';
    setTimeout(connect, 1000);
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') { onText(event.data); return; }
    try {
      const frame = parseFrame(event.data);
      state.arrivals.push(Date.now() - frame.header.receivedMs);
      // The server sends the next frame only when the page has taken this one:
      // a frame replaced before it was drawn counts as taken.
      if (pending) send({ cmd: 'drawn' });
      pending = frame;
      state.framesReceived++;
    } catch (e) {
      send({ cmd: 'drawn' });
      showMessage(`bad frame message: ${e.message}`, true);
      return;
    }
    if (!drawScheduled) { drawScheduled = true; requestAnimationFrame(draw); }
  };
}

function onText(text) {
  let message;
  try { message = JSON.parse(text); } catch { return; }
  switch (message.type) {
    case 'hello':
      state.hello = message;
      $('source').textContent = message.description;
      $('camera-panel').hidden = message.source !== 'camera';
      $('playback-panel').hidden = message.source !== 'recording';
      if (message.total !== undefined) $('seek').max = Math.max(0, message.total - 1);
      setRecording(message.recording || null);
      break;
    case 'settings':
      state.settings = message;
      showSettings(message);
      break;
    case 'stats':
      state.stats = message;
      showStats(message);
      break;
    case 'recording':
      setRecording(message.file);
      if (message.finished) showMessage(`recording written: ${message.finished}`);
      break;
    case 'playback':
      showPlayback(message);
      break;
    case 'error':
      state.errors.push(message.message);
      showMessage(message.message, true);
      break;
  }
}

function showSettings(s) {
  if (document.activeElement?.form !== $('settings')) {
    $('frame-mode').value = String(s.frameMode ?? 0);
    if (s.integrationTime !== undefined) $('integration-time').value = s.integrationTime;
    if (s.frameRate !== undefined) $('frame-rate').value = s.frameRate;
    if (s.modulationFrequency !== undefined) $('modulation').value = (s.modulationFrequency / 1e6).toFixed(2);
  }
}

const fmt = (v, digits = 1) => (v === undefined || v === null ? '–' : Number(v).toFixed(digits));

function showStats(s) {
  $('s-fps').textContent = s.fps !== undefined ? `${fmt(s.fps)} /s` : '–';
  $('s-camera-latency').textContent = s.cameraLatencyMs !== undefined ? `${fmt(s.cameraLatencyMs)} ms` : '–';
  $('s-frames').textContent = `${s.frames} / ${s.sent}`;
  $('s-lost').textContent = s.lost;
  $('s-incomplete').textContent = `${s.incomplete} / ${s.undecodable}`;
  $('s-datagrams').textContent = `${s.badDatagrams} / ${s.lateDatagrams}`;
  $('s-replaced').textContent = s.replaced;
  if (s.position !== undefined) showPlayback(s);
  setRecording(s.recording || null);
}

function showPlayback(p) {
  const total = Math.max(0, p.total);
  $('seek').max = Math.max(0, total - 1);
  if (!seeking) $('seek').value = p.position;
  $('position').textContent = `${p.position} / ${total}`;
  state.playbackSpeed = p.speed;
  $('play').textContent = p.speed === 0 ? 'Play' : 'Pause';
}

function setRecording(file) {
  state.recordingFile = file;
  $('record').textContent = file ? 'Stop recording' : 'Start recording';
  $('record').classList.toggle('on', !!file);
  $('record-file').textContent = file ? `into ${file}` : '';
}

// Page frame rate and latency, over one-second windows.
let windowStart = performance.now(), windowFrames = 0;
function account(header) {
  const latency = Date.now() - header.receivedMs;
  state.latencies.push(latency);
  windowFrames++;
  const now = performance.now();
  if (now - windowStart >= 1000) {
    state.pageFps = (windowFrames * 1000) / (now - windowStart);
    const sorted = state.latencies.slice().sort((a, b) => a - b);
    state.pageLatencyMs = sorted[sorted.length >> 1];
    $('s-page-fps').textContent = `${fmt(state.pageFps)} /s`;
    $('s-page-latency').textContent = `${fmt(state.pageLatencyMs)} ms`;
    const draws = state.drawTimes.slice().sort((a, b) => a - b);
    state.drawMs = draws[draws.length >> 1];
    const arrivals = state.arrivals.slice().sort((a, b) => a - b);
    state.arrivalMs = arrivals[arrivals.length >> 1];
    state.arrivals = [];
    state.latencies = [];
    state.drawTimes = [];
    windowStart = now;
    windowFrames = 0;
  }
}

function drawImage(canvasId, channel, fill) {
  const canvas = $(canvasId);
  if (canvas.width !== channel.width || canvas.height !== channel.height) {
    canvas.width = channel.width;
    canvas.height = channel.height;
  }
  const g = canvas.getContext('2d');
  const image = g.createImageData(channel.width, channel.height);
  fill(image);
  g.putImageData(image, 0, 0);
}

function drawColor(channel) {
  const canvas = $('color');
  if (channel.kind === Kind.ColorRgb) {
    drawImage('color', channel, (image) => {
      const src = channel.data, out = image.data;
      for (let i = 0, n = channel.width * channel.height; i < n; i++) {
        out[4 * i] = src[3 * i]; out[4 * i + 1] = src[3 * i + 1]; out[4 * i + 2] = src[3 * i + 2]; out[4 * i + 3] = 255;
      }
    });
    cloud.setColor(canvas);
    return;
  }
  // JPEG as the camera sent it: the browser decodes it. One decode at a time;
  // a frame that comes meanwhile keeps the previous picture.
  if (colorBusy) return;
  colorBusy = true;
  createImageBitmap(new Blob([channel.data], { type: 'image/jpeg' }))
    .then((bitmap) => {
      if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
      }
      canvas.getContext('2d').drawImage(bitmap, 0, 0);
      cloud.setColor(bitmap);
      cloud.draw();
      bitmap.close();
    })
    .catch(() => {})
    .finally(() => { colorBusy = false; });
}

function draw() {
  drawScheduled = false;
  const frame = pending;
  pending = null;
  if (!frame) return;
  const started = performance.now();
  current = frame;
  const { header, channels } = frame;
  state.lastHeader = header;
  const depth = channels.get(Kind.Depth);
  if (depth) {
    if ($('auto-range').checked) {
      state.depthRange = valueRange(depth.data).map(Math.round);
      $('range-min').value = state.depthRange[0];
      $('range-max').value = state.depthRange[1];
    } else {
      state.depthRange = [Number($('range-min').value) || 0, Number($('range-max').value) || 1];
    }
    drawImage('depth', depth, (image) => colorizeDepth(depth.data, image, state.depthRange[0], state.depthRange[1]));
    drawLegend($('legend'), state.depthRange[0], state.depthRange[1], $('depth').getBoundingClientRect().height);
  }
  const amplitude = channels.get(Kind.Amplitude);
  if (amplitude) drawImage('amplitude', amplitude, (image) => grayImage(amplitude.data, image));
  const color = channels.get(Kind.ColorJpeg) || channels.get(Kind.ColorRgb);
  if (color) drawColor(color);
  else cloud.setColor(null);
  const points = channels.get(Kind.Points);
  // The cloud on screen, for tests: its points and their registered colours.
  state.cloudPoints = points || null;
  state.cloudPointColors = channels.get(Kind.PointColors) || null;
  if (points && depth && showPointColors(cloud, points, state.cloudPointColors)) {
    // Each point carries the colour the colour sensor sees at it.
  } else if (points && depth) {
    cloud.setPoints(points, depth.width, depth.height);
    // With a JPEG the decode in flight draws the cloud once its colors are there.
    if (!color || color.kind !== Kind.ColorJpeg) cloud.draw();
  }
  $('s-frame-settings').textContent =
    `${header.integrationTime} µs / ${(header.modulationFrequency / 1e6).toFixed(2)} MHz`;
  if (header.total >= 0) showPlayback({ position: header.position, total: header.total, speed: state.playbackSpeed });
  state.framesDrawn++;
  state.drawTimes.push(performance.now() - started);
  account(header);
  send({ cmd: 'drawn' });
}

// Clicking the depth image shows the distance of that pixel.
$('depth').addEventListener('click', (e) => {
  const depth = current?.channels.get(Kind.Depth);
  if (!depth) return;
  const rect = e.target.getBoundingClientRect();
  const x = Math.floor(((e.clientX - rect.left) / rect.width) * depth.width);
  const y = Math.floor(((e.clientY - rect.top) / rect.height) * depth.height);
  if (x < 0 || y < 0 || x >= depth.width || y >= depth.height) return;
  const v = depth.data[y * depth.width + x];
  state.clickedPixel = { x, y, millimeters: v };
  $('pixel').textContent = v > 0 ? `(${x}, ${y}): ${v.toFixed(0)} mm` : `(${x}, ${y}): no measurement`;
});

for (const id of ['range-min', 'range-max']) $(id).addEventListener('input', () => { $('auto-range').checked = false; });

$('settings').addEventListener('submit', (e) => {
  e.preventDefault();
  const s = state.settings || {};
  const wanted = [
    ['frameMode', Number($('frame-mode').value)],
    ['integrationTime', Number($('integration-time').value)],
    ['frameRate', Number($('frame-rate').value)],
    ['modulationFrequency', Math.round(Number($('modulation').value) * 1e6)],
  ];
  for (const [name, value] of wanted)
    if (Number.isFinite(value) && value !== s[name]) send({ cmd: 'set', name, value });
});

$('record').addEventListener('click', () => send({ cmd: 'record', on: !state.recordingFile }));

function playSpeed() {
  const speed = Number($('speed').value);
  return $('reverse').checked ? -speed : speed;
}
$('play').addEventListener('click', () => send({ cmd: 'play', speed: state.playbackSpeed === 0 ? playSpeed() : 0 }));
for (const id of ['speed', 'reverse'])
  $(id).addEventListener('change', () => { if (state.playbackSpeed !== 0) send({ cmd: 'play', speed: playSpeed() }); });
let seeking = false;
$('seek').addEventListener('input', () => { seeking = true; });
$('seek').addEventListener('change', () => {
  seeking = false;
  send({ cmd: 'seek', frame: Number($('seek').value) });
});

if (!cloud.available) $('cloud-panel').querySelector('.note').textContent = 'WebGL is not available in this browser';
connect();

// The legend follows the depth image's height when the window changes size,
// also while no frames arrive (a paused recording).
window.addEventListener('resize', () => {
  if (state.depthRange) {
    drawLegend($('legend'), state.depthRange[0], state.depthRange[1], $('depth').getBoundingClientRect().height);
  }
});
