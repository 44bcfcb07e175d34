"""Lens parameters and point clouds (X/Y/Z from distances), and PLY files."""
import ctypes
import struct

from . import _native
from ._errors import error_for
from ._frame import Channel, _FrameOwner

_LENS_FIELDS = ("xRes", "yRes", "fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2", "tag")


class Lens:
    """Intrinsic parameters of one sensor: resolution (width, height), focal
    lengths fx, fy and principal point cx, cy in pixels, distortion k1..k6,
    p1, p2."""

    def __init__(self, **values):
        for name in _LENS_FIELDS:
            setattr(self, name, values.get(name, 0))

    @classmethod
    def _from_raw(cls, raw):
        return cls(**{name: getattr(raw, name) for name in _LENS_FIELDS})

    def _to_raw(self):
        return _native.IntrinsicData(**{name: getattr(self, name) for name in _LENS_FIELDS})

    @property
    def resolution(self):
        """(width, height) of the image the lens parameters are for."""
        return (self.xRes, self.yRes)

    def __repr__(self):
        return "<Lens %dx%d fx %.2f fy %.2f cx %.2f cy %.2f k1 %.4f>" % (
            self.xRes, self.yRes, self.fx, self.fy, self.cx, self.cy, self.k1)


class Transform:
    """A rigid transform between two sensors: rotation (3 x 3, row by row) and
    translation (3)."""

    def __init__(self, rotation, translation):
        self.rotation = [list(rotation[0:3]), list(rotation[3:6]), list(rotation[6:9])]
        self.translation = list(translation)

    def __repr__(self):
        return "<Transform t=%s>" % (self.translation,)


class _ChannelOwner(_FrameOwner):
    """Owns one library channel (ORVfreeChannel when the last view goes)."""

    def __del__(self):
        if self.pointer:
            p = self.pointer
            self.pointer = None
            _native.lib.ORVfreeChannel(ctypes.byref(p))


def lens_parameters(camera):
    """([Lens or None] * 2, [Transform or None] * 2) from the camera's flash:
    set 0 and 1 (usually depth and color sensor) and the transforms."""
    sets = (_native.IntrinsicData * 2)()
    transforms = (_native.ExtrinsicData * 2)()
    n_sets, n_transforms = ctypes.c_uint32(2), ctypes.c_uint32(2)
    camera._call("ORVgetLensParameters", _native.lib.ORVgetLensParameters(
        camera._h(), sets, ctypes.byref(n_sets), transforms, ctypes.byref(n_transforms)))
    lenses = [Lens._from_raw(s) if s.fx else None for s in sets[:n_sets.value]]
    moves = [Transform(list(t.rotation), list(t.translation)) if any(t.rotation) else None
             for t in transforms[:n_transforms.value]]
    return lenses, moves


def distances_to_xyz(channel, lens):
    """(x, y, z) arrays (float32, the channel's shape and unit) from a distance
    Channel and the Lens of its sensor, computed by the library
    (ORVdistancesToXYZ). A pixel without return gives (0, 0, 0)."""
    raw = lens._to_raw() if isinstance(lens, Lens) else lens
    outs = [ctypes.POINTER(_native.Channel)() for _ in range(3)]
    status = _native.lib.ORVdistancesToXYZ(ctypes.byref(channel._raw), ctypes.byref(raw),
                                           *[ctypes.byref(o) for o in outs])
    if status < 0:
        raise error_for("ORVdistancesToXYZ", status)
    return tuple(Channel(_ChannelOwner(o), o.contents).array for o in outs)


def point_cloud(frame, lens=None, colors=False, source=None):
    """(x, y, z) of a frame: the camera's own X/Y/Z channels when it sent
    them, else computed from its distances with `lens` (a Lens, or the list
    from lens_parameters, of which the set of the distance image's size is
    taken; default: the lens parameters of `source`).
    colors=True: (x, y, z, rgb, seen), each point's colour as the colour
    sensor sees it, registered with the lens data of `source` (the Camera or
    open_recording the frame came from); seen is False where the colour
    sensor does not see the point (rgb 0 there)."""
    if lens is None and source is not None and frame.xyz is None:
        lens = source.lens_parameters()[0]
    if colors:
        if source is None:
            raise ValueError("point_cloud: colors=True needs source= (the Camera or recording of the frame)")
        from ._registration import colored_point_cloud
        return colored_point_cloud(frame, source, point_cloud(frame, lens))
    xyz = frame.xyz
    if xyz is not None:
        return xyz
    from ._errors import ChannelId
    ch = frame.channel(ChannelId.Distance)
    if ch is None:
        raise ValueError("point_cloud: the frame has neither X/Y/Z nor distances")
    if isinstance(lens, (list, tuple)):
        match = [s for s in lens if s is not None and s.resolution == (ch.width, ch.height)]
        if not match:
            raise ValueError("point_cloud: no lens parameters for %dx%d" % (ch.width, ch.height))
        lens = match[0]
    return distances_to_xyz(ch, lens)


def write_ply(path, x, y, z, colors=None, amplitude=None, ascii=False, seen=None):
    """Writes the points with z > 0 as a PLY file (binary little-endian, or
    text with ascii=True); colors, when given, is an RGB image (h, w, 3) of the
    same height and width (from point_cloud(frame, colors=True, ...); points
    not seen are written grey when seen is given), amplitude an optional
    (h, w) scalar. Returns the number of points written."""
    try:
        import numpy as np
    except ImportError:
        np = None
    if np is not None and (amplitude is not None or ascii or seen is not None):
        from ._registration import write_ply_points
        return write_ply_points(path, x, y, z, colors, amplitude, ascii, seen)
    if np is not None:
        xs, ys, zs = (np.asarray(a, dtype=np.float32).reshape(-1) for a in (x, y, z))
        keep = zs > 0
        pts = np.stack([xs[keep], ys[keep], zs[keep]], axis=-1)
        rgb = np.asarray(colors, dtype=np.uint8).reshape(-1, 3)[keep] if colors is not None else None
        count = len(pts)
        if rgb is not None:
            rec = np.zeros(count, dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                         ("r", "u1"), ("g", "u1"), ("b", "u1")])
            rec["x"], rec["y"], rec["z"] = pts[:, 0], pts[:, 1], pts[:, 2]
            rec["r"], rec["g"], rec["b"] = rgb[:, 0], rgb[:, 1], rgb[:, 2]
            body = rec.tobytes()
        else:
            body = pts.astype("<f4").tobytes()
    else:
        flat = [memoryview(a).cast("B").cast("f").tolist() if not isinstance(a, list) else a for a in (x, y, z)]
        cols = memoryview(colors).cast("B").tolist() if colors is not None else None
        parts, count = [], 0
        for i, (px, py, pz) in enumerate(zip(*flat)):
            if pz > 0:
                parts.append(struct.pack("<fff", px, py, pz))
                if cols is not None:
                    parts.append(bytes(cols[3 * i:3 * i + 3]))
                count += 1
        body = b"".join(parts)
    header = ["ply", "format binary_little_endian 1.0", "element vertex %d" % count,
              "property float x", "property float y", "property float z"]
    if colors is not None:
        header += ["property uchar red", "property uchar green", "property uchar blue"]
    header.append("end_header")
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode("ascii"))
        f.write(body)
    return count
