#!/usr/bin/env python3
"""Replays a TIC capture through a pseudo-terminal at the meter's pace.

Prints the path of the terminal's slave side on the first line of standard
output, then writes the capture to the master side one frame (up to and
including ETX) at a time, waiting PERIOD seconds between frames, looping over
the capture until killed.
"""
import os
import sys
import time
import tty


def main() -> int:
    capture_path = sys.argv[1]
    period = float(sys.argv[2]) if len(sys.argv) > 2 else 1.3
    with open(capture_path, "rb") as capture:
        data = capture.read()
    frames = [chunk + b"\x03" for chunk in data.split(b"\x03")[:-1]]
    if not frames:
        print(f"{capture_path}: no frame", file=sys.stderr)
        return 1
    master, slave = os.openpty()
    tty.setraw(slave)  # bytes written before the reader sets the line up stay unchanged
    print(os.ttyname(slave), flush=True)
    while True:
        for frame in frames:
            os.write(master, frame)
            time.sleep(period)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
