#!/usr/bin/env python3
"""Records a few frames into a moxstream file and plays the file back.

    record_play.py --control 192.168.0.10:10002 --data 192.168.0.2:10003 --file take.moxstream"""
import argparse
import sys

import velmarix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--control", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--frames", type=int, default=10)
    args = ap.parse_args()

    with velmarix.Camera(control_udp=args.control, data=args.data) as cam:
        cam.start_recording(args.file)
        cam.flush()  # count only frames that arrive while recording
        for _ in cam.frames(args.frames, timeout=2.0):
            pass
        cam.stop_recording()

    with velmarix.open_recording(args.file) as rec:
        info = rec.device_info()
        total = rec.total_frames
        print("%s: %d frames from camera 0x%04X serial %d" % (args.file, total, info.device_type, info.serial_number))
        rec.playback_speed = 4.0  # a recording opens paused
        played = 0
        try:
            for frame in rec.frames(total, timeout=1.0):
                played += 1
        except velmarix.VelmarixTimeout:
            pass
        rec.playback_speed = 0
        rec.flush()
        rec.seek(0)  # returns when the jump is done; the frame is queued
        first = rec.get_frame(timeout=2.0)
        print("played %d frames; first frame is %d" % (played, first.frame_counter))
    return 0 if played > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
