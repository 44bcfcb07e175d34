#!/usr/bin/env python3
"""Settings, registers and a flash transfer with progress.

    flash_and_settings.py --control-tcp 192.168.0.10:10001 [--write-area11 FILE]

Reads the device's settings and a register, reads the geometric lens model
from flash with a progress display and, only when asked, writes a file to
flash area 11 and reads it back. Try writes on the simulator first."""
import argparse
import sys

import velmarix


def progress(status, percent):
    print("  %3d %%%s" % (percent, "" if status >= 0 else "  (%s)" % velmarix.status_name(status)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--control-tcp", required=True)
    ap.add_argument("--write-area11", metavar="FILE")
    args = ap.parse_args()

    with velmarix.Camera(control_tcp=args.control_tcp) as cam:
        print("integration time %d us, modulation %d Hz, frame rate %.1f fps, offset %.1f" % (
            cam.integration_time, cam.modulation_frequency, cam.frame_rate, cam.global_offset))
        print("device type register: 0x%04X" % cam.read_register(6))
        try:
            cam.write_register(6, 0)
        except velmarix.VelmarixError as e:  # read-only: the device refuses
            print("writing register 6 refused: %s / %s" % (e.status_name, e.event_text))
        print("lens model:")
        model = cam.flash_read(velmarix.FlashTarget.GeomModel, max_size=1024, progress=progress)
        print("  %d bytes" % len(model))
        if args.write_area11:
            data = open(args.write_area11, "rb").read()
            print("writing %d bytes:" % len(data))
            cam.flash_write(velmarix.FlashTarget.Area11, data, progress=progress)
            back = cam.flash_read(velmarix.FlashTarget.Area11, max_size=len(data) + 1024)
            print("read back %s" % ("equal" if back == data else "DIFFERENT"))
            if back != data:
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
