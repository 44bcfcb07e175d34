#!/usr/bin/env python3
"""Lists the cameras that answer a broadcast search.

    discover.py [--broadcast 255.255.255.255] [--port 11003] [--seconds 1]"""
import argparse
import sys

import velmarix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--broadcast", default=None, help="e.g. 127.255.255.255 for simulated cameras")
    ap.add_argument("--port", type=int, default=11003)
    ap.add_argument("--seconds", type=float, default=1.0)
    args = ap.parse_args()
    devices = velmarix.discover(timeout=args.seconds, broadcast=args.broadcast, port=args.port)
    for d in devices:
        print("0x%04X serial %d %s at %s, TCP control %d, streams to %s:%d" % (
            d.device_type, d.serial_number, d.product_order_number, d.ip_address, d.tcp_control_port,
            d.udp_data_address, d.udp_data_port))
    print("%d answer(s)" % len(devices))
    return 0 if devices else 1


if __name__ == "__main__":
    sys.exit(main())
