#!/usr/bin/env python3
"""TWINLINE.COM's command line and settings in DOSBox, in one run: unusable arguments give one
message naming what was wrong, then the usage, and status 2; a TWINLINE_TIMEOUT or
TWINLINE_FAST it cannot take gives one message and status 1, before anything is opened; usable
ones (a lenient decimal such as 9600x among them) start the program, which a script's Depart
ends with status 0. The messages are the host's, word for word.
    command_line_test.py DOS_BUILD_DIR"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, free_port, require_dosbox  # noqa: E402

USAGE = "usage: twinline PORT BAUD   (PORT 1 or 2, BAUD 1 to 115200)"
TIMEOUT_RANGE = "TWINLINE_TIMEOUT must be 0 (no time-outs) or a number of seconds from 0.1 to 86400"
SCRIPT = "DEPART.TXT"
STARTED = None  # the program ran: no message of its own, only its transcript

# (a line of the batch file, the status it must end with, what it must print); a line with no
# status is a SET, which stays for the lines after it.
CASES = [
    ("TWINLINE", 2, ["twinline: PORT and BAUD are needed", USAGE]),
    ("TWINLINE 1", 2, ["twinline: PORT and BAUD are needed", USAGE]),
    ("TWINLINE 3 9600", 2, ["twinline: PORT '3' is not a number from 1 to 2", USAGE]),
    ("TWINLINE 0 9600", 2, ["twinline: PORT '0' is not a number from 1 to 2", USAGE]),
    ("TWINLINE 1 0", 2, ["twinline: BAUD '0' is not a number from 1 to 115200", USAGE]),
    ("TWINLINE 1 115201", 2, ["twinline: BAUD '115201' is not a number from 1 to 115200", USAGE]),
    ("TWINLINE 1 abc", 2, ["twinline: BAUD 'abc' is not a number from 1 to 115200", USAGE]),
    ("TWINLINE --help", 2, ["twinline: unknown option '--help'", USAGE]),
    ("TWINLINE 1 9600 --fast", 2, ["twinline: unknown option '--fast'", USAGE]),
    ("SET TWINLINE_TIMEOUT=abc", None, None),
    ("TWINLINE 1 9600", 1, [f"twinline: {TIMEOUT_RANGE}, not 'abc'"]),
    ("SET TWINLINE_TIMEOUT=0.05", None, None),
    ("TWINLINE 1 9600", 1, [f"twinline: {TIMEOUT_RANGE}, not '0.05'"]),
    # Arguments are looked at before the settings.
    ("TWINLINE 1", 2, ["twinline: PORT and BAUD are needed", USAGE]),
    ("SET TWINLINE_TIMEOUT=0.1", None, None),
    ("SET TWINLINE_FAST=maybe", None, None),
    ("TWINLINE 1 9600", 1, ["twinline: TWINLINE_FAST must be on or off, not 'maybe'"]),
    ("SET TWINLINE_FAST=OFF", None, None),
    (f"TWINLINE 1 9600x < {SCRIPT}", 0, STARTED),
    ("SET TWINLINE_TIMEOUT=0", None, None),
    (f"TWINLINE  2  115200 < {SCRIPT}", 0, STARTED),
]


def main():
    program = os.path.join(sys.argv[1], "TWINLINE.COM")
    require_dosbox()
    work = tempfile.mkdtemp(prefix="dos-command-line-")
    failures = []
    try:
        folder = os.path.join(work, "c")
        os.mkdir(folder)
        shutil.copy(program, folder)
        with open(os.path.join(folder, SCRIPT), "wb") as script:
            script.write(b"Depart\r\n")
        commands = [(line, f"OUT{i}.TXT" if status is not None else None, f"ST{i}.TXT" if status is not None else None)
                    for i, (line, status, _) in enumerate(CASES)]
        # COM1 is a null modem that nobody reaches: the runs that start need a port, not a peer.
        with DosBox(folder, commands, ("listen", free_port()), time_limit=120) as box:
            box.wait()
            settings = []
            for i, (line, status, printed) in enumerate(CASES):
                if status is None:
                    settings.append(line)
                    continue
                where = f"{line!r} (after {'; '.join(settings) or 'no SET'})"
                got_status = box.status(f"ST{i}.TXT")
                output = (box.read(f"OUT{i}.TXT") or "").replace("\r\n", "\n")
                if got_status != status:
                    failures.append(f"{where}: status {got_status}, not {status}; it printed:\n{output}")
                if printed is STARTED:
                    if "twinline:" in output:
                        failures.append(f"{where}: did not start:\n{output}")
                elif output.splitlines() != printed:
                    failures.append(f"{where} printed:\n{output}not:\n" + "\n".join(printed))
    except RigFailure as failure:
        failures.append(str(failure))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        print("command line and settings: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
