# SPDX-License-Identifier: MIT
"""What every case relies on: pauses that last, the web server running the page inside the
board; and, once the cases are over, the power-off that ends qemu."""

from driver import POWER_OFF_LIMIT


def sleeps(s):
    name = "boot: sleep 1 sleeps a second of the board's uptime"
    if s.wanted(name):
        status, _, _, seconds = s.board.run("sleep 1")
        # Without 32-bit time calls, musl's pauses fail at once and last nothing.
        s.check(name, status == 0 and seconds >= 0.95, "status %d, %.2f s" % (status, seconds))


def serves_page(s):
    name = "boot: the status page inside the board declares its 6 values"
    if s.wanted(name):
        peer = s.controller("numbered")
        status, out, err, _ = s.board.run(
            'wget -q -O - http://127.0.0.1/cgi-bin/status.cgi | grep -c "^var "')
        record = peer.finish()
        s.check(name, status == 0 and out == b"6\n",
                "status %d\nout %r\nerr %r\npeer:\n%s" % (status, out, err, record))


def run(s):
    sleeps(s)
    serves_page(s)


def powered_off(s, ended):
    """ended: whether qemu ended by itself, with status 0, once the console's shell exited."""
    s.check("boot: leaving the console's shell powers the board off", ended,
            "qemu did not end by itself with status 0 within %d s" % POWER_OFF_LIMIT)
