# SPDX-License-Identifier: MIT
"""tempquery and hexflash on the board's UARTs, each against a peer of its own: the
controller's reports and silences, a line left raw, the firmware upload, a port without
CLOCAL, a silent target, a PNOK storm, XOFF. The runners of the query and upload tables serve
the lock cases too."""

import re
from collections import namedtuple

from driver import (CONTROLLER_DEVICE, HEXFLASH, HEXFLASH_LIMITS, TARGET_LINE, TEMPQUERY_LIMITS,
                    before_closing_wait, numbered_report, read_bytes, read_text)

# The controller's record of one command; a holder may have written text before it.
ASKED = 'received "%s\\rtemp\\r" echo off 9600'


def asked_once(before=""):
    """All the controller records of a single command, text before it included."""
    return ASKED % before + "\n"


# tempquery against a controller scenario: what it prints, how often the controller was
# asked, and the most seconds it may take where time tells a fault apart.
Query = namedtuple("Query", "name scenario out asked most", defaults=(None,))

QUERIES = [
    Query("tempquery: 85.00, asked again, with nothing else holding the port", "requery-once",
          b"Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\nReadings 2\nT1 T2 T3\n"
          b"-- -- --\n23.50 24.00 24.50\n", 2),
    Query("tempquery: a silent controller ends in ERROR", "silent", b"\nERROR\n", 1),
    # The first report reads 85.00, with XOFF before its last line. The port stays open,
    # locked, across both exchanges, so the driver keeps the output stopped: the second
    # command never goes out, and the limit ends the query.
    Query("tempquery: a controller that sends XOFF", "xoff", b"\nERROR\n", 1,
          before_closing_wait(TEMPQUERY_LIMITS["controller_timeout_seconds"])),
]

# A command that runs tempquery against the numbered controller: the label of its time, what
# it prints, and all the controller received. Together they tell each fault apart: a
# tempquery that waited for nothing, or for its parent, or read pieces of lines.
LineQuery = namedtuple("LineQuery", "name label command out received")

LINE_QUERIES = [
    # A program that polls the line leaves it raw with no minimum count: reads then end with
    # whatever the UART has delivered, pieces of lines.
    LineQuery("tempquery: reads a whole report on a line another program left raw",
              "line left raw, min 0 time 0",
              "stty -F %s -icanon min 0 time 0 && tempquery" % CONTROLLER_DEVICE,
              numbered_report(1), asked_once()),
]

# hexflash on the target's line: the target's options, a setup command on the board first,
# the status and standard error, the most seconds where time tells a fault apart, and what
# runs hexflash. A status of 0 means an upload equal to the host build's.
Upload = namedtuple("Upload", "name options setup status err most runner",
                    defaults=((), None, 0, b"", None, ""))

SILENT = b"error: Programming failed -- target did not respond\n"

UPLOADS = [
    Upload("hexflash: an upload the target records as the image, at 300 then 38400 baud"),
    # A pty-backed UART shows no carrier: with CLOCAL off, a blocking open waits for ever, so
    # both opens must not block.
    Upload("hexflash: a port left without CLOCAL and with no carrier",
           setup="stty -F %s -clocal && ! grep -q '^2:.*CD' /proc/tty/driver/serial"
           % TARGET_LINE),
    Upload("hexflash: a silent target", ("--silent-at", "connect"), status=1, err=SILENT),
    Upload("hexflash: a PNOK storm", ("--pnok", "1,1,1,1,1,1"), status=1,
           err=b"error: Programming failed -- too many retries\n"),
    # The length bytes stay in the driver's buffer behind the XOFF; without the flush, the
    # last close would wait for them for the driver's 30 s.
    Upload("hexflash: a target that sends XOFF and never XON",
           ("--reply-at", "connect", "\\x13RDY\\n"), status=1, err=SILENT,
           most=before_closing_wait(HEXFLASH_LIMITS["target_reply_timeout_seconds"])),
]


def run_queries(s, rows):
    for case in rows:
        if not s.wanted(case.name):
            continue
        peer = s.controller(case.scenario)
        status, out, err, seconds = s.board.run("tempquery")
        record = peer.finish()
        s.timed("tempquery (%s)" % case.scenario, seconds)
        s.check(case.name, status == 0 and out == case.out and err == b""
                and record.count(ASKED % "") == case.asked
                and (case.most is None or seconds <= case.most),
                "status %d, %.2f s\nout %r\nerr %r\npeer:\n%s"
                % (status, seconds, out, err, record))


def run_line_queries(s, rows):
    for case in rows:
        if not s.wanted(case.name):
            continue
        peer = s.controller("numbered")
        status, out, err, seconds = s.board.run(case.command)
        record = peer.finish()
        s.timed("tempquery (%s)" % case.label, seconds)
        s.check(case.name, status == 0 and out == case.out and err == b""
                and record == case.received,
                "status %d, %.2f s\nout %r\nerr %r\npeer:\n%s"
                % (status, seconds, out, err, record))


def run_uploads(s, rows):
    rows = [case for case in rows if s.wanted(case.name)]
    if rows:
        transcript, reference = s.reference_upload()
    for case in rows:
        if case.setup:
            s.board.shell(case.setup)
        peer, record_path, data_path = s.target(*case.options)
        status, out, err, seconds = s.board.run(case.runner + HEXFLASH)
        peer_output = peer.finish()
        record = read_text(record_path)
        data = read_bytes(data_path)
        s.timed("hexflash (%s)" % (" ".join(case.options) or case.runner + "upload"), seconds)
        ok = status == case.status and err == case.err \
            and (case.most is None or seconds <= case.most)
        if case.status == 0:
            ok = ok and out == transcript and data == reference \
                and re.search(r"^reset speed=300 ", record, re.M) is not None \
                and re.search(r"^connect speed=38400 ", record, re.M) is not None
        s.check(case.name, ok, "status %d, %.2f s\nout %r\nerr %r\nrecord:\n%s\npeer: %s"
                % (status, seconds, out, err, record, peer_output))


def run(s):
    run_queries(s, QUERIES)
    run_line_queries(s, LINE_QUERIES)
    run_uploads(s, UPLOADS)
