# SPDX-License-Identifier: MIT
"""The emulated board's driver: qemu-system-mips (malta) on our kernel and initramfs, its two
lines wired to simulated peers on host pseudo-terminals, its web server forwarded to loopback;
commands run on its console, the board commands that hold a line, and the record of checks and
times that every case group shares.

The host holds each line's pty master for the whole run, because qemu keeps the slave open
from start to end: a peer started per case inherits the master, so each case gets the
scenario it needs on the same line. ttyS1 (/dev/ttyATH0 on the board) is the controller's
line, ttyS2 the firmware target's."""

import ast
import operator
import os
import re
import select
import shlex
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
IMAGE_ON_BOARD = "/usr/share/boardtools/blink.hex"
TARGET_LINE = "/dev/ttyS2"
CONTROLLER_DEVICE = "/dev/ttyATH0"
# The upload that every case on the target's line runs.
HEXFLASH = "hexflash %s %s" % (IMAGE_ON_BOARD, TARGET_LINE)
BOOT_LIMIT = 120  # seconds; the board boots in a few
COMMAND_LIMIT = 90  # no case may take longer, whatever hangs
READY_LIMIT = 30  # a peer's first line, on a loaded machine
POWER_OFF_LIMIT = 20


_OPERATORS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
              ast.FloorDiv: operator.floordiv, ast.Div: operator.floordiv}


def program_limits(program):
    """The time limits that PROGRAM/time_limits.h names, by name: the values the board's
    programs are built with, read where they are written. Only whole-number constants, each
    a number or arithmetic on the ones before it; the pauses (timespec) are left out."""
    with open(os.path.join(ROOT, program, "time_limits.h")) as f:
        text = f.read()
    limits = {}

    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name) and node.id in limits:
            return limits[node.id]
        if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
            return _OPERATORS[type(node.op)](value(node.left), value(node.right))
        raise ValueError("%s/time_limits.h: cannot read %s" % (program, ast.dump(node)))

    for name, expression in re.findall(r"^inline constexpr [\w: ]+? (\w+) = ([^;]+);", text, re.M):
        limits[name] = value(ast.parse(expression.replace("'", ""), mode="eval").body)
    return limits


HEXFLASH_LIMITS = program_limits("hexflash")
TEMPQUERY_LIMITS = program_limits("tempquery")
# The board's 8250 driver waits this long at a port's last close for output that a line held
# by XOFF never takes (closing_wait's default).
CLOSING_WAIT = 30


def before_closing_wait(limit):
    """The most seconds a case may take where time tells a fault apart, never how fast the
    emulated board runs: a query or upload that its own time limit (LIMIT seconds) ends on a
    line held by XOFF takes a little over LIMIT, one that then waits out the driver's closing
    time CLOSING_WAIT more. Halfway between the two."""
    return limit + CLOSING_WAIT / 2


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

    @property
    def page_url(self):
        """The status page through the forward."""
        return "http://127.0.0.1:%d/cgi-bin/status.cgi" % self.http_port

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
    command ends it after then. Its status and output are the whole command's.

    A program that takes the line from under microcom leaves it in disorder: microcom, beaten
    to the bytes, can sleep in its read for ever, deaf to SIGTERM, and the line keeps what
    the last of them set. Such a microcom is killed and its lock file removed (wait_for says
    it never let go), and the line gets back the settings it had, so that the case fails
    rather than hangs and the cases after it find the line as it was."""
    lock = lock_file(device)
    return ("rm -f /tmp/held; line=$(stty -F {device} -g); {keys} | microcom {device} "
            ">/dev/null 2>&1 & echo $! >/tmp/held; {held}; {then}; status=$?; "
            "kill $(cat /tmp/held) 2>/dev/null; {gone}; [ ! -e {lock} ] || "
            "{{ kill -9 $(cat /tmp/held); rm -f {lock}; }}; wait; stty -F {device} \"$line\"; "
            "(exit $status)").format(device=device, keys=keys, then=then, lock=lock,
                                     held=wait_for("[ -e %s ]" % lock),
                                     gone=wait_for("[ ! -e %s ]" % lock))


def through_link(link, target, then):
    """A board command: the command then, run while the symbolic link link, under /dev, leads
    to target, as a person's own name for a port. The link goes afterwards, and so does the
    folder made for it (the board boots without /dev/serial), so later cases see the board as
    it booted. Its status and output are then's."""
    top = os.path.join("/dev", os.path.relpath(link, "/dev").split("/")[0])
    if top == link:
        top = "/dev"
    return ("made=; [ -e {top} ] || made={top}; mkdir -p {folder} && ln -s {target} {link} && "
            "{{ {then}; }}; status=$?; rm -f {link}; [ -z \"$made\" ] || rm -r \"$made\"; "
            "(exit $status)").format(top=top, folder=os.path.dirname(link), target=target,
                                     link=link, then=then)


def numbered_report(n):
    """The numbered controller's report to its command number n."""
    return ("Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings %d\nT1 T2 T3\n-- -- --\n"
            "%d.01 %d.02 %d.03\n" % (n, n, n, n)).encode()


# A numbered controller's report, whole.
WHOLE_REPORT = re.compile(r"Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings (\d+)\n"
                          r"T1 T2 T3\n-- -- --\n\1\.01 \1\.02 \1\.03\n")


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


def read_text(path):
    return read_bytes(path).decode(errors="replace")


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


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
    """What every case group shares: the board, its peers, the checks and times so far."""

    def __init__(self, board, bindir, work, only=()):
        self.board = board
        self.only = only
        self.bindir = bindir
        self.work = work
        self.failures = []
        self.times = []
        self.reference = None

    def wanted(self, name):
        return not self.only or any(text in name for text in self.only)

    def check(self, name, condition, detail=""):
        print("%s: %s%s" % ("ok" if condition else "FAILED", name,
                            "" if condition else "\n    " + detail.replace("\n", "\n    ")))
        if not condition:
            self.failures.append(name)

    def timed(self, program, seconds):
        self.times.append((program, seconds))

    def controller(self, scenario, lifetime=60):
        """The simulated controller on the controller's line, once it listens."""
        peer = Peer(self.board.controller_line,
                    [os.path.join(self.bindir, "sim_controller"), "--timeout", str(lifetime),
                     "--master-fd", str(self.board.controller_line.master), scenario])
        line = read_line_within(peer.process.stdout, READY_LIMIT)
        if line.strip() != b"ready":
            raise RuntimeError("the controller did not get ready: %r" % line)
        return peer

    def target(self, *options, line=None):
        """The simulated target on the target's line, or on line; returns it, its record's
        path and its data's path."""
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
            self.reference = self._make_reference_upload()
        return self.reference

    def _make_reference_upload(self):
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

    def print_times(self):
        """Each program's wall time in the guest: the least, and the most where it ran more
        than once."""
        print("wall time in the guest:")
        runs = {}
        for program, seconds in self.times:
            runs.setdefault(program, []).append(seconds)
        for program, times in runs.items():
            spread = "" if len(times) == 1 else " to %.2f s (%d runs)" % (max(times), len(times))
            print("  %-48s %6.2f s%s" % (program, min(times), spread))


def run_shell(image, bindir, scenario):
    """Boots the board for a person on the console, the controller playing scenario."""
    board = Board(image, interactive=True)
    # As long as a person may try the board, as the target's.
    controller = Peer(board.controller_line,
                      [os.path.join(bindir, "sim_controller"), "--timeout", "86400",
                       "--master-fd", str(board.controller_line.master), scenario])
    record = tempfile.NamedTemporaryFile(prefix="board-target-")
    target = Peer(board.target_line,
                  [os.path.join(bindir, "sim_target"), "--master-fd",
                   str(board.target_line.master), "--record", record.name,
                   "--timeout", "86400"])
    print("The board boots; its page is at %s\n"
          "Try: tempquery (the controller plays %s); hexflash %s %s (the target serves one "
          "upload);\n"
          "uciexport system.@system[0].hostname h; "
          "uci set ...; poweroff -f ends the board (Ctrl-A x ends qemu at once).\n"
          % (board.page_url, scenario, IMAGE_ON_BOARD, TARGET_LINE), flush=True)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C belongs to the board's shell
    board.qemu.wait()
    print("--- the controller received:\n" + controller.finish())
    target.finish()
    print("--- the target recorded:\n" + read_text(record.name))
    return 0
