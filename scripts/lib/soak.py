#!/usr/bin/env python3
"""A day of meter output through wattlark into a real mosquitto: no leak, no memory
error, flat memory, and the right values retained at the end.

Usage: soak.py BUILD_DIR [--frames N]
Called by ./scripts/soak. Prints one line per check and a verdict; exits 1 when a
check fails.
"""

import argparse
import pathlib
import re
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness  # noqa: E402

LEAK_EXIT = 97
LABEL_TOPICS = {"BASE": "base", "IINST": "intensity", "PAPP": "ap"}


class Checks:
    def __init__(self):
        self.failed = 0

    def check(self, ok: bool, what: str, detail: str = ""):
        print(f"  {'PASS' if ok else 'FAIL'}  {what}" + (f": {detail}" if detail else ""),
              flush=True)
        self.failed += 0 if ok else 1


def retained_state(port: int, device: str) -> dict:
    return harness.retained_values(port, [f"tavrin/wattlark/{device}/#",
                                          f"homeassistant/device/{device}/config"])


def check_retained(checks: Checks, port: int, device: str, expected: dict, run: str):
    state = retained_state(port, device)
    for label, value in expected.items():
        topic = f"tavrin/wattlark/{device}/{LABEL_TOPICS[label]}"
        got = state.get(topic, b"").decode(errors="replace")
        checks.check(got == value, f"{run}: retained {label} is the capture's last",
                     f"{got!r} (expected {value!r})")
    available = state.get(f"tavrin/wattlark/{device}/available")
    checks.check(available == b"offline", f"{run}: availability is offline", repr(available))
    discovery = state.get(f"homeassistant/device/{device}/config", b"")
    checks.check(discovery.startswith(b"{") and device.encode() in discovery,
                 f"{run}: discovery document retained", f"{len(discovery)} bytes")


def memcheck_run(checks: Checks, binary, capture, expected):
    print("== under valgrind memcheck, from the capture file", flush=True)
    with harness.WorkDir() as work:
        port = harness.start_broker(work)
        log = work.path / "memcheck.log"
        started = time.monotonic()
        process = work.spawn(
            ["valgrind", "--tool=memcheck", "--leak-check=full",
             "--errors-for-leak-kinds=definite,indirect", f"--error-exitcode={LEAK_EXIT}",
             f"--log-file={log}",
             *harness.wattlark_args(binary, capture, f"mqtt://127.0.0.1:{port}", "soak-memcheck")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        status, _ = harness.wait_rusage(process, 4 * 3600)
        took = time.monotonic() - started
        text = log.read_text(errors="replace")
        summary = re.search(r"ERROR SUMMARY: (\d+) errors", text)
        errors = int(summary.group(1)) if summary else -1
        leaks = {kind: re.search(rf"{kind} lost: ([\d,]+) bytes", text)
                 for kind in ("definitely", "indirectly")}
        lost = {kind: (m.group(1) if m else "0") for kind, m in leaks.items()}
        checks.check(status == 0 and errors == 0,
                     "memcheck: no error, no definite or indirect leak",
                     f"exit status {status}, {errors} errors, definitely lost {lost['definitely']}"
                     f" bytes, indirectly lost {lost['indirectly']} bytes ({took:.0f} s)")
        if status != 0 or errors != 0:
            print("\n".join(text.splitlines()[-60:]))
        # Not a check: under memcheck the service runs some thirty times slower, so at
        # the end of the file more is queued than the bounded wait of the orderly stop
        # (5 s) can deliver, and the rest is dropped by design. The plain run checks
        # the values.
        state = retained_state(port, "soak-memcheck")
        print("  info  memcheck run: retained at the end: " + ", ".join(
            f"{topic.rsplit('/', 1)[1]}={payload[:12]!r}" for topic, payload in
            sorted(state.items())), flush=True)


def plain_run(checks: Checks, binary, data: bytes, expected, block: int = 1000):
    """Feeds the capture at full speed in blocks of `block` frames, each delivered to the
    broker before the next is written: the publish queue's backlog is then the same for
    every block, so memory at the end differs from memory after the first block only by
    what the frames in between left behind. (Writing the whole day at once instead makes
    the queue as long as the reader is faster than the broker's acknowledgements, and
    malloc keeps that high-water mark; that measures the feed, not the service.)"""
    print(f"== plain run through a pseudo-terminal at full speed, {block} frames at a time",
          flush=True)
    frames = harness.whole_frames(data)
    device = "soak"
    with harness.WorkDir() as work:
        port = harness.start_broker(work)
        meter = harness.MeterPty()
        started = time.monotonic()
        process = work.spawn(harness.wattlark_args(binary, meter.path,
                                                   f"mqtt://127.0.0.1:{port}", device),
                             stderr=subprocess.DEVNULL)
        sampler = harness.Sampler(process.pid, 0.1)

        def delivered(values):
            state = retained_state(port, device)
            return all(state.get(f"tavrin/wattlark/{device}/{LABEL_TOPICS[label]}") ==
                       value.encode() for label, value in values.items())

        # The cut piece before the first whole frame goes in with the first block.
        head = data[:data.index(frames[0])]
        first = None
        for start in range(0, len(frames), block):
            chunk = b"".join(frames[start:start + block])
            meter.write(head + chunk if start == 0 else chunk)
            meter.drained(600)
            values = harness.last_values(chunk)
            harness.wait_for(lambda: delivered(values), 120, "the values at the broker", 0.1)
            if first is None:
                first = harness.proc_status(process.pid)
        meter.write(data[data.rindex(frames[-1]) + len(frames[-1]):])  # the cut tail
        last = harness.proc_status(process.pid)
        sampler.close()
        harness.stop(process, 30)
        took = time.monotonic() - started
        meter.close()
        checks.check(process.returncode == 0, "plain run: orderly stop on SIGTERM",
                     f"status {process.returncode}, {len(frames)} frames in {took:.0f} s")
        for key in ("VmRSS", "RssAnon"):
            growth = (last[key] - first[key]) / first[key]
            checks.check(abs(growth) <= 0.10, f"plain run: {key} at the end within 10 % of "
                         f"its value after the first {block:,} frames",
                         f"{first[key]} kB → {last[key]} kB ({growth:+.1%}; peak "
                         f"{sampler.peak[key]} kB)")
        check_retained(checks, port, device, expected, "plain run")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--frames", type=int, default=68_000,
                        help="whole frames; 68,000 is about 24 hours at 1.3 s a frame")
    args = parser.parse_args()
    binary = (args.build_dir / "src" / "wattlark").resolve()
    checks = Checks()
    started = time.monotonic()
    with harness.WorkDir() as work:
        capture = work.path / "day.tic"
        data = harness.make_capture(capture, args.frames, seed=2407)
        expected = harness.last_values(data)
        print(f"capture: {len(harness.whole_frames(data))} frames, {len(data):,} bytes, "
              f"last values {expected}", flush=True)
        plain_run(checks, binary, data, expected)
        memcheck_run(checks, binary, capture, expected)
    took = time.monotonic() - started
    verdict = "PASS" if checks.failed == 0 else f"FAIL ({checks.failed} checks failed)"
    print(f"soak: {verdict} in {took:.0f} s")
    sys.exit(0 if checks.failed == 0 else 1)


if __name__ == "__main__":
    main()
