#!/usr/bin/env python3
"""Coloured point clouds checked by an independent reader: a recording of the
simulated camera (distances and a colour image) is exported by
`velmarix export` (binary and ASCII PLY) and by the Python binding
(point_cloud(frame, colors=True, ...) and write_ply), all from the recording
alone; Open3D reads the files and the point count, bounds and colours must
agree. Exit 77 (skipped) when Open3D or NumPy is missing."""
import argparse
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import open3d as o3d
except ImportError:
    print("Open3D (python3-open3d) or NumPy is not installed: skipped")
    sys.exit(77)


def read_ascii(path):
    with open(path) as f:
        lines = f.read().splitlines()
    end = lines.index("end_header")
    props = [l.split()[-1] for l in lines[:end] if l.startswith("property")]
    rows = np.array([[float(v) for v in l.split()] for l in lines[end + 1:] if l.strip()])
    return props, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--python-dir", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        rec = os.path.join(tmp, "sim.moxstream")
        subprocess.run([args.program, "record", rec, "--sim", "--frames", "3", "--frame-mode", "6"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        out = os.path.join(tmp, "f")
        r = subprocess.run([args.program, "export", "--recording", rec, "--out", out, "--ply"],
                           capture_output=True, text=True, timeout=120)
        r2 = subprocess.run([args.program, "export", "--recording", rec, "--out", out + "a", "--ply", "--ascii"],
                            capture_output=True, text=True, timeout=120)
        if r.returncode or r2.returncode:
            print(r.stdout, r.stderr, r2.stdout, r2.stderr)
            return 1
        pcd = o3d.io.read_point_cloud(out + ".ply")
        pts = np.asarray(pcd.points)
        cols = np.asarray(pcd.colors)
        props, rows = read_ascii(out + "a.ply")
        xyz = rows[:, 0:3]
        rgb = rows[:, 3:6]
        print(f"open3d: {len(pts)} points, colours {cols.shape}; ascii: {len(rows)} points, properties {props}")
        if len(pts) != len(rows) or len(pts) < 1000:
            failures.append("point counts differ")
        if not np.allclose(pts.min(0), xyz.min(0), atol=1e-2) or not np.allclose(pts.max(0), xyz.max(0), atol=1e-2):
            failures.append(f"bounds differ: {pts.min(0)} {pts.max(0)} vs {xyz.min(0)} {xyz.max(0)}")
        if cols.shape != (len(pts), 3) or np.abs(cols * 255 - rgb).max() > 0.51:
            failures.append("colours differ")
        # The sphere (orange) is among the colours, and not everything is grey.
        orange = (rgb[:, 0] > 1.4 * rgb[:, 1]) & (rgb[:, 0] > rgb[:, 2])
        if orange.sum() < 100:
            failures.append(f"only {orange.sum()} orange points")

        # The Python binding from the same recording, no camera attached.
        sys.path.insert(0, args.python_dir)
        os.environ["VELMARIX_LIBRARY"] = args.library
        import velmarix
        with velmarix.open_recording(rec) as play:
            play.set_param(velmarix.LibParam.StreamPos, 0)
            frame = play.get_frame(timeout=5.0)
            x, y, z, colors, seen = velmarix.point_cloud(frame, colors=True, source=play)
            amp = frame.amplitudes
            path = os.path.join(tmp, "py.ply")
            n = velmarix.write_ply(path, x, y, z, colors, amplitude=amp, seen=seen)
        py = o3d.io.read_point_cloud(path)
        print(f"python: {n} points written, open3d reads {len(py.points)}; seen {int(seen.sum())}")
        if n != len(py.points) or n != len(pts):
            failures.append("the binding's point count differs")
        if not np.allclose(np.asarray(py.points).min(0), pts.min(0), atol=1e-2):
            failures.append("the binding's bounds differ")
        if np.abs(np.asarray(py.colors) - cols).max() > 1e-6:
            failures.append("the binding's colours differ from the program's")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
