#!/usr/bin/env python3
"""Receives frames through a callback on the library's thread.

    callback_frames.py --control 192.168.0.10:10002 --data 192.168.0.2:10003

The callback gets a copy of each frame (the library reuses its own after the
call), so it may keep it. Exceptions raised inside the callback cannot reach
the library; they are collected in camera.callback_errors."""
import argparse
import sys
import threading

import velmarix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--control", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--frames", type=int, default=10)
    args = ap.parse_args()

    kept = []
    enough = threading.Event()

    def on_frame(frame):
        kept.append(frame)
        if len(kept) >= args.frames:
            enough.set()

    def on_event(status, text):
        if status < 0:
            print("event:", text, file=sys.stderr)

    with velmarix.Camera(control_udp=args.control, data=args.data, on_frame=on_frame, on_event=on_event) as cam:
        arrived = enough.wait(10)
        errors = cam.callback_errors
    if errors:
        print("callback raised:", errors[0], file=sys.stderr)
        return 1
    for f in kept[:3]:
        print(f)
    print("%d frames, counters %d..%d" % (len(kept), kept[0].frame_counter, kept[-1].frame_counter) if kept else
          "no frames")
    return 0 if arrived else 1


if __name__ == "__main__":
    sys.exit(main())
