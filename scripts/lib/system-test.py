"""The booted-board system test behind ./scripts/system-test.

Boots the cached image of an ARM board (armhf under qemu-system-arm, arm64 under
qemu-system-aarch64) through a throw-away overlay, drives it through a root shell on its
virtio console, plays the meter through an emulated FTDI dongle
(QEMU's usb-serial, fed from a unix socket at the meter's pace) and unplugs and plugs that
dongle through QMP. Every check is counted; the last line is "N passed, N failed".

Every wait is bounded, and QEMU is stopped by its pid however the test ends (an exception,
Ctrl-C, SIGTERM). Figures measured here are those of an emulated CPU: compare them only with
each other.
"""

import argparse
import contextlib
import hashlib
import hmac
import json
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness  # noqa: E402  (the capture helpers shared with bench and soak)

# 1200 baud, 7 data bits, even parity, one stop bit: 10 bits a character. A dongle hands
# the bytes over in small chunks as they come, not whole frames.
CHARACTERS_PER_SECOND = 120
CHUNK = 2
RESTART_DELAY = 5.0  # RestartSec= of the unit
EXPOSURE_LIMIT = 2.0  # what tests/packaging/unit_file_test.sh claims for the unit, offline
MEASURE_SECONDS = 20

# The emulated board of each architecture: QEMU's virt machine, booted straight into the
# image's kernel (-kernel/-initrd: no firmware, no device tree file) on one core (-smp 2 is
# no faster under TCG). armhf: a Cortex-A15, an ARMv7 core with LPAE, which the image's
# armmp-lpae kernel needs. arm64: a Cortex-A53, the core of the Raspberry Pi 3 and Zero
# 2 W; `-cpu max` would also emulate pointer authentication, which costs TCG dearly on every
# call and return for no check here. Debian's arm64 vmlinuz is an uncompressed Image that
# QEMU boots as it is. On two cores shared with several builds, arm64 took 123 s to a shell
# and 13 minutes for the whole run; with the host less busy, 41 s to a shell and 4 minutes up
# to the upgrade.
BOARDS = {
    "armhf": {"qemu": "qemu-system-arm", "cpu": "cortex-a15", "machine": "armv7l"},
    "arm64": {"qemu": "qemu-system-aarch64", "cpu": "cortex-a53", "machine": "aarch64"},
}


class Failure(Exception):
    pass


class Abort(Exception):
    """A step failed, was counted, and what follows depends on it."""


def log(text):
    print(text, flush=True)


# --- the meter --------------------------------------------------------------------


class Meter:
    """The host end of the emulated dongle. QEMU plugs the dongle in only once this end is
    connected; bytes written while nothing in the guest reads the line wait in QEMU and
    arrive later in a burst, so feeding starts when the service has the line open."""

    def __init__(self, path: pathlib.Path, data: bytes):
        self.path, self.data = path, data
        self.sock = None
        self.feeding = threading.Event()
        self.stopped = threading.Event()
        self.sent = 0
        self.thread = None

    def connect(self, timeout=10.0):
        def attempt():
            with contextlib.suppress(OSError):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(str(self.path))
                return sock
            return None
        self.sock = harness.wait_for(attempt, timeout, f"QEMU's dongle socket {self.path}")
        self.stopped.clear()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        period = CHUNK / CHARACTERS_PER_SECOND
        at = 0
        deadline = time.monotonic()
        while not self.stopped.is_set():
            if not self.feeding.wait(0.1):
                deadline = time.monotonic()
                continue
            chunk = self.data[at:at + CHUNK]
            at = (at + CHUNK) % len(self.data)
            try:
                self.sock.sendall(chunk)
            except OSError:
                return
            self.sent += len(chunk)
            deadline += period
            pause = deadline - time.monotonic()
            if pause > 0:
                self.stopped.wait(pause)
            else:
                deadline = time.monotonic()

    def close(self):
        self.feeding.clear()
        self.stopped.set()
        if self.thread:
            self.thread.join(5)
        if self.sock:
            self.sock.close()
            self.sock = None


# --- the guest ----------------------------------------------------------------------


class Guest:
    """One boot of the image. The overlay outlives it, so a second boot is a reboot."""

    def __init__(self, args, work: pathlib.Path, overlay: pathlib.Path, payload: pathlib.Path,
                 boot: int):
        board = BOARDS[args.arch]
        self.work = work
        self.console = work / f"console-{boot}.log"
        self.shell_path = work / "shell.sock"
        self.meter_path = work / "meter.sock"
        self.qmp_path = work / "qmp.sock"
        for path in (self.shell_path, self.meter_path, self.qmp_path):
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
        command = [
            board["qemu"], "-M", "virt", "-cpu", board["cpu"], "-smp", "1", "-m", "1024",
            "-nic", "none", "-display", "none", "-no-reboot", "-nodefaults",
            "-kernel", str(args.image / "vmlinuz"), "-initrd", str(args.image / "initrd.img"),
            "-append", "console=ttyAMA0 root=/dev/vda rw rootwait panic=-1",
            "-serial", f"file:{self.console}",
            "-drive", f"if=none,id=root,file={overlay},format=qcow2",
            "-device", "virtio-blk-pci,drive=root",
            "-drive", f"if=none,id=payload,file={payload},format=raw,readonly=on",
            "-device", "virtio-blk-pci,drive=payload",
            "-device", "virtio-rng-pci",
            "-chardev", f"socket,id=shell,path={self.shell_path},server=on,wait=off",
            "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=shell",
            "-chardev", f"socket,id=meter,path={self.meter_path},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
            "-device", DONGLE_DEVICE,
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
        ]
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=open(work / f"qemu-{boot}.log", "wb"),
                                        stderr=subprocess.STDOUT)
        self.shell = None
        self.qmp = None
        self.transcript = []  # (command, status, output), for the report of a failure

    # The shell: one command at a time, its output and status framed by a unique marker.

    def _connect(self, path, timeout):
        def attempt():
            if self.process.poll() is not None:
                raise Failure(f"QEMU ended with status {self.process.returncode}")
            with contextlib.suppress(OSError):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(str(path))
                return sock
            return None
        return harness.wait_for(attempt, timeout, f"QEMU's socket {path}", 0.05)

    def wait_for_shell(self, timeout=240.0) -> float:
        """Waits until the guest's shell answers; returns the seconds since QEMU started."""
        self.shell = self._connect(self.shell_path, 30)
        self.buffer = b""
        self.serial = 0
        deadline = time.monotonic() + timeout
        token = None
        while True:
            # Until the shell runs nothing reads what is sent; every attempt has its own
            # marker, and whichever answers first means the shell is there.
            self.serial += 1
            token = f"ready{self.serial}"
            self.shell.sendall(f"\n{SHELL_SETUP}; echo @@{token}@@\n".encode())
            if self._read_until(re.compile(rb"@@ready\d+@@\n"), min(10.0, deadline - time.monotonic())):
                break
            if time.monotonic() > deadline:
                raise Failure(f"no shell on the virtio console after {timeout:g} s")
        took = time.monotonic() - self.started
        # Answers to the earlier attempts may still come: the next command's marker skips them.
        self.run("true", 30)
        return took

    def _read_until(self, pattern, timeout):
        deadline = time.monotonic() + max(timeout, 0)
        while True:
            found = pattern.search(self.buffer)
            if found:
                before, self.buffer = self.buffer[:found.start()], self.buffer[found.end():]
                return before, found
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            if self.process.poll() is not None:
                raise Failure(f"QEMU ended with status {self.process.returncode}")
            self.shell.settimeout(min(remaining, 1.0))
            try:
                chunk = self.shell.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise Failure("the guest's console closed")
            self.buffer += chunk

    def run(self, command: str, timeout: float = 60.0):
        """Runs a shell command in the guest; returns (status, output)."""
        self.serial += 1
        marker = f"@@{self.serial}@"
        # Standard input is the console: a command that reads it (apt, dpkg) would eat the
        # line that prints the marker.
        self.shell.sendall(f"{{ {command}\n}} </dev/null\nprintf '\\n{marker}%d@@\\n' $?\n".encode())
        result = self._read_until(re.compile(re.escape(marker.encode()) + rb"(\d+)@@\n"), timeout)
        if result is None:
            self.transcript.append((command, None, self.buffer.decode(errors="replace")))
            raise Failure(f"no answer within {timeout:g} s from: {command}")
        before, found = result
        output = before.decode(errors="replace").replace("\r", "")
        output = output.rstrip("\n")
        self.transcript.append((command, int(found.group(1)), output))
        return int(found.group(1)), output

    def out(self, command: str, timeout: float = 60.0) -> str:
        status, output = self.run(command, timeout)
        if status != 0:
            raise Failure(f"status {status} from: {command}\n{output}")
        return output.strip()

    def wait(self, condition: str, timeout: float, what: str) -> float:
        """Polls a shell condition in the guest until it holds, for at most `timeout` seconds
        of the guest's clock; returns the seconds taken."""
        started = time.monotonic()
        script = f"until {{ {condition}; }} >/dev/null 2>&1; do sleep 0.2; done"
        status, _ = self.run(f"timeout {timeout:g} sh -c {shlex.quote(script)}", timeout + 60)
        if status != 0:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        return time.monotonic() - started

    # QMP, for the dongle.

    def qmp_command(self, name, **arguments):
        if self.qmp is None:
            self.qmp = self._connect(self.qmp_path, 10).makefile("rw")
            json.loads(self.qmp.readline())  # greeting
            self._qmp_send("qmp_capabilities")
        return self._qmp_send(name, **arguments)

    def _qmp_send(self, name, **arguments):
        self.qmp.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.qmp.flush()
        while True:
            reply = json.loads(self.qmp.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise Failure(f"QMP {name}: {reply['error']}")

    def wait_ended(self, timeout: float) -> bool:
        try:
            self.process.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            if not self.wait_ended(10):
                self.process.kill()
                self.process.wait()
        for handle in (self.shell, self.qmp):
            if handle is not None:
                with contextlib.suppress(OSError):
                    handle.close()

    def console_tail(self, lines=40) -> str:
        with contextlib.suppress(FileNotFoundError):
            return "\n".join(self.console.read_text(errors="replace").splitlines()[-lines:])
        return ""


# The console is a terminal: no echo, no pager, no colours, lines as they are.
SHELL_SETUP = ("stty -echo -onlcr cols 1000; export SYSTEMD_PAGER= PAGER=cat SYSTEMD_COLORS=0"
               " TERM=dumb; PS1=''; PS2=''")

DONGLE_ID = "dongle"
DONGLE = {"driver": "usb-serial", "id": DONGLE_ID, "bus": "xhci.0", "chardev": "meter",
          "serial": "TIC0001"}
DONGLE_DEVICE = ",".join(f"{key}={value}" for key, value in DONGLE.items())


# --- the packages -----------------------------------------------------------------


def upgrade_package(deb: pathlib.Path, work: pathlib.Path):
    """The same package under a higher version, as the next release built from this tree
    would come: every file, maintainer script and conffile as they are, only the control
    file's Version raised. Repacked rather than built again: a second build of the same
    sources differs in nothing that an upgrade exercises, and costs minutes. Returns the
    package and the two versions."""
    tree = work / "upgrade"
    subprocess.run(["dpkg-deb", "--raw-extract", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    text = control.read_text()
    fields = dict(re.findall(r"^(Version|Architecture): (.+)$", text, re.M))
    old, new = fields["Version"], fields["Version"] + "+upgrade1"
    control.write_text(re.sub(r"^Version: .+$", f"Version: {new}", text, flags=re.M))
    upgrade = work / f"wattlark_{new}_{fields['Architecture']}.deb"
    subprocess.run(["dpkg-deb", "--build", "-Zxz", str(tree), str(upgrade)], check=True,
                   stdout=subprocess.DEVNULL)
    return upgrade, old, new


def write_payload(path: pathlib.Path, files):
    """Lays the files out on a raw disk image, each from a sector boundary; returns their
    (first sector, size) in the same order."""
    places = []
    with open(path, "wb") as disk:
        for file in files:
            data = file.read_bytes()
            places.append((disk.tell() // 512, len(data)))
            disk.write(data + b"\0" * (-len(data) % 512))
    return places


# --- the test ---------------------------------------------------------------------


class SystemTest:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.passed = self.failed = 0
        self.figures = []
        self.guest = None
        self.boots = 0
        self.sample = args.sample.read_bytes()
        self.meter = None
        frames = harness.whole_frames(self.sample)
        self.sample_values = {label: set() for label in ("BASE", "IINST", "PAPP")}
        for frame in frames:
            for label, value in harness.data_sets(frame).items():
                if label in self.sample_values:
                    self.sample_values[label].add(value)

    def expect_device(self, machine_id):
        """The topics of the device id that the service should derive from this machine id."""
        self.device_id = hmac.new(machine_id.strip().encode(), b"wattlark", hashlib.sha256).hexdigest()
        prefix = f"tavrin/wattlark/{self.device_id}"
        self.available = f"{prefix}/available"
        self.value_topics = {"BASE": f"{prefix}/base", "IINST": f"{prefix}/intensity",
                             "PAPP": f"{prefix}/ap"}
        self.config_topic = f"homeassistant/device/{self.device_id}/config"

    # Bookkeeping.

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            log(f"ok      {name}")
        else:
            self.failed += 1
            log(f"FAILED  {name}{': ' + detail if detail else ''}")
        return condition

    def step(self, name, function):
        """A step whose failure (a time-out, an error) counts as one failed check and ends
        the run: what follows depends on it."""
        try:
            result = function()
        except Failure as error:
            self.check(name, False, str(error))
            raise Abort() from error
        self.check(name, True)
        return result

    # Guest helpers.

    def boot(self):
        self.boots += 1
        self.guest = Guest(self.args, self.work, self.overlay, self.payload, self.boots)
        self.meter = Meter(self.guest.meter_path, self.sample)
        # The dongle is in its socket from power-on, as on a board that boots with it plugged.
        self.meter.connect()
        took = self.guest.wait_for_shell()
        self.check(f"boot {self.boots}: a shell on the virtio console", True)
        return took

    def show(self, *properties):
        text = self.guest.out(f"systemctl show wattlark -p {','.join(properties)}")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def retained(self, topics, count, timeout=10):
        """topic -> payload of the retained messages the guest's broker holds."""
        topic_args = " ".join(f"-t '{topic}'" for topic in topics)
        _, output = self.guest.run(
            f"mosquitto_sub -h 127.0.0.1 --retained-only -v -C {count} -W {timeout} {topic_args} 2>/dev/null",
            timeout + 30)
        found = {}
        for line in output.splitlines():
            topic, _, payload = line.partition(" ")
            found[topic] = payload
        return found

    def listen(self, name, topics):
        """Starts a subscriber in the guest that writes every message published from now on
        (retained ones left out) to /tmp/NAME as "TIME TOPIC PAYLOAD" lines, and waits until
        its subscription is in place: until a probe message of its own comes through."""
        probe = f"system-test/probe/{name}"
        topic_args = " ".join(f"-t '{topic}'" for topic in [probe, *topics])
        self.guest.out(f"(timeout 300 mosquitto_sub -h 127.0.0.1 -R -F '%U %t %p' {topic_args} </dev/null >/tmp/{name} 2>&1 &)")
        self.guest.wait(f"mosquitto_pub -h 127.0.0.1 -t {probe} -m probe && grep -q ' {probe} ' /tmp/{name}", 20,
                        f"the subscriber {name}")

    def fresh(self, name, timeout, since=0.0):
        """The first message that the subscriber NAME got at or after `since` (guest time),
        its probes left out: (time, topic, payload)."""
        select = f"grep -v ' system-test/probe/' /tmp/{name} | awk '$1 >= {since:.6f}'"
        self.guest.wait(f"[ -n \"$({select})\" ]", timeout, f"a fresh message ({name})")
        line = self.guest.out(f"{select} | head -n 1")
        at, topic, payload = (line.split(" ", 2) + ["", ""])[:3]
        return float(at), topic, payload

    def wait_line_open(self, timeout, not_pid="0"):
        """Waits until the service (another process than not_pid) holds /dev/ttyUSB0 open,
        then feeds the meter."""
        took = self.guest.wait(
            f"p=$(systemctl show -p MainPID --value wattlark) && [ \"$p\" != 0 ] && [ \"$p\" != {not_pid} ] &&"
            " ls -l /proc/$p/fd 2>/dev/null | grep -q /dev/ttyUSB0", timeout,
            "the service to open /dev/ttyUSB0")
        self.meter.feeding.set()
        return took

    def values_ok(self, retained):
        bad = []
        for label, topic in self.value_topics.items():
            if retained.get(topic) not in self.sample_values[label]:
                bad.append(f"{label}={retained.get(topic)!r}")
        return not bad, ", ".join(bad)

    def journal(self, arguments, pattern=None, ignore_case=False):
        """The guest's journal, or its lines that match an extended regular expression."""
        keep = f" | grep -E{'i' if ignore_case else ''} '{pattern}'" if pattern else ""
        _, output = self.guest.run(f"journalctl --no-pager -q {arguments} 2>&1{keep}", 60)
        return output

    # The life of the service, in the README's order.

    def run(self):
        self.overlay = self.work / "overlay.qcow2"
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        str(self.args.image / "disk.raw"), str(self.overlay)], check=True)
        deb = self.args.deb
        upgrade, old_version, new_version = upgrade_package(deb, self.work)
        # The packages go in on a disk of their own, as raw bytes at sector boundaries.
        self.payload = self.work / "payload.raw"
        places = dict(zip((deb, upgrade), write_payload(self.payload, (deb, upgrade))))

        def copy_in(package):
            sector, size = places[package]
            g.out(f"dd if=/dev/vdb bs=512 skip={sector} count={-(-size // 512)} status=none"
                  f" | head -c {size} >/root/{package.name}")

        boot_time = self.boot()
        self.figures.append(("boot to a shell", f"{boot_time:.0f} s"))
        g = self.guest
        uname = g.out("uname -srm")
        log(f"guest: {uname}")
        self.check(f"boot: the kernel runs as {BOARDS[self.args.arch]['machine']}",
                   uname.endswith(" " + BOARDS[self.args.arch]["machine"]), uname)
        # The image leaves /etc/machine-id empty: the first boot made this board's own.
        self.expect_device(g.out("cat /etc/machine-id"))

        # 1-2. Get the package onto the board and install it with apt.
        deb_name = deb.name
        copy_in(deb)
        started = time.monotonic()
        status, output = g.run(f"cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./{deb_name} 2>&1", 300)
        install_time = time.monotonic() - started
        if not self.check("install: apt install ./" + deb_name, status == 0, output[-2000:]):
            raise Failure("the package did not install")
        self.figures.append(("install", f"{install_time:.0f} s"))
        groups = g.out("id -nG wattlark").split()
        self.check("install: the user wattlark is in dialout", "dialout" in groups, " ".join(groups))
        _, enabled = g.run("systemctl is-enabled wattlark")
        _, active = g.run("systemctl is-active wattlark")
        self.check("install: the service is enabled and not started",
                   enabled == "enabled" and active == "inactive", f"{enabled}, {active}")
        mode = g.out("stat -c '%a %U %G' /etc/wattlark/wattlark.conf")
        self.check("install: the configuration file is 0640 root:wattlark", mode == "640 root wattlark", mode)
        status, page = g.run("man -P cat wattlark 2>&1 | head -n 20")
        self.check("install: man wattlark", status == 0 and "wattlark" in page and "SYNOPSIS" in page.upper(), page[:300])
        status, verify = g.run("systemd-analyze verify wattlark.service 2>&1")
        self.check("install: systemd-analyze verify on the installed unit", status == 0 and not verify, verify)

        # 3. The broker and the meter's line, as a user writes them in the file.
        g.out("printf '%s\\n' tty=/dev/ttyUSB0 mqtt=mqtt://127.0.0.1:1883 >>/etc/wattlark/wattlark.conf")
        g.wait("systemctl is-active -q mosquitto", 60, "mosquitto in the guest")
        g.wait("udevadm settle && [ -c /dev/ttyUSB0 ]", 30, "the dongle as /dev/ttyUSB0")
        owner = g.out("stat -L -c '%U %G' /dev/ttyUSB0")
        self.check("dongle: /dev/ttyUSB0 by ftdi_sio, group dialout",
                   owner == "root dialout" and "ftdi_sio" in g.out("readlink -f /sys/class/tty/ttyUSB0/device/driver"),
                   owner)

        # 4. Start it.
        self.listen("first", self.value_topics.values())
        start_at = float(g.out("date +%s.%N; systemctl enable --now wattlark >/dev/null 2>&1").split()[0])
        self.step("start: the service opens the line", lambda: self.wait_line_open(30))
        first_at, _, _ = self.step("start: a first value", lambda: self.fresh("first", 60))
        first_value = first_at - start_at
        self.figures.append(("start to the first retained value", f"{first_value:.1f} s"))
        state = self.show("MainPID", "ActiveState", "NRestarts")
        user = g.out(f"ps -o user= -p {state['MainPID']}")
        self.check("start: runs as wattlark, active, no restart",
                   user == "wattlark" and state["ActiveState"] == "active" and state["NRestarts"] == "0",
                   f"{user} {state}")
        topics = [self.config_topic, self.available, *self.value_topics.values()]
        retained = self.retained(topics, len(topics))
        try:
            ids = json.loads(retained[self.config_topic])["dev"]["ids"]
        except (KeyError, TypeError, ValueError) as error:
            ids = f"none ({error!r})"
        self.check("start: discovery document under the device id from the machine id",
                   ids == [self.device_id], f"{ids}; retained: {list(retained)}")
        self.check("start: \"online\" retained", retained.get(self.available) == "online", str(retained.get(self.available)))
        ok, detail = self.values_ok(retained)
        self.check("start: BASE, IINST and PAPP retained, values of the sample", ok, detail)
        conf_line = self.journal("-u wattlark -o cat", "msg=configuration")
        self.check("start: the log shows the configuration in use",
                   "tty=/dev/ttyUSB0" in conf_line and f"deviceid={self.device_id}" in conf_line, conf_line)

        # The sandbox, live.
        status, security = g.run("systemd-analyze security --no-pager wattlark.service 2>&1")
        score = re.search(r"Overall exposure level for wattlark\.service: ([0-9.]+)", security)
        self.check(f"sandbox: live exposure at most {EXPOSURE_LIMIT}",
                   score is not None and float(score.group(1)) < EXPOSURE_LIMIT,
                   score.group(0) if score else security[-500:])
        if score:
            self.figures.append(("live exposure", score.group(1)))
        self.exposure = score.group(1) if score else None

        # CPU and memory over a fixed stretch of real-pace input.
        pid = self.show("MainPID")["MainPID"]
        # Time on a CPU in nanoseconds, every thread: finer than the clock ticks of utime and
        # stime, which miss most of the short, regular wake-ups of a line at 1200 baud.
        def cpu_ns():
            return sum(int(line.split()[0]) for line in g.out(f"cat /proc/{pid}/task/*/schedstat").splitlines())
        before = cpu_ns()
        sent = self.meter.sent
        time.sleep(MEASURE_SECONDS)  # a measuring interval, not a wait for an event
        after = cpu_ns()
        fed = self.meter.sent - sent
        memory = g.out(f"cat /proc/{pid}/status /proc/{pid}/smaps_rollup")
        kb = {}
        for line in memory.splitlines():
            key, _, value = line.partition(":")
            if value.split() and value.split()[0].isdigit():
                kb[key] = int(value.split()[0])
        private = kb.get("Private_Clean", 0) + kb.get("Private_Dirty", 0)
        cpu_share = (after - before) / 1e9 / MEASURE_SECONDS * 100
        self.figures.append((f"CPU over {MEASURE_SECONDS} s at 1200 baud ({fed} bytes fed)",
                             f"{(after - before) / 1e6:.0f} ms ({cpu_share:.2f} % of the emulated core)"))
        self.figures.append(("resident / private memory", f"{kb.get('VmRSS', 0) / 1024:.2f} / {private / 1024:.2f} MiB"))

        # 5. SIGKILL: systemd brings it back within its restart delay, values flow again.
        # The meter pauses, as bytes written with no reader would come later in a burst; the
        # new process gets them as soon as it has the line.
        self.listen("afterkill", self.value_topics.values())
        self.meter.feeding.clear()
        old_pid = pid
        killed_at = float(g.out("date +%s.%N; systemctl kill -s KILL wattlark"))
        self.step("SIGKILL: back, the line open", lambda: self.wait_line_open(60, not_pid=old_pid))
        fresh_at, _, _ = self.step("SIGKILL: a fresh value after the restart",
                                   lambda: self.fresh("afterkill", 60, since=killed_at))
        state = self.show("MainPID", "ActiveState", "NRestarts")
        self.check("SIGKILL: restarted once, by itself",
                   state["MainPID"] not in ("0", old_pid) and state["ActiveState"] == "active" and state["NRestarts"] == "1",
                   str(state))
        self.figures.append(("SIGKILL to a fresh value", f"{fresh_at - killed_at:.1f} s"))

        # 5b. A hung service: SIGSTOP freezes every thread, so no ping reaches the watchdog;
        # systemd ends the process (its SIGABRT goes with a SIGCONT) and starts it again.
        self.listen("afterstop", self.value_topics.values())
        self.meter.feeding.clear()
        old_pid = state["MainPID"]
        restarts = int(state["NRestarts"])
        stopped_at = float(g.out(f"date +%s.%N; kill -STOP {old_pid}").split()[0])
        took = self.step("watchdog: a stopped service ended and started again",
                         lambda: g.wait(f"p=$(systemctl show -p MainPID --value wattlark) && [ \"$p\" != 0 ] &&"
                                        f" [ \"$p\" != {old_pid} ]", 120, "a new main process"))
        self.check("watchdog: a new process within a minute of the stop", took < 60, f"{took:.1f} s")
        self.step("watchdog: back, the line open", lambda: self.wait_line_open(60, not_pid=old_pid))
        fresh_at, _, _ = self.step("watchdog: a fresh value after the restart",
                                   lambda: self.fresh("afterstop", 60, since=stopped_at))
        self.figures.append(("SIGSTOP to a fresh value", f"{fresh_at - stopped_at:.1f} s"))
        why = self.journal(f"-u wattlark --since=@{int(stopped_at)} -o cat", "Watchdog timeout|status=6/ABRT|signal=ABRT")
        state = self.show("MainPID", "ActiveState", "NRestarts")
        self.check("watchdog: the journal names the timeout, restarted once, active",
                   "Watchdog timeout" in why and int(state["NRestarts"]) == restarts + 1
                   and state["ActiveState"] == "active", f"{why!r} {state}")
        topics = [self.available, *self.value_topics.values()]
        retained = self.retained(topics, len(topics))
        ok, detail = self.values_ok(retained)
        self.check("watchdog: \"online\" and the sample's values retained again",
                   retained.get(self.available) == "online" and ok, f"{retained.get(self.available)} {detail}")
        status, security = g.run("systemd-analyze security --no-pager wattlark.service 2>&1")
        score = re.search(r"Overall exposure level for wattlark\.service: ([0-9.]+)", security)
        self.check("watchdog: live exposure unchanged",
                   score is not None and self.exposure is not None and score.group(1) == self.exposure,
                   f"{score.group(1) if score else security[-500:]} (was {self.exposure})")

        # 6. The dongle unplugged: an orderly end, then status 255 every 5 s, never "failed".
        self.meter.feeding.clear()
        unplugged_at = g.out("date +%s")
        restarts = int(state["NRestarts"])
        g.qmp_command("device_del", id=DONGLE_ID)
        self.step("unplug: frame read error",
                  lambda: g.wait(f"journalctl -q -u wattlark --since=@{unplugged_at} -o cat | grep -q 'frame read error'",
                                 30, "frame read error"))
        retained = self.retained([self.available], 1)
        self.check("unplug: \"offline\" retained", retained.get(self.available) == "offline", str(retained))
        self.step("unplug: linky error and status 255, twice",
                  lambda: g.wait(f"[ $(journalctl -q -u wattlark --since=@{unplugged_at} -o cat | grep -c 'linky error') -ge 2 ]",
                                 40, "two failed starts without the dongle"))
        # systemd writes "Deactivated successfully" for status 0, the status itself otherwise.
        exits = self.journal(f"-u wattlark --since=@{unplugged_at} -o cat",
                             "Main process exited|Deactivated successfully")
        statuses = ["0" if "Deactivated" in line else "".join(re.findall(r"status=(\d+)", line))
                    for line in exits.splitlines()]
        self.check("unplug: status 0 at the cable pull, then 255",
                   statuses[:1] == ["0"] and set(statuses[1:]) == {"255"} and len(statuses) >= 3, exits)
        # From each end to systemd's next restart: its delay alone. The time between two
        # attempts also holds the start of the program, which an emulated core on a busy host
        # can stretch past 15 s (arm64 beside other builds: 22 s).
        events = self.journal(f"-u wattlark --since=@{unplugged_at} -o short-unix",
                              "Main process exited|Deactivated successfully|Scheduled restart").splitlines()
        gaps = [float(restart.split()[0]) - float(end.split()[0]) for end, restart in zip(events, events[1:])
                if "Scheduled restart" not in end and "Scheduled restart" in restart]
        self.check("unplug: a new attempt every restart delay",
                   gaps and all(RESTART_DELAY <= gap < 3 * RESTART_DELAY for gap in gaps), str(gaps))
        state = self.show("ActiveState", "NRestarts", "Result")
        self.check("unplug: systemd never gives up",
                   state["ActiveState"] in ("active", "activating") and int(state["NRestarts"]) > restarts + 1,
                   str(state))

        # Plugged back: fresh values within seconds and "online".
        self.listen("replug", self.value_topics.values())
        plugged = time.monotonic()
        g.qmp_command("device_add", **DONGLE)
        self.step("replug: the service opens the line again", lambda: self.wait_line_open(30))
        self.step("replug: fresh values", lambda: self.fresh("replug", 60))
        self.figures.append(("replug to a fresh value", f"{time.monotonic() - plugged:.1f} s"))
        retained = self.retained([self.available], 1)
        self.check("replug: \"online\" retained", retained.get(self.available) == "online", str(retained))

        # 7. An upgrade over the running service, with the configuration as the user edited it:
        # the file stays byte for byte without a question (apt's standard input is not a
        # terminal: a conffile prompt would fail the installation), and the new binary takes
        # over within seconds, without a failed start.
        conf = "/etc/wattlark/wattlark.conf"
        conf_before = g.out(f"sha256sum {conf}; stat -c '%a %U %G' {conf}")
        old_pid = self.show("MainPID")["MainPID"]
        old_inode = g.out(f"stat -L -c %i /proc/{old_pid}/exe")
        copy_in(upgrade)
        # A new process publishes every value once, the old one only what changes: listen
        # from before the upgrade, count from the new process's start.
        self.listen("upgrade", self.value_topics.values())
        upgrade_from = int(float(g.out("date +%s.%N")))
        started = time.monotonic()
        status, output = g.run(f"cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./{upgrade.name} 2>&1", 300)
        self.figures.append(("upgrade: apt install", f"{time.monotonic() - started:.0f} s"))
        version = g.out("dpkg-query -W -f '${Version}' wattlark")
        if not self.check(f"upgrade: apt install {old_version} -> {new_version} over the running service",
                          status == 0 and version == new_version, f"{version}\n{output[-2000:]}"):
            raise Failure("the upgrade did not install")
        conf_after = g.out(f"sha256sum {conf}; stat -c '%a %U %G' {conf}")
        beside = g.out("ls -A /etc/wattlark")
        self.check("upgrade: the edited configuration kept byte for byte, nothing beside it",
                   conf_after == conf_before and beside == "wattlark.conf" and "Configuration file" not in output,
                   f"{conf_before} -> {conf_after}; /etc/wattlark: {beside}")
        # The restart is part of the installation (postinst); by the time apt returns, the
        # process is the new binary's: the inode of /usr/bin/wattlark that dpkg put there.
        state = self.show("MainPID", "ActiveState", "UnitFileState")
        running = g.run(f"stat -L -c %i /proc/{state['MainPID']}/exe; readlink /proc/{state['MainPID']}/exe")[1].split("\n")
        self.check("upgrade: the service runs the new binary, still enabled",
                   state["MainPID"] not in ("0", old_pid) and state["ActiveState"] == "active"
                   and state["UnitFileState"] == "enabled" and running[0] != old_inode
                   and running[0] == g.out("stat -c %i /usr/bin/wattlark") and running[1:] == ["/usr/bin/wattlark"],
                   f"{state}, exe {running}, was {old_pid} inode {old_inode}")
        starts = [float(line.split()[0]) for line in self.journal(
            f"-u wattlark --since=@{upgrade_from} -o short-unix", "Started ").splitlines()]
        self.check("upgrade: the service started once", len(starts) == 1, str(starts))
        restarted_at = starts[-1] if starts else 0.0
        self.step("upgrade: the line open", lambda: self.wait_line_open(30, not_pid=old_pid))
        fresh_at, _, _ = self.step("upgrade: fresh values", lambda: self.fresh("upgrade", 60, since=restarted_at))
        self.figures.append(("upgrade: restart to a fresh value", f"{fresh_at - restarted_at:.1f} s"))
        topics = [self.available, *self.value_topics.values()]
        retained = self.retained(topics, len(topics))
        ok, detail = self.values_ok(retained)
        self.check("upgrade: \"online\" and the sample's values retained",
                   retained.get(self.available) == "online" and ok, f"{retained.get(self.available)} {detail}")
        # The old process ends with SIGTERM (status 0), the new one starts once: no error,
        # no restart that systemd scheduled itself, no failure.
        trouble = self.journal(f"-u wattlark --since=@{upgrade_from} -o cat",
                               "linky error|status=[1-9]|Scheduled restart|Failed|failed")
        self.check("upgrade: no failed start in the journal", not trouble.strip(), trouble)

        # 8. A reboot: the service comes back by itself and publishes.
        self.meter.close()
        g.shell.sendall(b"systemctl reboot\n")
        if not self.check("reboot: the guest shuts down", g.wait_ended(180)):
            raise Abort()
        g.stop()
        boot_time = self.boot()
        g = self.guest
        self.figures.append(("reboot to a shell", f"{boot_time:.0f} s"))
        g.wait("systemctl is-active -q mosquitto", 60, "mosquitto in the guest")
        self.listen("reboot", self.value_topics.values())
        self.step("reboot: the service opens the line", lambda: self.wait_line_open(90))
        self.step("reboot: fresh values", lambda: self.fresh("reboot", 60))
        # The service may start a moment before udev has made /dev/ttyUSB0: one failed start,
        # 5 s lost, is what the README says that costs, and all it may cost.
        exits = re.findall(r"status=(\d+)", self.journal("-b -u wattlark -o cat", "Main process exited"))
        errors = self.journal("-b -u wattlark -o cat", "linky error").count("linky error")
        self.check("reboot: at most one failed start while the dongle is not there yet",
                   errors <= 1 and exits == ["255"] * errors, f"{errors} linky errors, exits {exits}")
        self.figures.append(("failed starts at boot", str(errors)))
        conf_line = self.journal("-b -u wattlark -o cat", "msg=configuration")
        self.check("reboot: the same device id", f"deviceid={self.device_id}" in conf_line, conf_line)

        # Nothing denied over the whole run, every boot: the sandbox let the service work.
        denials = self.journal("-o cat", "seccomp|type=1326|apparmor=\"DENIED\"|avc: +denied")
        # A start just as the dongle comes (at boot, or plugged back) may find the node before
        # udev has handed it to dialout: one such failed start per plug, the next one opened
        # the line (checked above). That is the order of udev and systemd, not the sandbox.
        own = self.journal("-u wattlark -o cat", "EPERM|not permitted|permission denied|denied",
                           ignore_case=True).splitlines()
        udev_race = 'msg="linky error" error="open /dev/ttyUSB0: permission denied"'
        if sum(udev_race in line for line in own) <= 2:
            own = [line for line in own if udev_race not in line]
        own = "\n".join(own)
        self.check("sandbox: no seccomp, audit or denial line in the journal", not denials.strip(), denials)
        self.check("sandbox: no EPERM or denied access in the service's log", not own.strip(), own)

        # 9. Stop: status 0 and "offline" retained.
        g.out("systemctl stop wattlark")
        state = self.show("ExecMainStatus", "ActiveState")
        retained = self.retained([self.available], 1)
        self.check("stop: status 0, \"offline\" retained",
                   state == {"ExecMainStatus": "0", "ActiveState": "inactive"} and retained.get(self.available) == "offline",
                   f"{state} {retained}")

        # 10. Remove keeps the configuration and masks the unit; purge takes both.
        status, output = g.run("DEBIAN_FRONTEND=noninteractive apt remove -y wattlark 2>&1", 180)
        _, enabled = g.run("systemctl is-enabled wattlark 2>&1")
        self.check("remove: configuration kept, unit masked",
                   status == 0 and g.run("[ -f /etc/wattlark/wattlark.conf ]")[0] == 0 and enabled == "masked",
                   f"{enabled}\n{output[-500:]}")
        status, output = g.run("DEBIAN_FRONTEND=noninteractive apt purge -y wattlark 2>&1", 180)
        left = g.out("ls -d /etc/wattlark /lib/systemd/system/wattlark.service /usr/bin/wattlark"
                     " /etc/systemd/system/multi-user.target.wants/wattlark.service"
                     " /etc/systemd/system/wattlark.service 2>/dev/null; true")
        _, enabled = g.run("systemctl is-enabled wattlark 2>&1")
        self.check("purge: configuration and unit gone", status == 0 and not left and enabled != "masked",
                   f"{left} {enabled}\n{output[-500:]}")

    def report_failure(self, interrupted=False):
        if self.guest is None:
            return
        log("--- the service's journal ---")
        with contextlib.suppress(Exception):
            # Interrupted, QEMU goes at once: no more commands in the guest.
            if not interrupted and self.guest.process.poll() is None and self.guest.shell is not None:
                log(self.journal("-u wattlark -n 80"))
        log("--- the last commands in the guest ---")
        for command, status, output in self.guest.transcript[-12:]:
            log(f"$ {command}\n{output[-1500:]}\n[status {status}]")
        log("--- console tail ---")
        log(self.guest.console_tail())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=sorted(BOARDS), required=True)
    parser.add_argument("--image", type=pathlib.Path, required=True)
    parser.add_argument("--deb", type=pathlib.Path, required=True)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--sample", type=pathlib.Path, required=True)
    args = parser.parse_args()

    def interrupted(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    signal.signal(signal.SIGTERM, interrupted)

    test = SystemTest(args)
    started = time.monotonic()
    interrupted = False
    try:
        test.run()
    except Abort:
        pass
    except Failure as error:
        test.check("the run went to its end", False, str(error))
    except KeyboardInterrupt:
        interrupted = True
        test.check("the run went to its end", False, "interrupted")
    except Exception as error:  # a fault of the test itself: still stop QEMU, still count it
        traceback.print_exc()
        test.check("the run went to its end", False, repr(error))
    finally:
        if test.failed:
            test.report_failure(interrupted)
        if test.meter is not None:
            test.meter.close()
        if test.guest is not None:
            test.guest.stop()
    board = BOARDS[args.arch]
    log(f"figures ({args.arch}: an emulated {board['cpu']} under TCG on this host; compare only with"
        " other runs of this test):")
    for name, value in test.figures:
        log(f"  {name}: {value}")
    log(f"  whole run: {time.monotonic() - started:.0f} s")
    verdict = f"{test.passed} passed, {test.failed} failed"
    log(verdict)
    (args.work / "verdict").write_text(verdict + "\n")
    return 0 if test.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
