#!/usr/bin/env python3
"""A depth picture and a PLY point cloud from a camera (or a recording).

    point_cloud.py --control 192.168.0.10:10002 --data 192.168.0.2:10003 [--out cloud]
    point_cloud.py --recording take.moxstream --control 192.168.0.10:10002 [--out cloud]

Cameras that send X/Y/Z give their own coordinates; for the others the points
are computed from the distances with the lens parameters read from the
camera's flash (a recording holds no lens parameters, hence --control there).
Writes cloud.png (colorized depth, needs NumPy) and cloud.ply."""
import argparse
import sys

import velmarix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--control", required=True, help="camera UDP control address a.b.c.d:port")
    ap.add_argument("--data", help="local address a.b.c.d:port the camera streams to")
    ap.add_argument("--recording", help="take the frame from this moxstream file")
    ap.add_argument("--out", default="cloud")
    args = ap.parse_args()
    if not args.data and not args.recording:
        ap.error("give --data or --recording")

    with velmarix.Camera(control_udp=args.control, data=args.data) as cam:
        lenses, _ = cam.lens_parameters()
        frame = None if args.recording else cam.get_frame(timeout=2.0)
    if args.recording:
        with velmarix.open_recording(args.recording) as rec:
            rec.seek(0)
            frame = rec.get_frame(timeout=2.0)

    depth = frame.distances
    if depth is not None:
        velmarix.write_png(args.out + ".png", velmarix.colorize(depth))
        print("wrote %s.png (%dx%d)" % (args.out, depth.shape[1], depth.shape[0]))
    x, y, z = velmarix.point_cloud(frame, lenses)
    n = velmarix.write_ply(args.out + ".ply", x, y, z)
    print("wrote %s.ply: %d points" % (args.out, n))
    return 0 if n > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
