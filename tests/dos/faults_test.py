#!/usr/bin/env python3
"""TWINLINE.COM in DOSBox against the host's twinline when the line misbehaves. DOSBox connects
out, to a small TCP proxy here that passes the bytes on to the host's twinline (listening) and
can damage one byte of either direction or fall silent:
  - a data byte damaged on its way to the host, and one on its way to the DOS end: the block
    is refused and sent again, and the copy is whole;
  - the host end goes away in the middle of a file sent to the DOS end, which has a short
    TWINLINE_TIMEOUT: it reports that no block came, keeps no file, and ends with status 1;
  - Escape from the DOS end's script right after its Send, before the host enters Talk: the
    host's Talk starts no receive, and the line the DOS end types next reaches it.
    faults_test.py TWINLINE DOS_BUILD_DIR"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, free_port, require_dosbox  # noqa: E402
from host_end import Twinline  # noqa: E402
from relay import FROM_TARGET, TO_TARGET, Relay  # noqa: E402

# DOSBox connects to the relay, which joins it to the host's twinline.
TO_HOST, TO_DOS = TO_TARGET, FROM_TARGET
# Where a data byte of the second block lies in a stream that starts with the announcement and
# a name of `name_length` characters: announcement, name and NUL, the first block, then the
# second block's start and count.
def second_block_data(name_length):
    return 2 + name_length + 1 + 1007 + 3 + 100


class Case:
    def __init__(self, work, name):
        self.folder, self.host = os.path.join(work, name, "c"), os.path.join(work, name, "host")
        os.makedirs(self.folder)
        os.makedirs(self.host)

    def keys(self, text):
        with open(os.path.join(self.folder, "KEYS.TXT"), "wb") as file:
            file.write(text.encode())

    def file(self, where, name, size):
        data = os.urandom(size)
        with open(os.path.join(where, name), "wb") as file:
            file.write(data)
        return data

    # `damage`: Relay's to_target (to the host) or from_target (to the DOS end), the offset of the
    # byte it damages.
    def start(self, dos_build, twinline_program, damage=None, dos_settings="", host_settings=None):
        shutil.copy(os.path.join(dos_build, "TWINLINE.COM"), self.folder)
        host_port = free_port()
        self.twinline = Twinline(twinline_program, self.host, f"tcp-listen:127.0.0.1:{host_port}", host_settings or {})
        self.twinline.wait_for_prompt(1)
        self.proxy = Relay(host_port, **(damage or {}))
        commands = [(dos_settings, None, None)] if dos_settings else []
        commands.append(("TWINLINE 1 115200 < KEYS.TXT", "OUT.TXT", "STATUS.TXT"))
        self.box = DosBox(self.folder, commands, ("connect", self.proxy.port), time_limit=120)
        self.box.start()

    def host_sends(self, name, remote):
        """The host waits in Talk for the DOS end's READY (its UART is up), then sends."""
        self.twinline.type("Talk")
        self.proxy.wait_for(TO_HOST, b"READY")
        self.twinline.process.stdin.write(b"\x1b")
        self.twinline.process.stdin.flush()
        self.twinline.wait_for_prompt(2)
        self.twinline.type(f"Send {name} to {remote}")

    def end(self):
        self.twinline.finish()
        self.box.wait()

    def stop(self):
        for part in ("twinline", "box"):
            if hasattr(self, part):
                getattr(self, part).stop()


def damaged_on_the_way(work, dos_build, twinline_program, direction):
    case = Case(work, "damaged-" + direction.replace(" ", "-"))
    try:
        if direction == TO_HOST:
            original = case.file(case.folder, "D.BIN", 5000)
            case.keys("Send D.BIN to COPY.BIN\r")
            case.start(dos_build, twinline_program, {"to_target": second_block_data(len("COPY.BIN"))})
            case.twinline.type("Talk")  # the announcement waits for it
            case.twinline.wait_for_prompt(2)
            copy = os.path.join(case.host, "COPY.BIN")
        else:
            original = case.file(case.host, "H.BIN", 5000)
            case.keys("Talk\rREADY\r")
            case.start(dos_build, twinline_program, {"from_target": second_block_data(len("COPY.BIN"))})
            case.host_sends("H.BIN", "COPY.BIN")
            case.twinline.wait_for_prompt(3)
            copy = os.path.join(case.folder, "COPY.BIN")
        case.end()
        failures = []
        refusals = case.proxy.seen(TO_DOS if direction == TO_HOST else TO_HOST).count(b"N!")
        if refusals < 1:
            failures.append(f"damaged {direction}: no block was refused")
        data = open(copy, "rb").read() if os.path.exists(copy) else None
        if data != original:
            failures.append(f"damaged {direction}: the copy is not the original "
                            f"({'missing' if data is None else len(data)} bytes)")
        if case.box.status("STATUS.TXT") != 0 or case.twinline.errors():
            failures.append(f"damaged {direction}: DOS status {case.box.status('STATUS.TXT')}, host stderr "
                            f"{case.twinline.errors()!r}\n{case.box.read('OUT.TXT')}")
        return failures
    finally:
        case.stop()


def host_goes_away(work, dos_build, twinline_program):
    case = Case(work, "host-goes-away")
    try:
        case.file(case.host, "H.BIN", 200000)
        case.keys("Talk\rREADY\r")
        case.start(dos_build, twinline_program, dos_settings="SET TWINLINE_TIMEOUT=2")
        case.host_sends("H.BIN", "COPY.BIN")
        deadline = time.monotonic() + 60
        while len(case.proxy.seen(TO_DOS)) < 20000:
            if time.monotonic() > deadline:
                raise RigFailure("host goes away: the transfer did not get under way")
            time.sleep(0.02)
        # The host end is gone and the line silent: the DOS end learns it only from the silence.
        case.proxy.silence()
        case.twinline.stop()
        gone = time.monotonic()
        case.box.wait()
        took = time.monotonic() - gone
        out = case.box.read("OUT.TXT") or ""
        failures = []
        if "Not stored: COPY.BIN:" not in out or case.box.status("STATUS.TXT") != 1:
            failures.append(f"host goes away: the DOS end did not report it (status {case.box.status('STATUS.TXT')}):\n{out}")
        if os.path.exists(os.path.join(case.folder, "COPY.BIN")):
            failures.append("host goes away: the DOS end kept a file")
        # Its long wait for a block is 12 time-outs: 24 s, and less than the time limit.
        if not 20 <= took <= 40:
            failures.append(f"host goes away: the DOS end took {took:.0f} s to end, not its long wait")
        print(f"host goes away: the DOS end ended {took:.1f} s after the line fell silent")
        return failures
    finally:
        case.stop()


def escape_before_talk(work, dos_build, twinline_program):
    case = Case(work, "escape-before-talk")
    try:
        case.file(case.folder, "D.BIN", 3000)
        case.keys("Send D.BIN to COPY.BIN\r\x1bTalk\rAFTER\r\x1b")
        case.start(dos_build, twinline_program)
        # The DOS end announced, withdrew with the stop mark, and typed in Talk.
        case.proxy.wait_for(TO_HOST, b"AFTER")
        case.twinline.type("Talk")
        deadline = time.monotonic() + 30
        while "AFTER" not in case.twinline.output():
            if time.monotonic() > deadline:
                raise RigFailure("escape before talk: the host's Talk did not show the DOS end's line")
            time.sleep(0.02)
        case.twinline.process.stdin.write(b"\x1b")
        case.twinline.process.stdin.flush()
        case.twinline.wait_for_prompt(2)
        case.end()
        failures = []
        carried = case.proxy.seen(TO_HOST)
        if not carried.startswith(b"\x00\x01\x18"):
            failures.append(f"escape before talk: the DOS end sent {carried[:16].hex()}, not the announcement and the stop mark")
        if b"COPY.BIN" in carried or os.listdir(case.host) or b"!" in case.proxy.seen(TO_DOS):
            failures.append("escape before talk: a transfer started")
        # A script whose Send was abandoned ends with status 1, as one whose Send failed.
        if case.twinline.errors() or case.box.status("STATUS.TXT") != 1 or "Abandoned: Send D.BIN" not in (case.box.read("OUT.TXT") or ""):
            failures.append(f"escape before talk: host stderr {case.twinline.errors()!r}, DOS status "
                            f"{case.box.status('STATUS.TXT')}\n{case.box.read('OUT.TXT')}")
        return failures
    finally:
        case.stop()


def main():
    twinline_program, dos_build = os.path.abspath(sys.argv[1]), sys.argv[2]
    require_dosbox()
    work = tempfile.mkdtemp(prefix="dos-faults-")
    failures = []
    try:
        for run in (lambda: damaged_on_the_way(work, dos_build, twinline_program, TO_HOST),
                    lambda: damaged_on_the_way(work, dos_build, twinline_program, TO_DOS),
                    lambda: host_goes_away(work, dos_build, twinline_program),
                    lambda: escape_before_talk(work, dos_build, twinline_program)):
            try:
                failures += run()
            except RigFailure as failure:
                failures.append(str(failure))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
