#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The emulated board: qemu-system-mips (malta) on our kernel and initramfs, its two lines
wired to the simulated peers on host pseudo-terminals, its web server forwarded to loopback.

  board.py --image DIR --bin DIR shell      a shell on the console for a person to try
  board.py --image DIR --bin DIR scenario   the scripted cases; exit status 0 when all pass

The host holds each line's pty master for the whole run, because qemu keeps the slave open
from start to end: a peer started per case inherits the master, so each case gets the
scenario it needs on the same line. ttyS1 (/dev/ttyATH0 on the board) is the controller's
line, ttyS2 the firmware target's."""

import argparse
import html
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
IMAGE_ON_BOARD = "/usr/share/boardtools/blink.hex"
TARGET_LINE = "/dev/ttyS2"
CONTROLLER_DEVICE = "/dev/ttyATH0"
BOOT_LIMIT = 120  # seconds; the board boots in a few
COMMAND_LIMIT = 90  # no case may take longer, whatever hangs
# A bound on a case's time only where time tells a fault apart, never how fast the emulated
# board runs: a query or upload that a line held by XOFF ends must not wait out the driver's
# 30 s closing time.
BEFORE_CLOSING_WAIT = 25
READY_LIMIT = 30  # a peer's first line, on a loaded machine
POWER_OFF_LIMIT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Line:
    """A pty whose slave qemu opens as a UART's host side; the master stays here."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def drain(self):
        """Drops what the board sent while no peer listened."""
        while select.select([self.master], [], [], 0.05)[0]:
            try:
                if not os.read(self.master, 4096):
                    return
            except OSError:
                return


class Board:
    def __init__(self, image, interactive=False):
        self.controller_line = Line()
        self.target_line = Line()
        self.http_port = free_port()
        command = [
            "qemu-system-mips", "-M", "malta", "-cpu", "24Kc", "-m", "128",
            "-kernel", os.path.join(image, "vmlinux"),
            "-initrd", os.path.join(image, "initramfs.cpio.gz"),
            "-append", "console=ttyS0 quiet",
            "-display", "none", "-vga", "none", "-no-reboot",
            "-serial", "mon:stdio" if interactive else "stdio",
            "-chardev", "serial,id=controller,path=" + self.controller_line.path,
            "-serial", "chardev:controller",
            "-chardev", "serial,id=target,path=" + self.target_line.path,
            "-serial", "chardev:target",
            # The guest reaches nothing; the host reaches its port 80 on loopback only.
            "-global", "pcnet.romfile=",  # x86 boot code, nothing to a MIPS guest
            "-nic", "user,model=pcnet,restrict=on,hostfwd=tcp:127.0.0.1:%d-:80" % self.http_port,
        ]
        if not interactive:
            command += ["-monitor", "none"]
        self.started = time.monotonic()
        if interactive:
            self.qemu = subprocess.Popen(command)
            return
        self.qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.output = b""
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.qemu.stdout.read1(65536)
            with self.cond:
                if not chunk:
                    self.output += b"\n@@qemu-ended\n"
                    self.cond.notify_all()
                    return
                self.output += chunk
                self.cond.notify_all()

    def expect(self, pattern, limit):
        """Waits for a console line matching pattern; returns the match, consuming the
        console up to it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                found = regex.search(self.output)
                if found:
                    self.output = self.output[found.end():]
                    return found
                if b"@@qemu-ended" in self.output:
                    raise RuntimeError("qemu ended; console: %r" % self.output[-2000:])
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no %r within %d s; console: %r"
                                       % (pattern, limit, self.output[-2000:]))
                self.cond.wait(left)

    def send(self, text):
        self.qemu.stdin.write(text.encode() + b"\n")
        self.qemu.stdin.flush()

    def boot(self):
        found = self.expect(rb"board: ready ([0-9.]+)\r?\n", BOOT_LIMIT)
        self.boot_seconds = time.monotonic() - self.started
        self.kernel_uptime = float(found.group(1))
        # No echo and no prompt, so the console carries only what the cases print.
        self.send("stty -echo; PS1=''; PS2=''")
        self.send(RUN_FUNCTION)
        self.send("echo @@sync")
        self.expect(rb"@@sync\r?\n", 30)

    def run(self, command, limit=COMMAND_LIMIT):
        """Runs a shell command on the board; returns (status, stdout bytes, stderr bytes,
        wall seconds measured in the guest)."""
        self.send("run " + shlex.quote(command))
        found = self.expect(rb"@@out ([0-9a-f]*)\r?\n@@err ([0-9a-f]*)\r?\n"
                            rb"@@done (\d+) ([0-9.]+) ([0-9.]+)\r?\n", limit)
        return (int(found.group(3)), bytes.fromhex(found.group(1).decode()),
                bytes.fromhex(found.group(2).decode()),
                float(found.group(5)) - float(found.group(4)))

    def shell(self, command, limit=COMMAND_LIMIT):
        """Runs a setup command; fails unless it exits 0."""
        status, out, err, _ = self.run(command, limit)
        if status != 0:
            raise RuntimeError("%s: status %d, %r %r" % (command, status, out, err))
        return out

    def put_file(self, path, data):
        """Writes bytes into a board file through the console, in lines well under the
        terminal's 4 KiB line limit."""
        self.shell(": > " + path)
        for at in range(0, len(data), 600):
            escaped = "".join("\\%03o" % b for b in data[at:at + 600])
            self.shell("printf '%s' >> %s" % (escaped, path))

    def power_off(self):
        """Leaves the console's shell, after which init powers the board off. Returns whether
        qemu then ended by itself, with status 0; else it is killed."""
        if self.qemu.poll() is None:
            try:
                self.send("exit")
            except OSError:
                pass
            try:
                self.qemu.wait(POWER_OFF_LIMIT)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
                return False
        return self.qemu.returncode == 0


# Each program's output goes to files, then to the console as hex: the console's own line
# discipline would otherwise turn every LF into CR LF and hide what the program wrote.
RUN_FUNCTION = (
    "run() { t0=$(cut -d' ' -f1 /proc/uptime); eval \"$1\" >/tmp/o 2>/tmp/e </dev/null; "
    "rc=$?; t1=$(cut -d' ' -f1 /proc/uptime); "
    "echo \"@@out $(hexdump -v -e '1/1 \"%02x\"' /tmp/o)\"; "
    "echo \"@@err $(hexdump -v -e '1/1 \"%02x\"' /tmp/e)\"; echo \"@@done $rc $t0 $t1\"; }")


def wait_for(test):
    """A board command that ends once the shell test holds; after 1000 tries (10 s or more)
    it says on standard error that the test never held, and the case fails rather than
    hangs."""
    return ("n=0; until %s || [ $n -ge 1000 ]; do sleep 0.01; n=$((n + 1)); done; "
            "%s || echo 'never: %s' >&2" % (test, test, test))


def hold_in_background(device, holder):
    """A board command: busybox flock holds device in the background while it runs the shell
    command holder; the command ends once it holds the lock (its child has written /tmp/held,
    its pid). What the holder prints goes nowhere."""
    return ("rm -f /tmp/held; flock %s sh -c %s >/dev/null 2>&1 & %s"
            % (device, shlex.quote("echo $$ >/tmp/held; " + holder), wait_for("[ -s /tmp/held ]")))


def held_by_another(device, holder, then):
    """A board command: the command then, run while the holder holds device (as
    hold_in_background); its status and output are the whole command's."""
    return "%s; %s; status=$?; wait; (exit $status)" % (hold_in_background(device, holder), then)


def lock_file(device):
    """The lock file that busybox microcom names after the device path as given."""
    return "/var/lock/LCK.." + device.rsplit("/", 1)[1]


def held_by_microcom(device, keys, then):
    """A board command: the command then, run once busybox microcom, attached to device in the
    background, has made its lock file; microcom's pid is in /tmp/held. The shell command keys
    types into it: ^X (\\030) makes it let go, an end of input leaves it attached until the
    command kills it after then. Its status and output are the whole command's."""
    return ("rm -f /tmp/held; %s | microcom %s >/dev/null 2>&1 & echo $! >/tmp/held; %s; %s; "
            "status=$?; kill $(cat /tmp/held) 2>/dev/null; wait; (exit $status)"
            % (keys, device, wait_for("[ -e %s ]" % lock_file(device)), then))


def numbered_report(n):
    """The numbered controller's report to its command number n."""
    return ("Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings %d\nT1 T2 T3\n-- -- --\n"
            "%d.01 %d.02 %d.03\n" % (n, n, n, n)).encode()


def read_line_within(stream, limit):
    """The next line of a child's output pipe, or what came of it by the deadline: a peer
    that neither speaks nor ends must not hold the stage up."""
    deadline = time.monotonic() + limit
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line


class Peer:
    """A simulated peer on a board line, for one case."""

    def __init__(self, line, command):
        line.drain()
        self.process = subprocess.Popen(
            command, pass_fds=(line.master,), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)

    def wait_ready(self, ready, limit=30):
        """Waits until ready() holds, so the board's program cannot start before its peer
        listens (a loaded machine may take a while to start one)."""
        deadline = time.monotonic() + limit
        while not ready():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the peer did not get ready: %r" % self.process.args)
            time.sleep(0.02)

    def finish(self):
        """Ends the peer; returns its standard output."""
        self.process.stdin.close()
        self.process.stdin = None  # so that communicate does not flush it
        try:
            self.process.wait(3)
        except subprocess.TimeoutExpired:
            self.process.terminate()
        out, err = self.process.communicate(timeout=20)
        return out.decode(errors="replace") + err.decode(errors="replace")


class Scenario:
    def __init__(self, board, bindir, work, only=""):
        self.board = board
        self.only = only
        self.bindir = bindir
        self.work = work
        self.failures = []
        self.times = []
        self.reference = None

    def wanted(self, name):
        return self.only in name

    def check(self, name, condition, detail=""):
        print("%s: %s%s" % ("ok" if condition else "FAILED", name,
                            "" if condition else "\n    " + detail.replace("\n", "\n    ")))
        if not condition:
            self.failures.append(name)

    def timed(self, program, seconds):
        self.times.append((program, seconds))

    # ---- the board itself ----------------------------------------------------------
    def boot_cases(self):
        """What every case relies on: pauses that last, and the web server running the page."""
        name = "boot: sleep 1 sleeps a second of the board's uptime"
        if self.wanted(name):
            status, _, _, seconds = self.board.run("sleep 1")
            # Without 32-bit time calls, musl's pauses fail at once and last nothing.
            self.check(name, status == 0 and seconds >= 0.95,
                       "status %d, %.2f s" % (status, seconds))
        name = "boot: the status page inside the board declares its 6 values"
        if self.wanted(name):
            peer = self.controller("numbered")
            status, out, err, _ = self.board.run(
                'wget -q -O - http://127.0.0.1/cgi-bin/status.cgi | grep -c "^var "')
            record = peer.finish()
            self.check(name, status == 0 and out == b"6\n",
                       "status %d\nout %r\nerr %r\npeer:\n%s" % (status, out, err, record))

    # ---- tempquery -----------------------------------------------------------------
    def controller(self, scenario, lifetime=60):
        peer = Peer(self.board.controller_line,
                    [os.path.join(self.bindir, "sim_controller"), "--timeout", str(lifetime),
                     "--master-fd", str(self.board.controller_line.master), scenario])
        line = read_line_within(peer.process.stdout, READY_LIMIT)
        if line.strip() != b"ready":
            raise RuntimeError("the controller did not get ready: %r" % line)
        return peer

    def tempquery_cases(self):
        report = ("Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings 2\nT1 T2 T3\n"
                  "-- -- --\n23.50 24.00 24.50\n").encode()
        asked = 'received "\\rtemp\\r" echo off 9600'
        cases = [
            # name, scenario, expected output, times asked, most seconds (or None)
            ("tempquery: 85.00, asked again, with nothing else holding the port",
             "requery-once", report, 2, None),
            ("tempquery: a silent controller ends in ERROR", "silent", b"\nERROR\n", 1, None),
            # The first report reads 85.00, with XOFF before its last line. The port stays
            # open, locked, across both exchanges, so the driver keeps the output stopped: the
            # second command never goes out, and the limit ends the query.
            ("tempquery: a controller that sends XOFF", "xoff", b"\nERROR\n", 1,
             BEFORE_CLOSING_WAIT),
        ]
        for name, scenario, expected, asked_times, most in cases:
            if not self.wanted(name):
                continue
            peer = self.controller(scenario)
            status, out, err, seconds = self.board.run("tempquery")
            record = peer.finish()
            self.timed("tempquery (%s)" % scenario, seconds)
            self.check(name, status == 0 and out == expected and err == b""
                       and record.count(asked) == asked_times
                       and (most is None or seconds <= most),
                       "status %d, %.2f s\nout %r\nerr %r\npeer:\n%s"
                       % (status, seconds, out, err, record))

    def tempquery_line_cases(self):
        asked = 'received "%s\\rtemp\\r" echo off 9600\n'
        report = numbered_report(1)
        cases = [
            # name, label of its time, command, its output, what the controller received.
            # What it prints and what the controller received tell each fault apart: a
            # tempquery that waited for nothing, or for its parent, or read pieces of lines.
            # The holder writes "released" to the line as it lets go: a tempquery that waited
            # sends its command after it, one that did not before it.
            ("tempquery: waits for the port that another program holds with flock for 3 s",
             "flock held by another",
             held_by_another(CONTROLLER_DEVICE,
                             "sleep 3; printf released >%s" % CONTROLLER_DEVICE, "tempquery"),
             report, asked % "released"),
            ("tempquery: waits for the port that microcom holds for 3 s",
             "microcom attached 3 s",
             held_by_microcom(CONTROLLER_DEVICE, "{ sleep 3; printf 'released\\030'; }",
                              "tempquery"),
             report, asked % "released"),
            # Held past its wait, it gives up without a word to the controller.
            ("tempquery: a port that microcom holds throughout ends in ERROR, nothing sent",
             "microcom attached throughout", held_by_microcom(CONTROLLER_DEVICE, "true",
                                                               "tempquery"),
             b"\nERROR\n", ""),
            # Waiting for its own parent's lock would end in ERROR after the 10 s limit.
            ("tempquery: runs at once when its parent holds the port with flock",
             "flock held by its parent", "flock %s tempquery" % CONTROLLER_DEVICE, report,
             asked % ""),
            ("tempquery: runs at once when its parent shell hands down the port's flock",
             "flock handed down", "( flock 9; tempquery ) 9<>%s" % CONTROLLER_DEVICE, report,
             asked % ""),
            # A program that polls the line leaves it raw with no minimum count: reads then
            # end with whatever the UART has delivered, pieces of lines.
            ("tempquery: reads a whole report on a line another program left raw",
             "line left raw, min 0 time 0",
             "stty -F %s -icanon min 0 time 0 && tempquery" % CONTROLLER_DEVICE, report,
             asked % ""),
        ]
        for name, label, command, expected, received in cases:
            if not self.wanted(name):
                continue
            peer = self.controller("numbered")
            status, out, err, seconds = self.board.run(command)
            record = peer.finish()
            self.timed("tempquery (%s)" % label, seconds)
            self.check(name, status == 0 and out == expected and err == b""
                       and record == received,
                       "status %d, %.2f s\nout %r\nerr %r\npeer:\n%s"
                       % (status, seconds, out, err, record))

    # ---- hexflash ------------------------------------------------------------------
    def target(self, *options, line=None):
        """The simulated target on the target's line, or on line."""
        line = line or self.board.target_line
        record = os.path.join(self.work, "record")
        data = os.path.join(self.work, "data")
        for path in (record, data):
            if os.path.exists(path):
                os.unlink(path)
        peer = Peer(line,
                    [os.path.join(self.bindir, "sim_target"), "--master-fd", str(line.master),
                     "--record", record, "--data", data, "--timeout", "80"] + list(options))
        peer.wait_ready(lambda: read_text(record).startswith("initial "))
        return peer, record, data

    def reference_upload(self):
        """The host build's output and the pages the same target records from it over a host
        pty, made once."""
        if self.reference is None:
            self.reference = self.make_reference_upload()
        return self.reference

    def make_reference_upload(self):
        data = os.path.join(self.work, "reference-data")
        sim = subprocess.Popen([os.path.join(self.bindir, "sim_target"), "--data", data],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        port = read_line_within(sim.stdout, READY_LIMIT).decode().strip()
        if not port:
            sim.kill()
            raise RuntimeError("the host's target printed no port")
        flash = subprocess.run([os.path.join(self.bindir, "hexflash"),
                                os.path.join(ROOT, "examples", "blink.hex"), port],
                               capture_output=True, timeout=60)
        sim.wait(60)
        if flash.returncode != 0:
            raise RuntimeError("the host's reference upload failed: status %d\n%s"
                               % (flash.returncode, flash.stderr.decode(errors="replace")))
        with open(data, "rb") as f:
            return flash.stdout, f.read()

    def hexflash_cases(self):
        command = "hexflash %s %s" % (IMAGE_ON_BOARD, TARGET_LINE)
        silent = b"error: Programming failed -- target did not respond\n"
        cases = [
            # name, target options, setup on the board, status, stderr, most seconds (or
            # None)[, what runs hexflash]
            ("hexflash: an upload the target records as the image, at 300 then 38400 baud",
             [], None, 0, b"", None),
            # Before the case that clears CLOCAL: flock's own open of the port would block.
            ("hexflash: an upload when its parent holds the port with flock, as without it",
             [], None, 0, b"", None, "flock %s " % TARGET_LINE),
            # A pty-backed UART shows no carrier: with CLOCAL off, a blocking open waits for
            # ever, so both opens must not block.
            ("hexflash: a port left without CLOCAL and with no carrier",
             [], "stty -F %s -clocal && ! grep -q '^2:.*CD' /proc/tty/driver/serial"
             % TARGET_LINE, 0, b"", None),
            ("hexflash: a silent target", ["--silent-at", "connect"], None, 1, silent, None),
            ("hexflash: a PNOK storm", ["--pnok", "1,1,1,1,1,1"], None, 1,
             b"error: Programming failed -- too many retries\n", None),
            # The length bytes stay in the driver's buffer behind the XOFF; without the
            # flush, the last close would wait for them for the driver's 30 s.
            ("hexflash: a target that sends XOFF and never XON",
             ["--reply-at", "connect", "\\x13RDY\\n"], None, 1, silent, BEFORE_CLOSING_WAIT),
        ]
        cases = [case for case in cases if self.wanted(case[0])]
        if cases:
            transcript, reference = self.reference_upload()
        for name, options, setup, expect_status, expect_err, most, *runner in cases:
            if setup:
                self.board.shell(setup)
            peer, record_path, data_path = self.target(*options)
            status, out, err, seconds = self.board.run("".join(runner) + command)
            peer_output = peer.finish()
            record = read_text(record_path)
            data = read_bytes(data_path)
            self.timed("hexflash (%s)" % (" ".join(options) or "".join(runner) + "upload"),
                       seconds)
            ok = status == expect_status and err == expect_err \
                and (most is None or seconds <= most)
            if expect_status == 0:
                ok = ok and out == transcript and data == reference \
                    and re.search(r"^reset speed=300 ", record, re.M) is not None \
                    and re.search(r"^connect speed=38400 ", record, re.M) is not None
            self.check(name, ok, "status %d, %.2f s\nout %r\nerr %r\nrecord:\n%s\npeer: %s"
                       % (status, seconds, out, err, record, peer_output))

    def hexflash_lock_cases(self):
        flash = "hexflash %s %s" % (IMAGE_ON_BOARD, TARGET_LINE)
        cases = [
            # name, label of its time, command (the holder's pid in /tmp/held), whom the
            # refusal names
            ("hexflash: a port that another program holds with flock is refused",
             "port held by flock",
             # The kill's status would hide hexflash's.
             held_by_another(TARGET_LINE, "exec sleep 60",
                             flash + "; status=$?; kill $(cat /tmp/held); (exit $status)"),
             "another program"),
            ("hexflash: a port that microcom holds is refused, naming its process",
             "port held by microcom", held_by_microcom(TARGET_LINE, "true", flash),
             "process {pid}"),
        ]
        for name, label, command, holder in cases:
            if not self.wanted(name):
                continue
            peer, record_path, _ = self.target()
            status, out, err, seconds = self.board.run(command)
            peer_output = peer.finish()
            record = read_text(record_path)
            pid = self.board.shell("cat /tmp/held").decode().strip()
            self.timed("hexflash (%s)" % label, seconds)
            refused = ("error: Serial port %s is in use by %s\nerror: Unable to open %s\n"
                       % (TARGET_LINE, holder.format(pid=pid), TARGET_LINE)).encode()
            events = [line for line in record.splitlines() if not line.startswith("initial ")]
            self.check(name, status == 1 and err == refused
                       and out == b"info: Hex file opened\ninfo: Closing hex file\n"
                       and events == ["end closed received=0"],
                       "status %d, %.2f s\nout %r\nerr %r\nrecord:\n%s\npeer: %s"
                       % (status, seconds, out, err, record, peer_output))

    def controller_update_case(self):
        """The controller's own firmware uploaded over its line, as the status page is
        loaded: the pages' queries wait for the line or give up, and never cut into the
        upload."""
        pages = 4
        name = ("hexflash: an upload on the controller's line while the status page is loaded "
                "%d times, each page ERROR or a whole report" % pages)
        if not self.wanted(name):
            return
        transcript, reference = self.reference_upload()
        # XOFF with the connect reply, XON 3 s later: the upload keeps the line while the
        # pages' queries come.
        peer, record_path, data_path = self.target(
            "--reply-at", "connect", "\\x13RDY\\n", "--xon-after", "3000",
            line=self.board.controller_line)
        status, out, err, seconds = self.board.run(
            "rm -f /tmp/page*; hexflash %s %s & flash=$!; %s; for k in %s; do "
            "wget -q -O /tmp/page$k http://127.0.0.1/cgi-bin/status.cgi & done; "
            "wait $flash; status=$?; wait; (exit $status)"
            % (IMAGE_ON_BOARD, CONTROLLER_DEVICE,
               wait_for("[ -e %s ]" % lock_file(CONTROLLER_DEVICE)),
               " ".join(str(k) for k in range(1, pages + 1))))
        peer_output = peer.finish()
        record = read_text(record_path).splitlines()
        data = read_bytes(data_path)
        self.timed("hexflash (controller's line, %d pages loaded)" % pages, seconds)
        shown = [page_report(self.board.shell("cat /tmp/page%d" % k).decode(errors="replace"))
                 for k in range(1, pages + 1)]
        # Only after the upload may a query's bytes reach the target.
        upload = record[:next((i for i, line in enumerate(record)
                               if line.startswith("reply final ")), len(record))]
        self.check(name, status == 0 and out == transcript and err == b"" and data == reference
                   and not any(line.startswith("unexpected ") for line in upload)
                   and all((page["report"] == "\nERROR\n" and page["state"] == "incomplete")
                           or (WHOLE_REPORT.fullmatch(page["report"] or "")
                               and page["state"] == "complete") for page in shown),
                   "status %d, %.2f s\nout %r\nerr %r\npages: %r\nrecord:\n%s\npeer: %s"
                   % (status, seconds, out, err, shown, "\n".join(record), peer_output))

    # ---- uciexport and the page ----------------------------------------------------
    PAGE_FIELDS = ("hostname", "description", "timezone", "ntp_servers", "guest_ssid",
                   "channel")
    PAGE_PATHS = ("system.@system[0].hostname", "system.@system[0].description",
                  "system.@system[0].timezone", "system.ntp.server", "wireless.guest.ssid",
                  "wireless.@wifi-device[-1].channel")

    def page_values(self):
        """The six values as headless Chromium shows the board's page, and its report:
        "report" the text, "state" complete or incomplete."""
        url = "http://127.0.0.1:%d/cgi-bin/status.cgi" % self.board.http_port
        with tempfile.TemporaryDirectory() as profile:
            result = subprocess.run(
                [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--dump-dom", url], capture_output=True, timeout=120)
        document = result.stdout.decode("utf-8", errors="replace")
        values = {}
        for field in self.PAGE_FIELDS:
            found = re.search(r'id="%s">(.*?)</(?:td|span)>' % field, document, re.S)
            values[field] = html.unescape(found.group(1)) if found else None
        values.update(page_report(document))
        return values

    def exported(self, program):
        """Both builds' declarations of the page's six paths, on the board's store."""
        args = " ".join("'%s' %s" % (path, name)
                        for path, name in zip(self.PAGE_PATHS, self.PAGE_FIELDS))
        return self.board.run("%s %s" % (program, args))

    def page_shows(self, name, expected):
        seen = self.page_values()
        # Each page's tempquery asks the numbered controller once.
        self.pages += 1
        report = numbered_report(self.pages).decode()
        shown = {k: (v if v != "" else "(not set)") for k, v in expected.items()}
        shown.update(report=report, state="complete")
        wrong = {k: (seen.get(k), v) for k, v in shown.items() if seen.get(k) != v}
        status, out, err, seconds = self.exported("uciexport")
        self.timed("uciexport (6 paths)", seconds)
        own = self.exported("uciexport-own")
        self.check(name, not wrong and status == 0 and err == b"" and own[:3] == (0, out, b""),
                   "page differs (seen, expected): %r\nlibuci: %r\nown layer: %r"
                   % (wrong, out, own[1]))

    def uci_cases(self):
        if not self.wanted("page:"):
            return
        self.pages = 0
        peer = self.controller("numbered", lifetime=1800)  # for every page case
        try:
            self.uci_page_cases()
        finally:
            peer.finish()

    def uci_page_cases(self):
        values = {"hostname": "garden-gate", "description": 'Gate controller "north" \\ shed',
                  "timezone": "CET-1CEST,M3.5.0,M10.5.0/3",
                  "ntp_servers": "0.pool.ntp.org 1.pool.ntp.org",
                  "guest_ssid": 'Guests "welcome" </script>', "channel": "11"}
        self.page_shows("page: the board's configuration, every value exact", values)
        description = "system.@system[0].description"
        for label, value in hostile_values():
            self.board.put_file("/tmp/value", value)
            self.board.shell("uci set \"%s=$(cat /tmp/value)\"" % description)
            shown = dict(values, description=value.decode("utf-8", errors="replace"))
            self.page_shows("page: pending value, %s" % label, shown)
        self.board.shell("uci commit system")
        self.board.shell("uci set wireless.radio0.channel=13")
        self.page_shows("page: committed value and a pending change of another",
                        dict(shown, channel="13"))
        self.board.shell("uci revert wireless.radio0.channel")
        self.page_shows("page: the other change reverted", shown)

    def page_at_once(self):
        """The page fetched by several at once through the forward: each page's tempquery
        gets a whole report of its own."""
        callers = 4
        name = "page: %d fetched at once, each showing a whole report of its own" % callers
        if not self.wanted(name):
            return
        url = "http://127.0.0.1:%d/cgi-bin/status.cgi" % self.board.http_port
        start = threading.Barrier(callers)
        pages = [None] * callers

        def fetch(k):
            start.wait(30)
            try:
                with urllib.request.urlopen(url, timeout=COMMAND_LIMIT) as response:
                    pages[k] = page_report(response.read().decode("utf-8", errors="replace"))
            except OSError as error:
                pages[k] = {"error": str(error)}

        peer = self.controller("numbered")
        # Else the pages' tempqueries start as the web server forks them, one after another.
        # The lock is held until all of them run (and wait for the line), 5 s at most, well
        # within their 10 s: then they all want the line at once.
        self.board.shell(hold_in_background(
            CONTROLLER_DEVICE, "n=0; until [ \"$(cat /proc/[0-9]*/comm 2>/dev/null "
            "| grep -cx tempquery)\" -ge %d ] || [ $n -ge 500 ]; do sleep 0.01; n=$((n + 1)); "
            "done" % callers))
        started = time.monotonic()
        fetchers = [threading.Thread(target=fetch, args=(k,)) for k in range(callers)]
        for fetcher in fetchers:
            fetcher.start()
        for fetcher in fetchers:
            fetcher.join()
        self.timed("status page, %d at once (host clock)" % callers, time.monotonic() - started)
        self.board.shell("wait")
        record = peer.finish()
        found = [WHOLE_REPORT.fullmatch(page.get("report") or "") for page in pages]
        numbers = sorted(int(match.group(1)) for match in found if match)
        self.check(name, numbers == list(range(1, callers + 1))
                   and all(page.get("state") == "complete" for page in pages)
                   and record == 'received "\\rtemp\\r" echo off 9600\n' * callers,
                   "pages: %r\npeer:\n%s" % (pages, record))


# A numbered controller's report, whole.
WHOLE_REPORT = re.compile(r"Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings (\d+)\n"
                          r"T1 T2 T3\n-- -- --\n\1\.01 \1\.02 \1\.03\n")


def page_report(document):
    """The status page's report as text, and whether the page marks it complete."""
    report = re.search(r'<pre id="report">\n?(.*?)</pre>', document, re.S)
    state = re.search(r'<section id="temperature" class="([a-z]+)">', document)
    return {"report": html.unescape(report.group(1)) if report else None,
            "state": state.group(1) if state else None}


def hostile_values():
    """The values of the hostile-value table that the browser test reads too, as the uci tool
    takes them: it refuses control bytes other than tab, line feed and carriage return (and
    the shell strips a value's trailing line ends); then a long one."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common",
                         "hostile_values.txt")
    values = []
    with open(table, "rb") as rows:
        for row in rows.read().split(b"\n"):
            if not row or row.startswith(b"#") or b"\t" not in row:
                continue
            name, escaped = row.split(b"\t", 1)
            value = unescape(escaped).rstrip(b"\n")
            if any(byte < 0x20 and byte not in b"\t\n\r" for byte in value):
                continue
            values.append((name.decode(), value))
    values.append(("80 KB", b"</script>" + b"x" * 81920))
    return values


def unescape(text):
    """The table's escapes undone: \\\\ \\t \\n \\r and \\xHH."""
    value = bytearray()
    i = 0
    while i < len(text):
        if text[i:i + 1] == b"\\" and i + 1 < len(text):
            kind = text[i + 1:i + 2]
            if kind == b"x":
                value.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            value += {b"t": b"\t", b"n": b"\n", b"r": b"\r"}.get(kind, kind)
            i += 2
            continue
        value += text[i:i + 1]
        i += 1
    return bytes(value)


def read_text(path):
    return read_bytes(path).decode(errors="replace")


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


def run_scenario(args):
    stage_started = time.monotonic()
    board = Board(args.image)
    work = tempfile.mkdtemp(prefix="board-")
    try:
        board.boot()
        print("boot: %.1f s to a shell (kernel uptime %.2f s at init's ready line)"
              % (board.boot_seconds, board.kernel_uptime))
        scenario = Scenario(board, args.bin, work, args.only)
        try:
            scenario.boot_cases()
            scenario.tempquery_cases()
            scenario.tempquery_line_cases()
            scenario.hexflash_lock_cases()
            scenario.hexflash_cases()
            scenario.controller_update_case()
            scenario.uci_cases()
            scenario.page_at_once()
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            # A command that never ended leaves the board in no state to go on.
            scenario.check("the scenario ran to its end", False, str(error))
    finally:
        powered_off = board.power_off()
        shutil.rmtree(work, ignore_errors=True)
    scenario.check("boot: leaving the console's shell powers the board off", powered_off,
                   "qemu did not end by itself with status 0 within %d s" % POWER_OFF_LIMIT)
    print("wall time in the guest:")
    runs = {}
    for program, seconds in scenario.times:
        runs.setdefault(program, []).append(seconds)
    for program, times in runs.items():
        spread = "" if len(times) == 1 else " to %.2f s (%d runs)" % (max(times), len(times))
        print("  %-48s %6.2f s%s" % (program, min(times), spread))
    print("board scenario: %.0f s" % (time.monotonic() - stage_started))
    if scenario.failures:
        print("%d failed: %s" % (len(scenario.failures), "; ".join(scenario.failures)))
        return 1
    return 0


def run_shell(args):
    board = Board(args.image, interactive=True)
    # As long as a person may try the board, as the target's.
    controller = Peer(board.controller_line,
                      [os.path.join(args.bin, "sim_controller"), "--timeout", "86400",
                       "--master-fd", str(board.controller_line.master), args.controller])
    record = tempfile.NamedTemporaryFile(prefix="board-target-")
    target = Peer(board.target_line,
                  [os.path.join(args.bin, "sim_target"), "--master-fd",
                   str(board.target_line.master), "--record", record.name,
                   "--timeout", "86400"])
    print("The board boots; its page is at http://127.0.0.1:%d/cgi-bin/status.cgi\n"
          "Try: tempquery (the controller plays %s); hexflash %s %s (the target serves one "
          "upload);\n"
          "uciexport system.@system[0].hostname h; "
          "uci set ...; poweroff -f ends the board (Ctrl-A x ends qemu at once).\n"
          % (board.http_port, args.controller, IMAGE_ON_BOARD, TARGET_LINE), flush=True)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C belongs to the board's shell
    board.qemu.wait()
    print("--- the controller received:\n" + controller.finish())
    target.finish()
    print("--- the target recorded:\n" + read_text(record.name))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True, help="folder with vmlinux, initramfs.cpio.gz")
    parser.add_argument("--bin", required=True, help="folder with the host's sim_target, "
                        "sim_controller and hexflash")
    # Every query a whole report of its own, so that each tempquery and page load shows one.
    parser.add_argument("--controller", default="numbered",
                        help="the controller's scenario in the shell (default numbered)")
    parser.add_argument("--only", default="", metavar="TEXT",
                        help="run only the cases whose names hold TEXT (a group: "
                        "'tempquery:', 'hexflash:', 'page:'; 'flock' and 'microcom' the "
                        "locks' cases)")
    parser.add_argument("mode", choices=("shell", "scenario"))
    args = parser.parse_args()
    return run_shell(args) if args.mode == "shell" else run_scenario(args)


if __name__ == "__main__":
    sys.exit(main())
