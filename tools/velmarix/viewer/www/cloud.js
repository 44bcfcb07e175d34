// The point cloud in WebGL: points in the camera's axes (x right, y down, z
// away from the camera), seen by an orbiting eye. Colored from the color image
// when the frame has one, otherwise by distance.

const vertexSource = `
attribute vec3 position;
attribute vec2 uv;
uniform mat4 transform;
uniform float pointSize;
varying vec2 vUv;
varying float vDepth;
void main() {
  vUv = uv;
  vDepth = position.z;
  if (position.z <= 0.0) { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); gl_PointSize = 0.0; return; }
  gl_Position = transform * vec4(position.x, -position.y, -position.z, 1.0);
  gl_PointSize = pointSize;
}`;

const fragmentSource = `
precision mediump float;
uniform sampler2D colorImage;
uniform bool haveColor;
uniform vec2 depthRange;
varying vec2 vUv;
varying float vDepth;
void main() {
  if (haveColor) {
    gl_FragColor = vec4(texture2D(colorImage, vUv).rgb, 1.0);
  } else {
    float t = 1.0 - clamp((vDepth - depthRange.x) / max(depthRange.y - depthRange.x, 0.001), 0.0, 1.0);
    gl_FragColor = vec4(clamp(vec3(1.5 - abs(4.0 * t - 3.0), 1.5 - abs(4.0 * t - 2.0), 1.5 - abs(4.0 * t - 1.0)), 0.0, 1.0), 1.0);
  }
}`;

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader));
  return shader;
}

function multiply(a, b) { // column-major 4x4
  const out = new Float32Array(16);
  for (let c = 0; c < 4; c++)
    for (let r = 0; r < 4; r++)
      out[c * 4 + r] = a[r] * b[c * 4] + a[4 + r] * b[c * 4 + 1] + a[8 + r] * b[c * 4 + 2] + a[12 + r] * b[c * 4 + 3];
  return out;
}
function perspective(fovy, aspect, near, far) {
  const f = 1 / Math.tan(fovy / 2), n = 1 / (near - far);
  return new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) * n, -1, 0, 0, 2 * far * near * n, 0]);
}
function translation(x, y, z) { return new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]); }
function rotationX(a) { const c = Math.cos(a), s = Math.sin(a); return new Float32Array([1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1]); }
function rotationY(a) { const c = Math.cos(a), s = Math.sin(a); return new Float32Array([c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1]); }

export class PointCloudView {
  constructor(canvas) {
    this.canvas = canvas;
    const gl = canvas.getContext('webgl', { antialias: false, preserveDrawingBuffer: true });
    this.gl = gl;
    if (!gl) return;
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, vertexSource));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, fragmentSource));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program));
    this.program = program;
    this.positionBuffer = gl.createBuffer();
    this.uvBuffer = gl.createBuffer();
    this.texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    this.haveColor = false;
    this.count = 0;
    this.gridKey = '';
    this.depthRange = [0.2, 5];
    this.center = 2;
    this.reset();
    this.attachControls();
  }

  get available() { return !!this.gl; }

  reset() { this.yaw = 0; this.pitch = 0; this.distance = 0; }

  attachControls() {
    const c = this.canvas;
    let drag = null;
    c.addEventListener('pointerdown', (e) => { drag = { x: e.clientX, y: e.clientY }; c.setPointerCapture(e.pointerId); });
    c.addEventListener('pointerup', () => { drag = null; });
    c.addEventListener('pointermove', (e) => {
      if (!drag) return;
      this.yaw += (e.clientX - drag.x) * 0.01;
      this.pitch = Math.max(-1.5, Math.min(1.5, this.pitch + (e.clientY - drag.y) * 0.01));
      drag = { x: e.clientX, y: e.clientY };
      this.draw();
    });
    c.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.distance = Math.max(-this.center + 0.05, this.distance + Math.sign(e.deltaY) * 0.1 * (this.center + this.distance));
      this.draw();
    }, { passive: false });
    c.addEventListener('dblclick', () => { this.reset(); this.draw(); });
  }

  // points: the Points channel (grid width x height, every `parameter`-th
  // pixel of a depthWidth x depthHeight image). ownTexels: the colour image
  // holds one texel per point (point_colors.js).
  setPoints(points, depthWidth, depthHeight, ownTexels = false) {
    const gl = this.gl;
    if (!gl) return;
    const key = `${points.width}x${points.height}/${points.parameter}/${depthWidth}x${depthHeight}/${ownTexels}`;
    if (key !== this.gridKey) {
      // Where each point finds its color in the color image.
      const uv = new Float32Array(points.width * points.height * 2);
      const step = points.parameter || 1;
      for (let j = 0, n = 0; j < points.height; j++)
        for (let i = 0; i < points.width; i++, n++) {
          uv[2 * n] = ownTexels ? (i + 0.5) / points.width : (i * step + 0.5) / depthWidth;
          uv[2 * n + 1] = ownTexels ? (j + 0.5) / points.height : (j * step + 0.5) / depthHeight;
        }
      gl.bindBuffer(gl.ARRAY_BUFFER, this.uvBuffer);
      gl.bufferData(gl.ARRAY_BUFFER, uv, gl.STATIC_DRAW);
      this.gridKey = key;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, this.positionBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, points.data, gl.STREAM_DRAW);
    this.count = points.width * points.height;
    // Median distance of the valid points: the eye orbits around it.
    const z = [];
    for (let i = 2; i < points.data.length; i += 3 * 97) if (points.data[i] > 0) z.push(points.data[i]);
    if (z.length) {
      z.sort((a, b) => a - b);
      this.center = z[z.length >> 1];
      this.depthRange = [z[0], z[z.length - 1]];
    }
  }

  // image: an ImageBitmap, canvas or ImageData of the color image; null: color by distance.
  // pointTexels: image is the per-point colour image; other images are
  // ignored while the cloud has per-point colours.
  setColor(image, pointTexels = false) {
    const gl = this.gl;
    if (!gl) return;
    if (this.pointColors && !pointTexels && image) return;
    this.haveColor = !!image;
    if (!image) return;
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
  }

  draw() {
    const gl = this.gl;
    if (!gl) return;
    const w = this.canvas.width, h = this.canvas.height;
    gl.viewport(0, 0, w, h);
    gl.clearColor(0.05, 0.05, 0.06, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    if (!this.count) return;
    gl.enable(gl.DEPTH_TEST);
    gl.useProgram(this.program);
    const eye = this.center + this.distance;
    let m = translation(0, 0, this.center); // the orbit's center to the origin
    m = multiply(rotationY(this.yaw), m);
    m = multiply(rotationX(this.pitch), m);
    m = multiply(translation(0, 0, -eye), m);
    m = multiply(perspective(Math.PI / 3, w / h, 0.01, 100), m);
    const p = this.program;
    gl.uniformMatrix4fv(gl.getUniformLocation(p, 'transform'), false, m);
    gl.uniform1f(gl.getUniformLocation(p, 'pointSize'), 2.0);
    gl.uniform1i(gl.getUniformLocation(p, 'haveColor'), this.haveColor ? 1 : 0);
    gl.uniform2f(gl.getUniformLocation(p, 'depthRange'), this.depthRange[0], this.depthRange[1]);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.uniform1i(gl.getUniformLocation(p, 'colorImage'), 0);
    const position = gl.getAttribLocation(p, 'position');
    gl.bindBuffer(gl.ARRAY_BUFFER, this.positionBuffer);
    gl.enableVertexAttribArray(position);
    gl.vertexAttribPointer(position, 3, gl.FLOAT, false, 0, 0);
    const uv = gl.getAttribLocation(p, 'uv');
    gl.bindBuffer(gl.ARRAY_BUFFER, this.uvBuffer);
    gl.enableVertexAttribArray(uv);
    gl.vertexAttribPointer(uv, 2, gl.FLOAT, false, 0, 0);
    gl.drawArrays(gl.POINTS, 0, this.count);
  }
}
