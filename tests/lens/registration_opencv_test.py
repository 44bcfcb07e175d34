#!/usr/bin/env python3
"""The colour pixel of each registered point against OpenCV's projectPoints
on the same parameters (rotation as a Rodrigues vector, distortion
coefficients in OpenCV's order k1, k2, p1, p2, k3). Exit 77 (skipped) when
OpenCV's Python module is missing."""
import argparse
import ctypes as C
import math
import sys

try:
    import cv2
    import numpy as np
except ImportError:
    print("OpenCV's Python module (python3-opencv) is not installed: skipped")
    sys.exit(77)


class Intrinsic(C.Structure):
    _fields_ = [("xRes", C.c_uint16), ("yRes", C.c_uint16)] + [
        (n, C.c_float) for n in ("fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2")
    ] + [("tag", C.c_uint16)]


class Extrinsic(C.Structure):
    _fields_ = [("rotation", C.c_float * 9), ("translation", C.c_float * 3)]


class Channel(C.Structure):
    _fields_ = [("id", C.c_int32), ("xRes", C.c_uint16), ("yRes", C.c_uint16), ("dataFormat", C.c_int32),
                ("unit", C.c_int32), ("integrationTime", C.c_uint32), ("modulationFrequency", C.c_uint32),
                ("data", C.c_void_p), ("dataLen", C.c_uint32), ("metadata", C.c_void_p), ("metadataLen", C.c_uint32)]


class Point(C.Structure):
    _fields_ = [("u", C.c_float), ("v", C.c_float), ("rgb", C.c_uint8 * 3), ("view", C.c_uint8)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--library", required=True)
    lib = C.CDLL(ap.parse_args().library)
    rng = np.random.default_rng(7)
    cases = [
        # (w, h, fx, fy, cx, cy, k1, k2, k3, p1, p2, rotation vector, translation mm)
        (640, 480, 525.0, 523.5, 319.2, 241.7, -0.28, 0.09, -0.012, 0.0011, -0.0008, (0.01, -0.02, 0.005), (-45, 3, 1.5)),
        (1280, 720, 910.0, 912.0, 641.0, 357.5, 0.11, -0.21, 0.08, -0.0004, 0.0006, (-0.03, 0.01, 0.02), (25, -12, 4)),
        (640, 480, 554.3, 554.3, 319.5, 239.5, 0, 0, 0, 0, 0, (0, 0, 0), (0, 0, 0)),
    ]
    worst = 0.0
    for w, h, fx, fy, cx, cy, k1, k2, k3, p1, p2, rvec, tvec in cases:
        lens = Intrinsic(xRes=w, yRes=h, fx=fx, fy=fy, cx=cx, cy=cy, k1=k1, k2=k2, k3=k3, p1=p1, p2=p2)
        R, _ = cv2.Rodrigues(np.array(rvec, dtype=np.float64))
        R32 = R.astype(np.float32)
        ext = Extrinsic((C.c_float * 9)(*R32.ravel()), (C.c_float * 3)(*tvec))
        reg = C.c_void_p()
        assert lib.ORVcreateRegistration(C.byref(lens), C.byref(ext), 2, C.byref(reg)) == 0
        # Points spread over the colour camera's view (and a little beyond),
        # carried back into the depth camera.
        n = 20000
        K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], dtype=np.float64)
        dist = np.array([k1, k2, p1, p2, k3], dtype=np.float64)
        norm = np.stack([rng.uniform(-0.6, 0.6, n) * w / fx, rng.uniform(-0.6, 0.6, n) * h / fy], axis=1)
        z = rng.uniform(300, 6000, n)
        pc = np.stack([norm[:, 0] * z, norm[:, 1] * z, z], axis=1)
        R64 = R32.astype(np.float64)
        pd = (pc - np.array(tvec, dtype=np.float64)) @ R64  # R^T (p - t), row vectors
        pd32 = pd.astype(np.float32)
        xyz = [np.ascontiguousarray(pd32[:, k]) for k in range(3)]
        chans = [Channel(id=0, xRes=n // 100, yRes=100, dataFormat=0x34, unit=3,
                         data=a.ctypes.data, dataLen=a.nbytes) for a in xyz]
        pts = (Point * n)()
        assert lib.ORVregisterPoints(reg, C.byref(chans[0]), C.byref(chans[1]), C.byref(chans[2]), None, pts, n) == 0
        ours = np.array([(p.u, p.v) for p in pts])
        views = np.array([p.view for p in pts])
        ref, _ = cv2.projectPoints(pd32.astype(np.float64), np.array(cv2.Rodrigues(R64)[0]),
                                   np.array(tvec, dtype=np.float64), K, dist)
        ref = ref.reshape(-1, 2)
        inside = (ref[:, 0] >= -0.5) & (ref[:, 0] < w - 0.5) & (ref[:, 1] >= -0.5) & (ref[:, 1] < h - 0.5)
        err = np.hypot(*(ours[inside] - ref[inside]).T)
        worst = max(worst, float(err.max()))
        print(f"{w}x{h} k1={k1}: {inside.sum()} points, error max {err.max():.5f} px, "
              f"mean {err.mean():.6f} px; seen {int((views == 0).sum())}")
        lib.ORVfreeRegistration(C.byref(reg))
        if err.max() > 0.05 or int((views[inside] != 0).sum()) > 0:
            print("FAIL: projection differs from OpenCV's or a point in the image is not seen")
            return 1
    print(f"worst error {worst:.5f} px")
    return 0


if __name__ == "__main__":
    sys.exit(main())
