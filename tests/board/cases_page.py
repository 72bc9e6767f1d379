# SPDX-License-Identifier: MIT
"""The status page in headless Chromium through the forward, against the numbered controller:
the board's configuration, hostile pending values set by the uci tool, a commit and a revert,
both uciexport builds declaring the same; then the page fetched by several at once."""

import html
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

from driver import (COMMAND_LIMIT, CONTROLLER_DEVICE, HERE, TEMPQUERY_LIMITS, WHOLE_REPORT,
                    hold_in_background, numbered_report)

# Each value the page shows: its element's id, and the path uciexport declares it from.
FIELDS = (
    ("hostname", "system.@system[0].hostname"),
    ("description", "system.@system[0].description"),
    ("timezone", "system.@system[0].timezone"),
    ("ntp_servers", "system.ntp.server"),
    ("guest_ssid", "wireless.guest.ssid"),
    ("channel", "wireless.@wifi-device[-1].channel"),
)

# The example configuration, as the board boots with it.
CONFIGURED = {"hostname": "garden-gate", "description": 'Gate controller "north" \\ shed',
              "timezone": "CET-1CEST,M3.5.0,M10.5.0/3",
              "ntp_servers": "0.pool.ntp.org 1.pool.ntp.org",
              "guest_ssid": 'Guests "welcome" </script>', "channel": "11"}


def page_report(document):
    """The status page's report as text, and whether the page marks it complete."""
    report = re.search(r'<pre id="report">\n?(.*?)</pre>', document, re.S)
    state = re.search(r'<section id="temperature" class="([a-z]+)">', document)
    return {"report": html.unescape(report.group(1)) if report else None,
            "state": state.group(1) if state else None}


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


def page_values(board):
    """The six values as headless Chromium shows the board's page, and its report: "report"
    the text, "state" complete or incomplete."""
    with tempfile.TemporaryDirectory() as profile:
        result = subprocess.run(
            [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
             "--dump-dom", board.page_url], capture_output=True, timeout=120)
    document = result.stdout.decode("utf-8", errors="replace")
    values = {}
    for field, _ in FIELDS:
        found = re.search(r'id="%s">(.*?)</(?:td|span)>' % field, document, re.S)
        values[field] = html.unescape(found.group(1)) if found else None
    values.update(page_report(document))
    return values


def exported(board, program):
    """A build's declarations of the page's six paths, on the board's store."""
    return board.run("%s %s" % (program, " ".join("'%s' %s" % (path, field)
                                                   for field, path in FIELDS)))


class Pages:
    """Page loads against one numbered controller, which numbers their reports."""

    def __init__(self, s):
        self.s = s
        self.loads = 0

    def shows(self, name, expected):
        s = self.s
        seen = page_values(s.board)
        # Each page's tempquery asks the numbered controller once.
        self.loads += 1
        shown = {k: (v if v != "" else "(not set)") for k, v in expected.items()}
        shown.update(report=numbered_report(self.loads).decode(), state="complete")
        wrong = {k: (seen.get(k), v) for k, v in shown.items() if seen.get(k) != v}
        status, out, err, seconds = exported(s.board, "uciexport")
        s.timed("uciexport (6 paths)", seconds)
        own = exported(s.board, "uciexport-own")
        s.check(name, not wrong and status == 0 and err == b"" and own[:3] == (0, out, b""),
                "page differs (seen, expected): %r\nlibuci: %r\nown layer: %r"
                % (wrong, out, own[1]))


def configured_pages(s):
    if not s.wanted("page:"):
        return
    peer = s.controller("numbered", lifetime=1800)  # for every page case
    try:
        show = Pages(s).shows
        show("page: the board's configuration, every value exact", CONFIGURED)
        description = "system.@system[0].description"
        for label, value in hostile_values():
            s.board.put_file("/tmp/value", value)
            s.board.shell("uci set \"%s=$(cat /tmp/value)\"" % description)
            shown = dict(CONFIGURED, description=value.decode("utf-8", errors="replace"))
            show("page: pending value, %s" % label, shown)
        s.board.shell("uci commit system")
        s.board.shell("uci set wireless.radio0.channel=13")
        show("page: committed value and a pending change of another", dict(shown, channel="13"))
        s.board.shell("uci revert wireless.radio0.channel")
        show("page: the other change reverted", shown)
    finally:
        peer.finish()


def pages_at_once(s):
    """The page fetched by several at once through the forward: each page's tempquery gets a
    whole report of its own."""
    callers = 4
    name = "page: %d fetched at once, each showing a whole report of its own" % callers
    if not s.wanted(name):
        return
    start = threading.Barrier(callers)
    pages = [None] * callers

    def fetch(k):
        start.wait(30)
        try:
            with urllib.request.urlopen(s.board.page_url, timeout=COMMAND_LIMIT) as response:
                pages[k] = page_report(response.read().decode("utf-8", errors="replace"))
        except OSError as error:
            pages[k] = {"error": str(error)}

    peer = s.controller("numbered")
    # Else the pages' tempqueries start as the web server forks them, one after another. The
    # lock is held until all of them run (and wait for the line), half their wait for a turn
    # at most, in tries 10 ms apart: then they all want the line at once.
    s.board.shell(hold_in_background(
        CONTROLLER_DEVICE, "n=0; until [ \"$(cat /proc/[0-9]*/comm 2>/dev/null "
        "| grep -cx tempquery)\" -ge %d ] || [ $n -ge %d ]; do sleep 0.01; n=$((n + 1)); "
        "done" % (callers, TEMPQUERY_LIMITS["turn_wait_ms"] // 20)))
    started = time.monotonic()
    fetchers = [threading.Thread(target=fetch, args=(k,)) for k in range(callers)]
    for fetcher in fetchers:
        fetcher.start()
    for fetcher in fetchers:
        fetcher.join()
    s.timed("status page, %d at once (host clock)" % callers, time.monotonic() - started)
    s.board.shell("wait")
    record = peer.finish()
    found = [WHOLE_REPORT.fullmatch(page.get("report") or "") for page in pages]
    numbers = sorted(int(match.group(1)) for match in found if match)
    s.check(name, numbers == list(range(1, callers + 1))
            and all(page.get("state") == "complete" for page in pages)
            and record == 'received "\\rtemp\\r" echo off 9600\n' * callers,
            "pages: %r\npeer:\n%s" % (pages, record))


def hostile_values():
    """The values of the hostile-value table that the browser test reads too, as the uci tool
    takes them: it refuses control bytes other than tab, line feed and carriage return (and
    the shell strips a value's trailing line ends); then a long one."""
    table = os.path.join(HERE, "..", "common", "hostile_values.txt")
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


def run(s):
    configured_pages(s)
    pages_at_once(s)
