#!/usr/bin/env python3
"""Measures wattlark's speed and footprint and writes the table to BENCHMARKS.md.

Usage: bench.py BUILD_DIR PARSER_BENCH_JSON [--only NAMES] [--quick]
Called by ./scripts/bench, which builds BUILD_DIR (Release) and runs the parser
benchmark first. Reports only: a missed budget is marked, never fatal.
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness  # noqa: E402

KIB = 1024
MIB = 1024 * 1024


class Table:
    def __init__(self):
        self.rows = []

    def add(self, item, measure, value, budget="", ok=None):
        verdict = "" if ok is None else ("ok" if ok else "MISSED")
        self.rows.append((item, measure, value, budget, verdict))
        print(f"  {measure}: {value}" + (f"  (budget {budget}: {verdict})" if budget else ""),
              flush=True)

    def markdown(self):
        lines = ["| # | measure | value | budget | verdict |", "|---|---|---|---|---|"]
        lines += [f"| {' | '.join(str(cell) for cell in row)} |" for row in self.rows]
        return "\n".join(lines)


def kib(kilobytes):
    return f"{kilobytes / 1024:.2f} MiB" if kilobytes >= 1024 else f"{kilobytes} KiB"


def changed_values(data: bytes) -> int:
    """How many publishes the forwarder makes for a capture: one per changed value."""
    last, count = {}, 0
    for frame in harness.whole_frames(data):
        for label, value in harness.data_sets(frame).items():
            if label in ("BASE", "IINST", "PAPP") and last.get(label) != value:
                last[label] = value
                count += 1
    return count


# --- 1. parser -------------------------------------------------------------------


def parser_throughput(table, json_path):
    print("== 1. parser throughput (Google Benchmark)", flush=True)
    results = json.loads(pathlib.Path(json_path).read_text())
    for run in results["benchmarks"]:
        label = {"BM_ReadFrame": "realistic frames",
                 "BM_ReadFrameBadChecksum": "one bad checksum per frame"}.get(run["name"],
                                                                             run["name"])
        fps = run["items_per_second"]
        table.add("1", f"readFrame, {label}",
                  f"{fps / 1e6:.2f} M frames/s, {run['bytes_per_second'] / MIB:.0f} MiB/s, "
                  f"{run['cpu_time']:.0f} ns/frame", "≥ 1 M frames/s", fps >= 1e6)


# --- 2. end to end ---------------------------------------------------------------


def end_to_end(table, binary, frames, callgrind=True):
    print(f"== 2. end to end: {frames} frames from a capture file into mosquitto", flush=True)
    with harness.WorkDir() as work:
        capture = work.path / "capture.tic"
        data = harness.make_capture(capture, frames)
        port = harness.start_broker(work)
        url = f"mqtt://127.0.0.1:{port}"
        args = harness.wattlark_args(binary, capture, url, "bench")
        started = time.monotonic()
        process = work.spawn(args, stderr=subprocess.DEVNULL)
        status, usage = harness.wait_rusage(process, 600)
        wall = time.monotonic() - started
        cpu = usage.ru_utime + usage.ru_stime
        publishes = changed_values(data)
        table.add("2", "wall time (start to exit, delivery included)",
                  f"{wall:.2f} s for {frames} frames, {publishes} publishes (status {status})")
        table.add("2", "CPU time (user + system)",
                  f"{cpu:.2f} s ({usage.ru_utime:.2f} + {usage.ru_stime:.2f}), "
                  f"{cpu / frames * 1e6:.1f} µs/frame")
        table.add("2", "frames/s (wall)", f"{frames / wall:,.0f}")
        if not callgrind:
            return
        out = work.path / "callgrind.out"
        started = time.monotonic()
        process = work.spawn(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                              *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        status, _ = harness.wait_rusage(process, 3600)
        took = time.monotonic() - started
        total = 0
        for line in out.read_text(errors="replace").splitlines():
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                break
        per_frame = total / frames
        table.add("2", "instructions per frame (callgrind, start-up included)",
                  f"{per_frame:,.0f} ({total / 1e9:.2f} G Ir in all, {took:.0f} s under callgrind)",
                  "≤ 30,000", per_frame <= 30000)
        shutil.copy(out, harness.ROOT / "build-release" / "callgrind.out")


# --- 3 and 4. paced runs -----------------------------------------------------------


# The meter's line: 1200 baud, 7E1, 10 bits a character. A USB dongle hands the bytes over a
# couple at a time as they come, so the reader wakes up about 60 times a second, not once a
# frame: writing whole frames understates its CPU time tenfold.
LINE_RATE = 120  # characters a second
LINE_CHUNK = 2


class PacedRun:
    """wattlark under /usr/bin/time -v, fed through a pty: one whole frame every `period` s,
    or with `line_rate`, the same bytes LINE_CHUNK at a time at the meter's real pace."""

    def __init__(self, work, binary, port, ca, url, env, name, frames, period, quiet,
                 line_rate=False):
        self.work, self.name = work, name
        self.frames, self.period, self.quiet = frames, period, quiet
        if line_rate:
            data = b"".join(frames)
            self.frames = [data[at:at + LINE_CHUNK] for at in range(0, len(data), LINE_CHUNK)]
            self.period = LINE_CHUNK / LINE_RATE
        self.frame_count = len(frames)
        self.meter = harness.MeterPty()
        self.time_log = work.path / f"{name}.time"
        self.log = work.path / f"{name}.log"
        self.process = work.spawn(
            ["/usr/bin/time", "-v", "-o", str(self.time_log),
             *harness.wattlark_args(binary, self.meter.path, url, "")],
            stderr=open(self.log, "wb"), env=env)
        self.pid = harness.wait_for(self._child, 10, "wattlark to start under time")
        harness.wait_for(
            lambda: b"online" in harness.retained_values(port, ["tavrin/wattlark/+/available"], ca)
            .values(), 15, f"{name}: the connection", 0.1)
        self.result = {}

    def _child(self):
        try:
            text = pathlib.Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
            children = text.read_text().split()
        except FileNotFoundError:
            return None
        return int(children[0]) if children else None

    def run(self):
        sampler = harness.Sampler(self.pid, 0.1)
        cpu0, (vol0, _) = harness.cpu_ns(self.pid) / 1e9, harness.context_switches(self.pid)
        started = time.monotonic()
        for index, frame in enumerate(self.frames):
            self.meter.write(frame)
            time.sleep(max(0.0, started + (index + 1) * self.period - time.monotonic()))
        paced = time.monotonic() - started
        cpu1, (vol1, _) = harness.cpu_ns(self.pid) / 1e9, harness.context_switches(self.pid)
        time.sleep(self.quiet)
        cpu2, (vol2, _) = harness.cpu_ns(self.pid) / 1e9, harness.context_switches(self.pid)
        final = sampler.sample()
        sampler.close()
        # Pss charges each shared page to the processes that map it in equal parts: what the
        # service adds to a board where OpenSSL and libstdc++ serve other programs too.
        rollup = pathlib.Path(f"/proc/{self.pid}/smaps_rollup").read_text()
        pss = int(re.search(r"^Pss:\s+(\d+) kB", rollup, re.MULTILINE).group(1))
        os.kill(self.pid, signal.SIGTERM)
        self.process.wait(15)
        self.meter.close()
        peak_rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                             self.time_log.read_text())
        self.result = {
            "frames": self.frame_count, "paced": paced, "cpu": cpu1 - cpu0,
            "voluntary": vol1 - vol0, "quiet_cpu": cpu2 - cpu1, "quiet_voluntary": vol2 - vol1,
            "peak": dict(sampler.peak), "hwm": final.get("VmHWM", 0),
            "final": final, "maxrss": int(peak_rss.group(1)) if peak_rss else 0, "pss": pss,
        }


def paced_runs(table, binary, seconds, quiet):
    print(f"== 3/4. paced runs: one frame per 1.3 s for {seconds} s, then {quiet} s without "
          "frames; plain TCP and TLS side by side; then plain TCP at the real line rate", flush=True)
    with harness.WorkDir() as work:
        tls = harness.make_test_ca(work)
        tcp_port = harness.start_broker(work, name="tcp")
        tls_port = harness.start_broker(work, tls=tls, name="tls")
        frames = harness.whole_frames(harness.sample_module().capture(400, 1200))
        count = int(seconds / 1.3)
        frames = frames[:count]
        env = dict(os.environ, SSL_CERT_FILE=str(tls["ca"]))
        runs = [PacedRun(work, binary, tcp_port, None, f"mqtt://127.0.0.1:{tcp_port}", env, "tcp",
                         frames, 1.3, quiet),
                PacedRun(work, binary, tls_port, tls["ca"], f"mqtts://127.0.0.1:{tls_port}", env, "tls",
                         frames, 1.3, quiet)]
        threads = [threading.Thread(target=run.run) for run in runs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        # Alone, so that no other pacer's wake-ups are charged to it.
        line = PacedRun(work, binary, tcp_port, None, f"mqtt://127.0.0.1:{tcp_port}", env, "line",
                        frames, 1.3, quiet, line_rate=True)
        line.run()
    for run in runs:
        r = run.result
        label = "plain TCP" if run.name == "tcp" else "TLS"
        anon = r["peak"]["RssAnon"]
        budget = "≤ 1.5 MiB" if run.name == "tcp" else ""
        ok = anon <= 1536 if run.name == "tcp" else None
        table.add("3", f"{label}: peak RssAnon (sampled every 0.1 s)", kib(anon), budget, ok)
        table.add("3", f"{label}: peak RssFile (shared-library pages)",
                  kib(r["peak"]["RssFile"]))
        table.add("3", f"{label}: peak VmRSS sampled / kernel peak VmHWM / time -v max RSS",
                  f"{kib(r['peak']['VmRSS'])} / {kib(r['hwm'])} / {kib(r['maxrss'])}")
        table.add("3", f"{label}: Pss at the end (smaps_rollup)", kib(r["pss"]))
        if run.name == "tcp":
            share = r["cpu"] / r["paced"] * 100
            table.add("4", "CPU (time on CPU, all threads), whole frames one per 1.3 s",
                      f"{share:.4f} % of one core ({r['cpu'] * 1000:.1f} ms in {r['paced']:.0f} s,"
                      f" {r['frames']} frames)", "≤ 0.05 %", share <= 0.05)
            table.add("4", "voluntary context switches per frame (all threads)",
                      f"{r['voluntary'] / r['frames']:.1f}")
            table.add("4", f"wake-ups without frames ({quiet} s, keep-alive 20 s)",
                      f"{r['quiet_voluntary']} voluntary switches, "
                      f"{r['quiet_cpu'] * 1000:.2f} ms CPU")
    r = line.result
    share = r["cpu"] / r["paced"] * 100
    table.add("4", f"CPU at the real line rate ({LINE_RATE} characters/s, {LINE_CHUNK} bytes a write)",
              f"{share:.3f} % of one core ({r['cpu'] * 1000:.1f} ms in {r['paced']:.0f} s,"
              f" {r['frames']} frames)")
    table.add("4", "voluntary context switches per frame at the line rate",
              f"{r['voluntary'] / r['frames']:.1f}")


# --- 5. outage ------------------------------------------------------------------------


def outage(table, binary, messages):
    print(f"== 5. outage: {messages} changed values queued with no broker", flush=True)
    make = harness.sample_module()
    with harness.WorkDir() as work:
        meter = harness.MeterPty()
        closed = harness.free_port()  # nothing listens there
        process = work.spawn(harness.wattlark_args(binary, meter.path,
                                                   f"mqtt://127.0.0.1:{closed}", "bench"),
                             stderr=subprocess.DEVNULL)
        sampler = harness.Sampler(process.pid, 0.2)

        def feed(first, count):
            chunk = bytearray()
            for base in range(first, first + count):
                chunk += make.frame("031762120913", base, 2, 450)
                if len(chunk) > 65536:
                    meter.write(bytes(chunk))
                    chunk.clear()
            meter.write(bytes(chunk))
            meter.drained(120)
            # The last frame read is forwarded once the CPU time stops moving.
            before = -1.0
            while (now := harness.cpu_seconds(process.pid)) != before:
                before = now
                time.sleep(0.3)
            return harness.proc_status(process.pid)

        warm = feed(10_000_000, 1000)
        loaded = feed(20_000_000, messages)
        sampler.close()
        harness.stop(process)
        meter.close()
    topic, payload = len("tavrin/wattlark/bench/base"), 9
    per = (loaded["RssAnon"] - warm["RssAnon"]) * KIB / messages
    table.add("5", "RssAnon after 1,000 / after further queued values",
              f"{kib(warm['RssAnon'])} / {kib(loaded['RssAnon'])} ({messages:,} more)")
    table.add("5", "growth per queued message beyond topic and payload",
              f"{per - topic - payload:.0f} bytes ({per:.0f} in all; topic {topic}, payload "
              f"{payload})", "≤ 200 bytes", per - topic - payload <= 200)


# --- 6. latency --------------------------------------------------------------------------


def latency(table, binary, frames, period):
    print(f"== 6. latency: ETX into the pty to PUBLISH at a subscriber, {frames} frames",
          flush=True)
    make = harness.sample_module()
    with harness.WorkDir() as work:
        port = harness.start_broker(work, nodelay=True)
        meter = harness.MeterPty()
        base_topic = "tavrin/wattlark/bench/base"
        subscriber = harness.Subscriber(port, [base_topic, "tavrin/wattlark/bench/available"])
        process = work.spawn(harness.wattlark_args(binary, meter.path,
                                                   f"mqtt://127.0.0.1:{port}", "bench"),
                             stderr=subprocess.DEVNULL)
        while (message := subscriber.publish(10)) and message[1] != b"online":
            pass
        samples, lost = [], 0
        for index in range(frames):
            value = 30_000_000 + index
            written = meter.write(make.frame("031762120913", value, 2, 450))
            expected = f"{value:09d}".encode()
            while True:
                message = subscriber.publish(2)
                if message is None:
                    lost += 1
                    break
                if message != "PINGRESP" and message[0] == base_topic and message[1] == expected:
                    samples.append((message[3] - written) / 1e6)
                    break
            time.sleep(period)
        subscriber.close()
        harness.stop(process)
        meter.close()
    samples.sort()
    median = statistics.median(samples)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    table.add("6", "ETX written → PUBLISH received, median / p99 / max",
              f"{median:.3f} / {p99:.3f} / {samples[-1]:.3f} ms over {len(samples)} frames"
              + (f", {lost} missing" if lost else ""), "median < 2 ms", median < 2)


# --- 7. start-up and binary ----------------------------------------------------------------


def startup(table, binary, runs):
    print("== 7. start-up and binary", flush=True)
    times = []
    with harness.WorkDir() as work:
        port = harness.start_broker(work)
        for _ in range(runs):
            meter = harness.MeterPty()
            started = time.monotonic()
            process = work.spawn(harness.wattlark_args(binary, meter.path,
                                                       f"mqtt://127.0.0.1:{port}", "",
                                                       verbose=True),
                                 stderr=subprocess.PIPE)
            for line in process.stderr:
                if b"connection established" in line:
                    times.append((time.monotonic() - started) * 1000)
                    break
            harness.stop(process)
            process.stderr.close()
            meter.close()
        stripped = work.path / "wattlark.stripped"
        subprocess.run(["strip", "-o", str(stripped), str(binary)], check=True)
        size = stripped.stat().st_size
    table.add("7", "exec → \"connection established\" (median of "
              f"{len(times)}, machine-id HMAC included)",
              f"{statistics.median(times):.1f} ms (min {min(times):.1f}, max {max(times):.1f})")
    libraries = subprocess.run(["ldd", str(binary)], capture_output=True, text=True).stdout
    names = [line.split()[0] for line in libraries.splitlines() if "=>" in line]
    table.add("7", "stripped binary size", f"{size / KIB:.0f} KiB ({size:,} bytes)")
    table.add("7", "shared libraries (ldd)", ", ".join(names))


def tls_on_plain_run(table, binary):
    """Counts OpenSSL TLS set-up calls under gdb on a plain-TCP run, and on a TLS run to
    show that the breakpoints do catch them."""
    print("== 3. TLS set-up on a plain-TCP run (gdb breakpoints)", flush=True)
    script = ("set breakpoint pending on\nset pagination off\n"
              + "".join(f"break {name}\ncommands\nsilent\nprintf \"hit {name}\\n\"\ncontinue\nend\n"
                        for name in ("SSL_CTX_new", "OPENSSL_init_ssl"))
              + "run\n")
    counts = {}
    with harness.WorkDir() as work:
        tls = harness.make_test_ca(work)
        (work.path / "gdb.cmd").write_text(script)
        sample = harness.ROOT / "samples" / "linky-base.tic"
        env = dict(os.environ, SSL_CERT_FILE=str(tls["ca"]))
        for name, url in (("plain", f"mqtt://127.0.0.1:{harness.start_broker(work)}"),
                          ("tls", f"mqtts://127.0.0.1:"
                                  f"{harness.start_broker(work, tls=tls, name='tls')}")):
            out = subprocess.run(["gdb", "-batch", "-nx", "-x", str(work.path / "gdb.cmd"),
                                  "--args", *harness.wattlark_args(binary, sample, url, "")],
                                 capture_output=True, text=True, env=env, timeout=120).stdout
            counts[name] = {call: out.count(f"hit {call}")
                            for call in ("SSL_CTX_new", "OPENSSL_init_ssl")}
    plain, tls_run = counts["plain"], counts["tls"]
    table.add("3", "OpenSSL TLS set-up calls, plain TCP run (TLS run)",
              f"SSL_CTX_new {plain['SSL_CTX_new']} ({tls_run['SSL_CTX_new']}), "
              f"OPENSSL_init_ssl {plain['OPENSSL_init_ssl']} ({tls_run['OPENSSL_init_ssl']})",
              "none on plain TCP", plain["SSL_CTX_new"] == 0 and plain["OPENSSL_init_ssl"] == 0)


# --- report ------------------------------------------------------------------------------


def machine():
    model = "unknown CPU"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()} ({platform.machine()})"


def write_report(table, commands, took):
    path = harness.ROOT / "BENCHMARKS.md"
    kept = ""
    if path.exists():
        old = path.read_text()
        marker = "<!-- notes: kept by ./scripts/bench -->"
        if marker in old:
            kept = "\n" + marker + old.split(marker, 1)[1]
    text = (
        "# wattlark benchmarks\n\n"
        "Produced by `./scripts/bench` (it reports; a missed budget is marked, never fatal).\n\n"
        f"- date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}\n"
        f"- machine: {machine()}\n"
        f"- build: Release (`build-release/`), g++ "
        f"{subprocess.run(['g++', '-dumpfullversion'], capture_output=True, text=True).stdout.strip()}\n"
        f"- ./scripts/bench took {took:.0f} s\n\n"
        f"{table.markdown()}\n\n"
        "## Commands\n\n" + "\n".join(f"- {c}" for c in commands) + "\n" + kept)
    path.write_text(text)
    print(f"\n{table.markdown()}\n\nwritten to {path}")


COMMANDS = [
    "1: `build-release/bench/wattlark_parser_bench --benchmark_min_time=1` (readFrame on "
    "64 rotating base-contract frames, logger at INFO into a discarding sink)",
    "2: `scripts/make-sample --frames 100000`, then `wattlark -tty capture.tic -mqtt "
    "mqtt://127.0.0.1:PORT -device-id bench` into a private mosquitto (wall and rusage "
    "from wait4), then the same under `valgrind --tool=callgrind` (total Ir / frames)",
    "3/4: `/usr/bin/time -v wattlark -tty PTY -mqtt mqtt://127.0.0.1:PORT` and "
    "`mqtts://127.0.0.1:PORT` (throw-away CA, `SSL_CERT_FILE`), one frame per 1.3 s, then "
    "plain TCP alone with the same bytes written 2 at a time, 120 a second (1200 baud), "
    "/proc/PID/status sampled every 0.1 s, CPU time from /proc/PID/task/*/schedstat, "
    "context switches summed over /proc/PID/task/*; gdb breakpoints on SSL_CTX_new and "
    "OPENSSL_init_ssl for a plain and a TLS run",
    "5: `wattlark -tty PTY -mqtt mqtt://127.0.0.1:CLOSED_PORT`, 1,000 then N frames that "
    "each change BASE only; RssAnon after each batch is read and forwarded",
    "6: frames with a new BASE written to the pty every 20 ms, mosquitto with "
    "`set_tcp_nodelay true`; an MQTT v5 subscriber in the harness timestamps each PUBLISH (CLOCK_MONOTONIC on both sides)",
    "7: `wattlark -verbose` with no device id against mosquitto, time from spawn to the "
    "\"connection established\" line on standard error; `strip -o`; `ldd`",
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("parser_json")
    parser.add_argument("--only", default="1,2,3,5,6,7,tls")
    parser.add_argument("--quick", action="store_true", help="smaller runs, no report file")
    args = parser.parse_args()
    binary = (args.build_dir / "src" / "wattlark").resolve()
    only = set(args.only.split(","))
    quick = args.quick
    table = Table()
    started = time.monotonic()
    if "1" in only:
        parser_throughput(table, args.parser_json)
    if "2" in only:
        end_to_end(table, binary, 10_000 if quick else 100_000)
    if "3" in only:
        paced_runs(table, binary, 13 if quick else 60, 5 if quick else 30)
    if "tls" in only:
        tls_on_plain_run(table, binary)
    if "5" in only:
        outage(table, binary, 10_000 if quick else 100_000)
    if "6" in only:
        latency(table, binary, 50 if quick else 300, 0.02)
    if "7" in only:
        startup(table, binary, 3 if quick else 7)
    took = time.monotonic() - started
    if quick or only != set(parser.get_default("only").split(",")):
        print(f"\n{table.markdown()}\n\n({took:.0f} s; partial run, BENCHMARKS.md left alone)")
    else:
        write_report(table, COMMANDS, took)


if __name__ == "__main__":
    main()
