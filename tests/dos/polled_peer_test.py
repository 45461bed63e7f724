#!/usr/bin/env python3
"""The host's twinline and POLLPEER.COM in DOSBox speak the same transfer format: a file sent
from twinline (transcript mode, on COM1 over TCP to DOSBox's null modem) is stored by the
polled peer, which sends it back under another name; both copies are the original, byte for
byte, and both ends finish cleanly. Once on a clean line, then through a relay that damages
one data byte of the second block, once on its way to the polled peer (which refuses it, and
twinline sends it again) and once on the way back (twinline refuses it, and the polled peer
sends it again).
    polled_peer_test.py TWINLINE DOS_BUILD_DIR [--damage-with-time-outs]
The damaged round trips run twinline with TWINLINE_TIMEOUT=0, its waits as the format has
them. With its time-outs on, its receiver refuses the polled peer's good blocks again and
again after a refusal (the peer answers some grants at once from its file buffer, sooner than
the receiver takes a block start to be real); --damage-with-time-outs runs them so."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, free_port, require_dosbox  # noqa: E402
from host_end import Twinline  # noqa: E402
from relay import Relay  # noqa: E402

# 31 blocks, the last of one byte, and more than the peer stages before it writes to disk.
FILE_SIZE = 30001
# In the stream to the polled peer: past the announcement and the name (12 bytes) and the
# first block (1007), inside the second block's data. The stream back holds the grants and
# verdicts of the first transfer (33 x 2) and the announcement and name of the second (11).
TO_DOS_DAMAGED = 1500
TO_HOST_DAMAGED = 66 + 11 + 1500


def run(twinline_program, dos_build, to_dos, to_host, settings):
    """One round trip, with a data byte damaged at offset `to_dos` of the stream to the
    polled peer and `to_host` of the one back (None: not), twinline's environment added to
    by `settings`; the failures it found."""
    work = tempfile.mkdtemp(prefix="dos-peer-")
    failures = []
    twinline = None
    try:
        folder, host = os.path.join(work, "c"), os.path.join(work, "host")
        os.mkdir(folder)
        os.mkdir(host)
        shutil.copy(os.path.join(dos_build, "POLLPEER.COM"), folder)
        original = os.urandom(FILE_SIZE)
        with open(os.path.join(host, "HOST.BIN"), "wb") as file:
            file.write(original)

        port = free_port()
        commands = [("POLLPEER 1 115200 R S INBOX.BIN BACK.BIN", "PEER.TXT", "STATUS.TXT")]
        with DosBox(folder, commands, ("listen", port), time_limit=300) as box:
            box.wait_listening(port)
            damaged = to_dos is not None or to_host is not None
            line_port = Relay(port, to_dos, to_host).port if damaged else port
            twinline = Twinline(twinline_program, host, f"tcp:127.0.0.1:{line_port}", settings)
            twinline.wait_for_prompt(1)
            box.wait_for_file("READY.TXT")
            twinline.type("Send HOST.BIN to INBOX.BIN")
            twinline.wait_for_prompt(2)
            # The peer's announcement may already wait on the line: Talk takes it up.
            twinline.type("Talk")
            twinline.wait_for_prompt(3)
            status = twinline.finish()
            box.wait()
            peer = box.read("PEER.TXT") or ""
            print(peer, end="")
            if box.status("STATUS.TXT") != 0:
                failures.append(f"POLLPEER ended with status {box.status('STATUS.TXT')}:\n{peer}")
            # Each damaged block is refused once and sent again, the others pass at once.
            expected = [f"received INBOX.BIN, {FILE_SIZE} bytes, {int(to_dos is not None)} refused",
                        f"sent BACK.BIN, {FILE_SIZE} bytes, {int(to_host is not None)} refused"]
            reported = [line.rsplit(",", 1)[0] for line in peer.splitlines()]
            if reported != expected:
                failures.append(f"POLLPEER's transfers were not {expected}:\n{peer}")
            if status != 0:
                failures.append(f"twinline ended with status {status}: {twinline.errors()}")
            for path, what in ((os.path.join(folder, "INBOX.BIN"), "the copy the polled peer received"),
                               (os.path.join(host, "BACK.BIN"), "the copy twinline received back")):
                data = open(path, "rb").read() if os.path.exists(path) else None
                if data != original:
                    size = "missing" if data is None else f"{len(data)} bytes"
                    failures.append(f"{what} is not the {FILE_SIZE}-byte original ({size})")
    except RigFailure as failure:
        failures.append(str(failure))
    finally:
        if twinline is not None:
            twinline.stop()
            if failures:
                print("twinline's transcript:\n" + twinline.output()[-2000:] + twinline.errors(), file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    return failures


def main():
    twinline_program, dos_build = os.path.abspath(sys.argv[1]), sys.argv[2]
    require_dosbox()
    damaged_settings = {} if "--damage-with-time-outs" in sys.argv[3:] else {"TWINLINE_TIMEOUT": "0"}
    cases = [("a clean line", None, None, {}),
             ("a data byte damaged on the way to DOS", TO_DOS_DAMAGED, None, damaged_settings),
             ("a data byte damaged on the way back", None, TO_HOST_DAMAGED, damaged_settings)]
    failed = False
    for name, to_dos, to_host, settings in cases:
        print(f"-- {name}")
        for failure in run(twinline_program, dos_build, to_dos, to_host, settings):
            print(f"FAIL ({name}):", failure, file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
