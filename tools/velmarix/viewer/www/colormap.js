// Colors for depth images: a perceptual rainbow from near (red) to far (blue),
// and the legend beside the image.

// Polynomial fit of the "turbo" color scale; t in [0, 1].
export function turbo(t) {
  t = Math.min(1, Math.max(0, t));
  const r = 0.13572138 + t * (4.6153926 + t * (-42.66032258 + t * (132.13108234 + t * (-152.94239396 + t * 59.28637943))));
  const g = 0.09140261 + t * (2.19418839 + t * (4.84296658 + t * (-14.18503333 + t * (4.27729857 + t * 2.82956604))));
  const b = 0.1066733 + t * (12.64194608 + t * (-60.58204836 + t * (110.36276771 + t * (-89.90310912 + t * 27.34824973))));
  return [255 * Math.min(1, Math.max(0, r)), 255 * Math.min(1, Math.max(0, g)), 255 * Math.min(1, Math.max(0, b))];
}

const table = Array.from({ length: 256 }, (_, i) => turbo(1 - i / 255)); // 0 = near = red

// The range of the valid (non-zero, finite) values: [min, max].
export function valueRange(values) {
  let min = Infinity, max = -Infinity;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (v > 0 && v < Infinity) { if (v < min) min = v; if (v > max) max = v; }
  }
  return min <= max ? [min, max] : [0, 1];
}

// Writes the depth image into `image` (ImageData of the same size); pixels
// without a measurement are black.
export function colorizeDepth(values, image, near, far) {
  const out = image.data;
  const scale = far > near ? 255 / (far - near) : 0;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    const o = 4 * i;
    if (!(v > 0) || v === Infinity) { out[o] = out[o + 1] = out[o + 2] = 0; out[o + 3] = 255; continue; }
    const c = table[Math.max(0, Math.min(255, Math.round((v - near) * scale)))];
    out[o] = c[0]; out[o + 1] = c[1]; out[o + 2] = c[2]; out[o + 3] = 255;
  }
}

// Gray image of amplitudes, scaled to the brightest pixel.
export function grayImage(values, image) {
  const out = image.data;
  const [, max] = valueRange(values);
  const scale = max > 0 ? 255 / max : 0;
  for (let i = 0; i < values.length; i++) {
    const g = Math.min(255, Math.max(0, values[i] * scale));
    const o = 4 * i;
    out[o] = out[o + 1] = out[o + 2] = g; out[o + 3] = 255;
  }
}

// The legend: the color bar with the near and far ends and the middle labeled (mm).
export function drawLegend(canvas, near, far, height) {
  // As tall as the depth image beside it, and as wide as its longest label.
  const g = canvas.getContext('2d');
  const font = '11px system-ui, sans-serif';
  const label = (v) => (v >= 10000 ? (v / 1000).toFixed(1) + ' m' : Math.round(v) + ' mm');
  const labels = [label(near), label((near + far) / 2), label(far)];
  g.font = font;
  const bar = 16;
  const width = Math.ceil(bar + 4 + Math.max(...labels.map((t) => g.measureText(t).width)) + 2);
  const tall = Math.max(60, Math.round(height || canvas.height));
  if (canvas.width !== width || canvas.height !== tall) {
    canvas.width = width;
    canvas.height = tall;
    canvas.style.width = `${width}px`;
    canvas.style.height = `${tall}px`;
  }
  canvas.dataset.labels = JSON.stringify(labels);
  const top = 8, span = canvas.height - 16;
  g.clearRect(0, 0, canvas.width, canvas.height);
  for (let y = 0; y < span; y++) {
    const c = table[Math.round((y / (span - 1)) * 255)];
    g.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    g.fillRect(0, top + y, bar, 1);
  }
  g.fillStyle = '#ddd';
  g.font = font;
  g.textBaseline = 'middle';
  g.fillText(labels[0], bar + 4, top);
  g.fillText(labels[1], bar + 4, top + span / 2);
  g.fillText(labels[2], bar + 4, top + span - 1);
}
