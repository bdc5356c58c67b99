"""Shared harness of ./scripts/bench and ./scripts/soak.

Runs wattlark against a private mosquitto on a free loopback port and watches
it from outside: a pseudo-terminal that plays the meter, a minimal MQTT v5
client that subscribes, and a sampler of /proc/PID. Python 3 standard library
only; every process started here is stopped by its pid.
"""

import contextlib
import fcntl
import os
import pathlib
import runpy
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
STX, ETX = b"\x02", b"\x03"


# --- captures -----------------------------------------------------------------


def sample_module():
    """scripts/make-sample as a module: its frame() and capture() build our inputs."""
    names = runpy.run_path(str(ROOT / "scripts" / "make-sample"), run_name="make_sample")
    return types.SimpleNamespace(**names)


def make_capture(path: pathlib.Path, frames: int, seed: int = 1200) -> bytes:
    data = sample_module().capture(frames, seed)
    path.write_bytes(data)
    return data


def whole_frames(data: bytes) -> list:
    """The frames of a capture, STX through ETX; the cut pieces at both ends are left out."""
    return [chunk + ETX for chunk in data.split(ETX)[:-1] if chunk.startswith(STX)]


def data_sets(frame: bytes) -> dict:
    """Label to value of the data sets of one frame whose checksum is right."""
    values = {}
    for piece in frame[1:-1].split(b"\n")[1:]:
        if len(piece) < 4 or not piece.endswith(b"\r"):
            continue
        covered, checksum = piece[:-3], piece[-2]
        if (sum(covered) & 0x3F) + 0x20 != checksum:
            continue
        fields = covered.split(b" ")
        if len(fields) == 2:
            values[fields[0].decode()] = fields[1].decode()
    return values


def last_values(data: bytes, labels=("BASE", "IINST", "PAPP")) -> dict:
    """The value of each label in the last whole frame that carries it."""
    found = {}
    for frame in reversed(whole_frames(data)):
        for label, value in data_sets(frame).items():
            if label in labels and label not in found:
                found[label] = value
        if len(found) == len(labels):
            break
    return found


# --- processes ----------------------------------------------------------------


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(predicate, timeout: float, what: str, interval: float = 0.02):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def port_accepts(port: int) -> bool:
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
        return True
    return False


def stop(process: subprocess.Popen, timeout: float = 10.0) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class WorkDir:
    """A temporary folder that goes away with its processes."""

    def __init__(self):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="wattlark-bench-"))
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            stop(process)
        shutil.rmtree(self.path, ignore_errors=True)

    def spawn(self, args, **kwargs) -> subprocess.Popen:
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        return process


def make_test_ca(work: WorkDir) -> dict:
    """A throw-away CA and a server certificate for 127.0.0.1, made with the openssl CLI."""
    d = work.path
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    (d / "ca.cnf").write_text(
        "[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = ca\n"
        "[dn]\nCN = bench-ca\n[ca]\nbasicConstraints = critical,CA:TRUE\n"
        "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n")
    (d / "server.cnf").write_text(
        "[req]\nprompt = no\ndistinguished_name = dn\n[dn]\nCN = 127.0.0.1\n"
        "[server]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
        "extendedKeyUsage = serverAuth\nauthorityKeyIdentifier = keyid\n"
        "subjectAltName = IP:127.0.0.1\n")
    quiet = {"cwd": d, "check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["openssl", "req", "-x509", "-config", "ca.cnf", "-days", "2",
                    "-keyout", "ca.key", "-out", "ca.crt", *ec], **quiet)
    subprocess.run(["openssl", "req", "-new", "-config", "server.cnf", "-keyout", "server.key",
                    "-out", "server.csr", *ec], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt",
                    "-CAkey", "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                    "server.cnf", "-extensions", "server", "-out", "server.crt"], **quiet)
    return {"ca": d / "ca.crt", "cert": d / "server.crt", "key": d / "server.key"}


def start_broker(work: WorkDir, tls: dict = None, name: str = "mosquitto",
                 nodelay: bool = False) -> int:
    """Starts a private mosquitto on a free loopback port; returns the port. `nodelay`
    keeps Nagle's algorithm from holding the broker's own writes to subscribers."""
    port = free_port()
    config = work.path / f"{name}.conf"
    text = f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
    if nodelay:
        text += "set_tcp_nodelay true\n"
    if tls:
        text += f"certfile {tls['cert']}\nkeyfile {tls['key']}\n"
    if os.getuid() == 0:
        text += "user root\n"
    config.write_text(text)
    log = open(work.path / f"{name}.log", "wb")
    process = work.spawn(["mosquitto", "-c", str(config)], stdout=log, stderr=log)
    wait_for(lambda: port_accepts(port) or process.poll() is not None, 10, "mosquitto")
    if process.poll() is not None:
        raise RuntimeError(f"mosquitto did not start: {(work.path / f'{name}.log').read_text()}")
    return port


def wattlark_args(binary, tty_path, url, device_id, verbose=False) -> list:
    args = [str(binary), "-tty", str(tty_path), "-mqtt", url, "-device-id", device_id]
    return args + (["-verbose"] if verbose else [])


def wait_rusage(process: subprocess.Popen, timeout: float):
    """Waits for the process to end; returns (status, wall seconds since now, rusage)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return process.returncode, usage
        if time.monotonic() > deadline:
            stop(process)
            raise TimeoutError(f"{process.args[0]} did not end within {timeout:g} s")
        time.sleep(0.005)


# --- the meter through a pseudo-terminal ----------------------------------------


class MeterPty:
    """A pseudo-terminal whose slave path wattlark opens as its serial line."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # bytes written before wattlark sets the line up stay unchanged
        self.path = os.ttyname(self.slave)

    def write(self, data: bytes) -> int:
        """Writes all of data (blocking while the line is full); returns the time after it."""
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]
        return time.monotonic_ns()

    def pending(self) -> int:
        """Bytes written but not yet read by the other side."""
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0]

    def drained(self, timeout: float) -> None:
        wait_for(lambda: self.pending() == 0, timeout, "the reader to take every byte")

    def close(self):
        os.close(self.master)
        os.close(self.slave)


# --- /proc --------------------------------------------------------------------


def proc_status(pid: int) -> dict:
    """Numeric fields of /proc/PID/status, in kB for memory."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            parts = value.split()
            if parts and parts[0].isdigit():
                fields[key] = int(parts[0])
    return fields


def cpu_seconds(pid: int) -> float:
    """utime + stime of the whole process (every thread, live or ended)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_ns(pid: int) -> int:
    """Time on a CPU in nanoseconds, summed over the live threads: finer than the clock
    ticks of cpu_seconds() for a process that barely runs."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError):
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
    return total


def context_switches(pid: int) -> tuple:
    """(voluntary, involuntary) context switches summed over the live threads."""
    voluntary = involuntary = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError):
            with open(f"/proc/{pid}/task/{task}/status") as text:
                for line in text:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
    return voluntary, involuntary


class Sampler:
    """Samples the memory of a process every `interval` seconds on a thread of its own."""

    def __init__(self, pid: int, interval: float = 0.05):
        self.pid, self.interval = pid, interval
        self.peak = {"VmRSS": 0, "RssAnon": 0, "RssFile": 0}
        self.last = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def sample(self) -> dict:
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            status = proc_status(self.pid)
            if "VmRSS" in status:  # a zombie has no memory fields left
                self.last = status
                for key in self.peak:
                    self.peak[key] = max(self.peak[key], status.get(key, 0))
        return self.last

    def _run(self):
        while not self._stop.wait(self.interval):
            self.sample()

    def close(self):
        self._stop.set()
        self._thread.join()


# --- a minimal MQTT v5 client -----------------------------------------------------


def _varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _text(s: str) -> bytes:
    raw = s.encode()
    return struct.pack("!H", len(raw)) + raw


class Subscriber:
    """Subscribes at QoS 0 and reads PUBLISH packets as they arrive."""

    def __init__(self, port: int, topics, timeout: float = 10.0, ca: pathlib.Path = None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ca:  # a TLS listener, whose certificate the throw-away CA signed
            context = ssl.create_default_context(cafile=str(ca))
            self.sock = context.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.buffer = b""
        # CONNECT: MQTT 5, clean start, keep-alive 0, no properties, an empty client id.
        body = _text("MQTT") + bytes([5, 0x02]) + struct.pack("!H", 0) + b"\0" + _text("")
        self._send(0x10, body)
        if self.packet(timeout)[0] >> 4 != 2:
            raise RuntimeError("no CONNACK")
        body = struct.pack("!H", 1) + b"\0" + b"".join(_text(t) + b"\0" for t in topics)
        self._send(0x82, body)
        if self.packet(timeout)[0] >> 4 != 9:
            raise RuntimeError("no SUBACK")

    def _send(self, first: int, body: bytes):
        self.sock.sendall(bytes([first]) + _varint(len(body)) + body)

    def _fill(self, deadline: float) -> bool:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not chunk:
            raise ConnectionError("broker closed the connection")
        self.buffer += chunk
        return True

    def packet(self, timeout: float):
        """The next packet as (first byte, body), or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            length, shift, at = 0, 0, 1
            while at < len(self.buffer):
                byte = self.buffer[at]
                length |= (byte & 0x7F) << shift
                shift += 7
                at += 1
                if not byte & 0x80:
                    if len(self.buffer) >= at + length:
                        first, body = self.buffer[0], self.buffer[at:at + length]
                        self.buffer = self.buffer[at + length:]
                        return first, body
                    break
            if not self._fill(deadline):
                return None

    def publish(self, timeout: float):
        """The next PUBLISH as (topic, payload, retain, arrival ns), or None."""
        deadline = time.monotonic() + timeout
        while True:
            packet = self.packet(max(0.0, deadline - time.monotonic()))
            if packet is None:
                return None
            arrived = time.monotonic_ns()
            first, body = packet
            if first >> 4 == 13:  # PINGRESP
                return "PINGRESP"
            if first >> 4 != 3:
                continue
            size = struct.unpack("!H", body[:2])[0]
            topic = body[2:2 + size].decode()
            at = 2 + size + (2 if (first >> 1) & 3 else 0)
            props, shift = 0, 0
            while True:
                byte = body[at]
                at += 1
                props |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
            return topic, bytes(body[at + props:]), bool(first & 1), arrived

    def retained(self, timeout: float = 10.0) -> dict:
        """Everything the broker holds for the subscription: mosquitto sends the retained
        messages right after SUBACK, so a PINGRESP marks their end."""
        self._send(0xC0, b"")
        found = {}
        while True:
            message = self.publish(timeout)
            if message is None:
                raise TimeoutError("no PINGRESP")
            if message == "PINGRESP":
                return found
            found[message[0]] = message[1]

    def close(self):
        with contextlib.suppress(OSError):
            self._send(0xE0, b"")
        self.sock.close()


def retained_values(port: int, topics, ca: pathlib.Path = None) -> dict:
    subscriber = Subscriber(port, topics, ca=ca)
    try:
        return subscriber.retained()
    finally:
        subscriber.close()
