# SPDX-License-Identifier: MIT
"""The programs sharing a line with the board's others: a port held with busybox flock, by
microcom's lock file, by the program's parent or handed down to it, and the controller's
firmware uploaded while the status page queries the same line. They run before the serial
cases, whose port left without CLOCAL would block flock's own open of the target's line."""

from collections import namedtuple

from cases_page import page_report
from cases_serial import LineQuery, Upload, asked_once, run_line_queries, run_uploads
from driver import (CONTROLLER_DEVICE, HEXFLASH, HEXFLASH_LIMITS, IMAGE_ON_BOARD, TARGET_LINE,
                    TEMPQUERY_LIMITS, WHOLE_REPORT, held_by_another, held_by_microcom, lock_file,
                    numbered_report, read_bytes, read_text, through_link, wait_for)

REPORT = numbered_report(1)
# How long a holder keeps the controller's line from a waiting tempquery: well within the
# wait for its turn, whole seconds for busybox sleep.
HOLD = max(1, TEMPQUERY_LIMITS["turn_wait_ms"] * 3 // 10000)
# A person's names for the two lines, as microcom is given them: its lock file then bears the
# link's name, not the kernel's. Each case makes its link and removes it.
CONTROLLER_BY_ID = "/dev/serial/by-id/usb-Board_Controller_0001-if00-port0"
TARGET_LINK = "/dev/ttyUSBtarget"

# The holder writes "released" to the line as it lets go: a tempquery that waited sends its
# command after it, one that did not before it.
QUERIES = [
    LineQuery("tempquery: waits for the port that another program holds with flock for %d s"
              % HOLD, "flock held by another",
              held_by_another(CONTROLLER_DEVICE,
                              "sleep %d; printf released >%s" % (HOLD, CONTROLLER_DEVICE),
                              "tempquery"),
              REPORT, asked_once("released")),
    LineQuery("tempquery: waits for the port that microcom holds for %d s" % HOLD,
              "microcom attached %d s" % HOLD,
              held_by_microcom(CONTROLLER_DEVICE, "{ sleep %d; printf 'released\\030'; }" % HOLD,
                               "tempquery"),
              REPORT, asked_once("released")),
    # Held past its wait, it gives up without a word to the controller.
    LineQuery("tempquery: a port that microcom holds throughout ends in ERROR, nothing sent",
              "microcom attached throughout",
              held_by_microcom(CONTROLLER_DEVICE, "true", "tempquery"), b"\nERROR\n", ""),
    # Waiting for its own parent's lock would end in ERROR once its turn's wait ran out.
    LineQuery("tempquery: runs at once when its parent holds the port with flock",
              "flock held by its parent", "flock %s tempquery" % CONTROLLER_DEVICE, REPORT,
              asked_once()),
    LineQuery("tempquery: runs at once when its parent shell hands down the port's flock",
              "flock handed down", "( flock 9; tempquery ) 9<>%s" % CONTROLLER_DEVICE, REPORT,
              asked_once()),
    # Last on their line: a program that takes the line from under microcom can leave
    # microcom asleep in a read, so that the case kills it, and the line in the program's
    # settings; no case before them may see that.
    LineQuery("tempquery: waits for the port that microcom holds for %d s by its by-id link"
              % HOLD, "microcom on a by-id link %d s" % HOLD,
              through_link(CONTROLLER_BY_ID, "../../ttyS1",
                           held_by_microcom(CONTROLLER_BY_ID,
                                            "{ sleep %d; printf 'released\\030'; }" % HOLD,
                                            "tempquery")),
              REPORT, asked_once("released")),
    LineQuery("tempquery: a port that microcom holds throughout by its by-id link ends in "
              "ERROR, nothing sent", "microcom on a by-id link throughout",
              through_link(CONTROLLER_BY_ID, "../../ttyS1",
                           held_by_microcom(CONTROLLER_BY_ID, "true", "tempquery")),
              b"\nERROR\n", ""),
]

# hexflash on a port another holds: the label of its time, the command (the holder's pid in
# /tmp/held), and whom the refusal names.
Refusal = namedtuple("Refusal", "name label command holder")

REFUSALS = [
    Refusal("hexflash: a port that another program holds with flock is refused",
            "port held by flock",
            # The kill's status would hide hexflash's.
            held_by_another(TARGET_LINE, "exec sleep 60",
                            HEXFLASH + "; status=$?; kill $(cat /tmp/held); (exit $status)"),
            "another program"),
    Refusal("hexflash: a port that microcom holds is refused, naming its process",
            "port held by microcom", held_by_microcom(TARGET_LINE, "true", HEXFLASH),
            "process {pid}"),
    # Last on its line, as the by-id queries are on theirs.
    Refusal("hexflash: a port that microcom holds by a link in /dev is refused, naming its "
            "process", "port held by microcom on a link",
            through_link(TARGET_LINK, "ttyS2", held_by_microcom(TARGET_LINK, "true", HEXFLASH)),
            "process {pid}"),
]

UPLOADS = [
    Upload("hexflash: an upload when its parent holds the port with flock, as without it",
           runner="flock %s " % TARGET_LINE),
]


def run_refusals(s, rows):
    for case in rows:
        if not s.wanted(case.name):
            continue
        peer, record_path, _ = s.target()
        status, out, err, seconds = s.board.run(case.command)
        peer_output = peer.finish()
        record = read_text(record_path)
        pid = s.board.shell("cat /tmp/held").decode().strip()
        s.timed("hexflash (%s)" % case.label, seconds)
        refused = ("error: Serial port %s is in use by %s\nerror: Unable to open %s\n"
                   % (TARGET_LINE, case.holder.format(pid=pid), TARGET_LINE)).encode()
        events = [line for line in record.splitlines() if not line.startswith("initial ")]
        s.check(case.name, status == 1 and err == refused
                and out == b"info: Hex file opened\ninfo: Closing hex file\n"
                and events == ["end closed received=0"],
                "status %d, %.2f s\nout %r\nerr %r\nrecord:\n%s\npeer: %s"
                % (status, seconds, out, err, record, peer_output))


def controller_update(s):
    """The controller's own firmware uploaded over its line, as the status page is loaded:
    the pages' queries wait for the line or give up, and never cut into the upload."""
    pages = 4
    name = ("hexflash: an upload on the controller's line while the status page is loaded "
            "%d times, each page ERROR or a whole report" % pages)
    if not s.wanted(name):
        return
    transcript, reference = s.reference_upload()
    # XOFF with the connect reply, XON after three tenths of the reply limit: the upload keeps
    # the line while the pages' queries come.
    peer, record_path, data_path = s.target(
        "--reply-at", "connect", "\\x13RDY\\n",
        "--xon-after", str(HEXFLASH_LIMITS["target_reply_timeout_seconds"] * 300),
        line=s.board.controller_line)
    status, out, err, seconds = s.board.run(
        "rm -f /tmp/page*; hexflash %s %s & flash=$!; %s; for k in %s; do "
        "wget -q -O /tmp/page$k http://127.0.0.1/cgi-bin/status.cgi & done; "
        "wait $flash; status=$?; wait; (exit $status)"
        % (IMAGE_ON_BOARD, CONTROLLER_DEVICE,
           wait_for("[ -e %s ]" % lock_file(CONTROLLER_DEVICE)),
           " ".join(str(k) for k in range(1, pages + 1))))
    peer_output = peer.finish()
    record = read_text(record_path).splitlines()
    data = read_bytes(data_path)
    s.timed("hexflash (controller's line, %d pages loaded)" % pages, seconds)
    shown = [page_report(s.board.shell("cat /tmp/page%d" % k).decode(errors="replace"))
             for k in range(1, pages + 1)]
    # Only after the upload may a query's bytes reach the target.
    upload = record[:next((i for i, line in enumerate(record)
                           if line.startswith("reply final ")), len(record))]
    s.check(name, status == 0 and out == transcript and err == b"" and data == reference
            and not any(line.startswith("unexpected ") for line in upload)
            and all((page["report"] == "\nERROR\n" and page["state"] == "incomplete")
                    or (WHOLE_REPORT.fullmatch(page["report"] or "")
                        and page["state"] == "complete") for page in shown),
            "status %d, %.2f s\nout %r\nerr %r\npages: %r\nrecord:\n%s\npeer: %s"
            % (status, seconds, out, err, shown, "\n".join(record), peer_output))


def run(s):
    run_line_queries(s, QUERIES)
    run_refusals(s, REFUSALS)
    run_uploads(s, UPLOADS)
    controller_update(s)
