#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The emulated board: qemu-system-mips (malta) on our kernel and initramfs, its two lines
wired to the simulated peers on host pseudo-terminals, its web server forwarded to loopback.

  board.py --image DIR --bin DIR shell      a shell on the console for a person to try
  board.py --image DIR --bin DIR scenario   the scripted cases; exit status 0 when all pass

driver.py boots and drives the board; the cases run in groups, each its own file: boot, lock
(a line shared with the board's other programs), serial (the programs on the UARTs), page."""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time

import cases_boot
import cases_lock
import cases_page
import cases_serial
from driver import Board, Scenario, run_shell

# The lock cases come before the serial ones: one of those leaves the target's line without
# CLOCAL, and busybox flock's own blocking open of it would then wait for ever.
GROUPS = (cases_boot, cases_lock, cases_serial, cases_page)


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
            for group in GROUPS:
                group.run(scenario)
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            # A command that never ended leaves the board in no state to go on.
            scenario.check("the scenario ran to its end", False, str(error))
    finally:
        powered_off = board.power_off()
        shutil.rmtree(work, ignore_errors=True)
    cases_boot.powered_off(scenario, powered_off)
    scenario.print_times()
    print("board scenario: %.0f s" % (time.monotonic() - stage_started))
    if scenario.failures:
        print("%d failed: %s" % (len(scenario.failures), "; ".join(scenario.failures)))
        return 1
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
    parser.add_argument("--only", action="append", default=[], metavar="TEXT",
                        help="run only the cases whose names hold TEXT, or any TEXT where "
                        "given more than once (a group: 'tempquery:', 'hexflash:', 'page:'; "
                        "'flock', 'microcom' and \"controller's line\" the locks' cases)")
    parser.add_argument("mode", choices=("shell", "scenario"))
    args = parser.parse_args()
    if args.mode == "shell":
        return run_shell(args.image, args.bin, args.controller)
    return run_scenario(args)


if __name__ == "__main__":
    sys.exit(main())
