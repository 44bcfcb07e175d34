"""Pictures of channels: PNG files without outside packages, and a depth
colouring. Works on NumPy arrays and on the memoryviews the binding gives
without NumPy."""
import struct
import zlib

try:
    import numpy as _np
except ImportError:
    _np = None


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, image):
    """Writes a (height, width) 8- or 16-bit gray image, or a (height, width, 3)
    8-bit RGB image, as PNG."""
    if _np is not None:
        a = _np.asarray(image)
        shape, kind = a.shape, a.dtype
        if a.ndim == 3 and shape[2] == 3 and kind == _np.uint8:
            color, depth, rows = 2, 8, [a[r].tobytes() for r in range(shape[0])]
        elif a.ndim == 2 and kind == _np.uint8:
            color, depth, rows = 0, 8, [a[r].tobytes() for r in range(shape[0])]
        elif a.ndim == 2 and kind in (_np.uint16, _np.dtype("<u2")):
            color, depth, rows = 0, 16, [a[r].astype(">u2").tobytes() for r in range(shape[0])]
        else:
            raise ValueError("write_png: need uint8 (h, w), uint16 (h, w) or uint8 (h, w, 3), got %s %s"
                             % (kind, shape))
    else:
        m = memoryview(image)
        shape = m.shape
        if m.format == "B" and len(shape) in (2, 3):
            color = 2 if len(shape) == 3 else 0
            depth = 8
            raw = m.tobytes()
            stride = len(raw) // shape[0]
            rows = [raw[r * stride:(r + 1) * stride] for r in range(shape[0])]
        elif m.format == "H" and len(shape) == 2:
            color, depth = 0, 16
            values = m.tolist()
            rows = [struct.pack(">%dH" % shape[1], *row) for row in values]
        else:
            raise ValueError("write_png: unsupported view format %r shape %s" % (m.format, shape))
    height, width = shape[0], shape[1]
    raw = b"".join(b"\0" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0))
    png += _chunk(b"IDAT", zlib.compress(raw, 6)) + _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def colorize(depth, near=None, far=None):
    """An RGB picture (uint8, (h, w, 3)) of a distance array: near is red, far
    blue, no return (0) black. Needs NumPy."""
    if _np is None:
        raise RuntimeError("colorize needs NumPy")
    d = _np.asarray(depth).astype(_np.float32)
    valid = d > 0
    if not valid.any():
        return _np.zeros(d.shape + (3,), _np.uint8)
    lo = float(d[valid].min()) if near is None else float(near)
    hi = float(d[valid].max()) if far is None else float(far)
    t = _np.clip((d - lo) / max(hi - lo, 1e-6), 0, 1)
    # A simple blue-green-red ramp.
    r = _np.clip(1.5 - _np.abs(4 * t - 0.5), 0, 1)
    g = _np.clip(1.5 - _np.abs(4 * t - 2.0), 0, 1)
    b = _np.clip(1.5 - _np.abs(4 * t - 3.5), 0, 1)
    rgb = (_np.stack([r, g, b], axis=-1) * 255).astype(_np.uint8)
    rgb[~valid] = 0
    return rgb
