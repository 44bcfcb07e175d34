#!/usr/bin/env python3
"""Takes frames from a camera's queue and writes a depth picture.

    depth_picture.py --control 192.168.0.10:10002 --data 192.168.0.2:10003 [--out depth.png]

Without NumPy the distance channel is a memoryview and the picture is the
16-bit gray image; with NumPy it is colorized (near red, far blue)."""
import argparse
import sys

import velmarix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--control", required=True, help="camera UDP control address a.b.c.d:port")
    ap.add_argument("--data", required=True, help="local address a.b.c.d:port the camera streams to")
    ap.add_argument("--frames", type=int, default=5)
    ap.add_argument("--out", default="depth.png")
    args = ap.parse_args()

    with velmarix.Camera(control_udp=args.control, data=args.data, queue_length=4) as cam:
        info = cam.device_info()
        print("camera 0x%04X serial %d, %.1f fps" % (info.device_type, info.serial_number, cam.frame_rate))
        for frame in cam.frames(args.frames, timeout=2.0):
            depth = frame.distances  # (height, width), the library's buffer: no copy
            if depth is None:
                print("frame %d has no distance channel" % frame.frame_counter)
                continue
            print("frame %d: %dx%d, centre %d mm" % (frame.frame_counter, depth.shape[1], depth.shape[0],
                                                     depth[depth.shape[0] // 2][depth.shape[1] // 2]))
        try:
            velmarix.write_png(args.out, velmarix.colorize(depth))
        except RuntimeError:  # no NumPy: the raw 16-bit distances
            velmarix.write_png(args.out, depth)
        print("wrote", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
