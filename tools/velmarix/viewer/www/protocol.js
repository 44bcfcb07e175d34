// Reads the viewer's binary frame messages (the layout is described in
// docs/velmarix-view.md and tools/velmarix/viewer/frame_message.h).

export const MAGIC = 0x46584d56; // "VMXF"
export const Kind = { Depth: 1, Amplitude: 2, ColorJpeg: 3, ColorRgb: 4, Points: 5, PointColors: 6 };

// Returns { header, channels: Map(kind -> channel) } or throws on a message
// that does not hold together.
export function parseFrame(buffer) {
  const view = new DataView(buffer);
  if (buffer.byteLength < 48 || view.getUint32(0, true) !== MAGIC) throw new Error('not a frame message');
  const headerBytes = view.getUint16(4, true);
  const count = view.getUint16(6, true);
  const header = {
    sequence: view.getUint32(8, true),
    frameCounter: view.getUint32(12, true),
    timeStamp: view.getUint32(16, true),
    position: view.getInt32(20, true),
    total: view.getInt32(24, true),
    integrationTime: view.getUint32(28, true),
    modulationFrequency: view.getUint32(32, true),
    frameMode: view.getUint32(36, true),
    receivedMs: view.getFloat64(40, true),
  };
  const channels = new Map();
  let at = headerBytes;
  for (let i = 0; i < count; i++) {
    if (at + 16 > buffer.byteLength) throw new Error('channel header past the end');
    const kind = view.getUint16(at, true);
    const width = view.getUint16(at + 4, true);
    const height = view.getUint16(at + 6, true);
    const length = view.getUint32(at + 8, true);
    const parameter = view.getUint32(at + 12, true);
    const start = at + 16;
    if (start + length > buffer.byteLength) throw new Error('channel data past the end');
    let data;
    if (kind === Kind.Depth || kind === Kind.Amplitude || kind === Kind.Points) {
      data = new Float32Array(buffer, start, length / 4);
    } else {
      data = new Uint8Array(buffer, start, length);
    }
    channels.set(kind, { kind, width, height, parameter, data });
    at = start + ((length + 3) & ~3);
  }
  return { header, channels };
}
