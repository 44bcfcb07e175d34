"""Colour for 3D points: the library's registration (ORVregisterPoints) with
the colour sensor's lens and its place beside the depth sensor, and PLY files
with colour and amplitude."""
import ctypes

from . import _native
from ._errors import ChannelId, DataFormat, error_for

POINT_SEEN, POINT_NONE, POINT_OUTSIDE, POINT_HIDDEN = 0, 1, 2, 3
FLAG_COLOR_UNDISTORTED, FLAG_NO_OCCLUSION = 1, 2


class _RegisteredPoint(ctypes.Structure):
    _fields_ = [("u", ctypes.c_float), ("v", ctypes.c_float), ("rgb", ctypes.c_uint8 * 3), ("view", ctypes.c_uint8)]


assert ctypes.sizeof(_RegisteredPoint) == 12

_lib = _native.lib
_P = ctypes.POINTER
_lib.ORVcreateRegistration.restype = _native.Status
_lib.ORVcreateRegistration.argtypes = [_P(_native.IntrinsicData), _P(_native.ExtrinsicData), ctypes.c_uint32,
                                       _P(ctypes.c_void_p)]
_lib.ORVfreeRegistration.restype = _native.Status
_lib.ORVfreeRegistration.argtypes = [_P(ctypes.c_void_p)]
_lib.ORVregisterPoints.restype = _native.Status
_lib.ORVregisterPoints.argtypes = [ctypes.c_void_p, _P(_native.Channel), _P(_native.Channel), _P(_native.Channel),
                                   _P(_native.Channel), _P(_RegisteredPoint), ctypes.c_uint32]


def _float_channel(array, channel_id):
    """An ORV_Channel over a float32 NumPy array (kept alive by the caller)."""
    import numpy as np
    a = np.ascontiguousarray(array, dtype=np.float32)
    raw = _native.Channel()
    raw.id = int(channel_id)
    raw.yRes, raw.xRes = a.shape
    raw.dataFormat = int(DataFormat.Float32)
    raw.unit = 3  # millimetres
    raw.data = ctypes.c_void_p(a.ctypes.data)
    raw.dataLen = a.nbytes
    return a, raw


def color_camera(source):
    """(colour Lens, depth-to-colour Transform, undistorted) of a Camera (its
    flash) or of a recording opened with open_recording (the lens data the
    file carries). Raises VelmarixError when there is none."""
    from ._errors import LibParam
    lenses, transforms = source.lens_parameters()
    if len(lenses) < 2 or lenses[1] is None:
        raise ValueError("the lens data has no colour sensor")
    undistorted = False
    recording = getattr(source, "_recording", None)
    if recording:
        from ._native import lib
        lens = (ctypes.c_uint8 * 272)()
        name = recording if isinstance(recording, bytes) else str(recording).encode()
        if hasattr(lib, "ORVreadMoxstreamLens") and lib.ORVreadMoxstreamLens(name, lens) == 0:
            undistorted = lens[6] == 1  # colorUndistorted
    else:
        try:
            undistorted = bool(source.get_param(LibParam.UndistortEnabled))
        except Exception:  # noqa: BLE001 - interfaces without undistortion
            undistorted = False
    return lenses[1], (transforms[0] if transforms else None), undistorted


def register_colors(x, y, z, color_channel, lens, transform=None, undistorted=False, occlusion=True):
    """Per point (arrays shaped like x): rgb (h, w, 3) uint8, view (h, w) uint8
    (0 seen, 1 no point, 2 outside the colour image, 3 hidden), uv (h, w, 2)
    float32 colour pixel. color_channel: the frame's colour Channel (Rgb24 or
    Rgb565)."""
    import numpy as np
    keep = [_float_channel(a, cid) for a, cid in ((x, ChannelId.X), (y, ChannelId.Y), (z, ChannelId.Z))]
    h, w = keep[2][0].shape
    raw_lens = lens._to_raw()
    raw_t = None
    if transform is not None:
        raw_t = _native.ExtrinsicData()
        flat = [v for row in transform.rotation for v in row]
        for i in range(9):
            raw_t.rotation[i] = flat[i]
        for i in range(3):
            raw_t.translation[i] = transform.translation[i]
    flags = (FLAG_COLOR_UNDISTORTED if undistorted else 0) | (0 if occlusion else FLAG_NO_OCCLUSION)
    reg = ctypes.c_void_p()
    status = _lib.ORVcreateRegistration(ctypes.byref(raw_lens), ctypes.byref(raw_t) if raw_t else None, flags,
                                        ctypes.byref(reg))
    if status < 0:
        raise error_for("ORVcreateRegistration", status)
    try:
        points = np.zeros(h * w, dtype=[("u", "<f4"), ("v", "<f4"), ("rgb", "u1", 3), ("view", "u1")])
        color_raw = ctypes.byref(color_channel._raw) if color_channel is not None else None
        status = _lib.ORVregisterPoints(reg, ctypes.byref(keep[0][1]), ctypes.byref(keep[1][1]),
                                        ctypes.byref(keep[2][1]), color_raw,
                                        points.ctypes.data_as(_P(_RegisteredPoint)), h * w)
        if status < 0:
            raise error_for("ORVregisterPoints", status)
    finally:
        _lib.ORVfreeRegistration(ctypes.byref(reg))
    rgb = points["rgb"].reshape(h, w, 3).copy()
    view = points["view"].reshape(h, w).copy()
    uv = np.stack([points["u"], points["v"]], axis=-1).reshape(h, w, 2)
    return rgb, view, uv


def colored_point_cloud(frame, source, xyz=None):
    """(x, y, z, rgb, seen): the frame's points (xyz, or the frame's own X/Y/Z)
    with the colour the colour sensor sees at each (seen False: outside its
    image, hidden behind a nearer surface, or no point; rgb 0 there)."""
    import numpy as np
    if xyz is None:
        xyz = frame.xyz
    if xyz is None:
        raise ValueError("point_cloud: the frame has no points")
    color = frame.channel(ChannelId.Color)
    if color is None:
        raise ValueError("point_cloud: the frame has no colour image")
    lens, transform, undistorted = color_camera(source)
    rgb, view, _ = register_colors(*xyz, color, lens, transform, undistorted)
    seen = view == POINT_SEEN
    rgb[~seen] = 0
    x, y, z = (np.asarray(a, dtype=np.float32) for a in xyz)
    return x, y, z, rgb, seen


def write_ply_points(path, x, y, z, colors=None, amplitude=None, ascii=False, seen=None):
    """Writes the points that have a measurement (not (0, 0, 0), finite) as
    PLY, binary little-endian unless ascii; colors (h, w, 3) uint8 and
    amplitude (h, w) optional, seen (h, w) bool marks colours that are valid
    (the others are written grey). Returns the number of points."""
    import numpy as np
    xs, ys, zs = (np.asarray(a, dtype=np.float32).reshape(-1) for a in (x, y, z))
    keep = np.isfinite(xs) & np.isfinite(ys) & np.isfinite(zs) & ~((xs == 0) & (ys == 0) & (zs == 0))
    fields = [("x", "<f4"), ("y", "<f4"), ("z", "<f4")]
    header = ["ply", "format %s 1.0" % ("ascii" if ascii else "binary_little_endian"),
              "comment written by velmarix; coordinates in millimetres", None,
              "property float x", "property float y", "property float z"]
    if colors is not None:
        fields += [("red", "u1"), ("green", "u1"), ("blue", "u1")]
        header += ["property uchar red", "property uchar green", "property uchar blue"]
    if amplitude is not None:
        fields += [("amplitude", "<f4")]
        header.append("property float amplitude")
    header.append("end_header")
    count = int(keep.sum())
    header[3] = "element vertex %d" % count
    rec = np.zeros(count, dtype=fields)
    rec["x"], rec["y"], rec["z"] = xs[keep], ys[keep], zs[keep]
    if colors is not None:
        rgb = np.asarray(colors, dtype=np.uint8).reshape(-1, 3).copy()
        if seen is not None:
            rgb[~np.asarray(seen, dtype=bool).reshape(-1)] = 128
        rgb = rgb[keep]
        rec["red"], rec["green"], rec["blue"] = rgb[:, 0], rgb[:, 1], rgb[:, 2]
    if amplitude is not None:
        rec["amplitude"] = np.asarray(amplitude, dtype=np.float32).reshape(-1)[keep]
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode("ascii"))
        if ascii:
            for row in rec.tolist():
                f.write((" ".join("%.9g" % v if isinstance(v, float) else str(v) for v in row) + "\n").encode())
        else:
            f.write(rec.tobytes())
    return count
