#!/usr/bin/env python3
"""The DOS layer in DOSBox: LAYERTST.COM runs its checks (video through INT 10h and the text
memory, the BIOS keyboard queue, the clock and the idle wait, files, the arena), takes COM1's
receive interrupt and echoes 256 bytes of every value sent from here, and ends with the status
it was given; a second run finds vectors 0Ch, 00h and 1Bh and the 8259 mask as they were before
the first, which ended without putting them back itself; a run that divides by zero ends with
status 255, and the run after it finds them as they were too. The file it leaves is compared here.
    layer_test.py DOS_BUILD_DIR"""

import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, require_dosbox  # noqa: E402

STATUS = 173  # not 0 or 1, so a status that merely happens to match cannot pass


def file_pattern(length):
    return bytes((i * 7 + 3 + (i >> 8)) & 0xFF for i in range(length))


def receive_exactly(connection, count, seconds):
    data = b""
    deadline = time.monotonic() + seconds
    while len(data) < count and time.monotonic() < deadline:
        connection.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            piece = connection.recv(count - len(data))
        except socket.timeout:
            break
        if not piece:
            break
        data += piece
    return data


def main():
    program = os.path.join(sys.argv[1], "LAYERTST.COM")
    require_dosbox()
    work = tempfile.mkdtemp(prefix="dos-layer-")
    failures = []
    try:
        folder = os.path.join(work, "c")
        os.mkdir(folder)
        shutil.copy(program, folder)
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        commands = [(f"LAYERTST {STATUS}", "OUT.TXT", "STATUS.TXT"), ("LAYERTST CHECK", "CHECK.TXT", "CHECKST.TXT"),
                    ("LAYERTST DIVIDE", "DIVIDE.TXT", "DIVIDEST.TXT"), ("LAYERTST CHECK", "CHECK2.TXT", "CHECK2ST.TXT")]
        with DosBox(folder, commands, ("connect", port), time_limit=120) as box:
            listener.settimeout(30)
            connection, _ = listener.accept()
            box.wait_for_file("READY.TXT")
            sent = bytes(range(256))
            connection.sendall(sent)
            echoed = receive_exactly(connection, len(sent), 30)
            box.wait()
            if echoed != sent:
                failures.append(f"echo: sent 256 bytes 00..FF, got back {len(echoed)}: {echoed[:32].hex()}...")
            output = box.read("OUT.TXT") or ""
            if "FAIL" in output or "all passed" not in output:
                failures.append("the checks in DOS did not all pass:\n" + output)
            if box.status("STATUS.TXT") != STATUS:
                failures.append(f"exit status {box.status('STATUS.TXT')}, not the {STATUS} asked for")
            for name, status, after in (("CHECK.TXT", "CHECKST.TXT", "the exit"), ("CHECK2.TXT", "CHECK2ST.TXT", "a division fault")):
                check = box.read(name) or ""
                if "vectors as at start" not in check or box.status(status) != 0:
                    failures.append(f"after {after}, vectors 0Ch, 00h and 1Bh and the mask were not as before:\n" + check)
            if "has no FIFO" not in output and "FIFO on" not in (box.read("CHECK.TXT") or ""):
                failures.append("the UART's FIFO was not switched on again at exit")
            divided = box.read("DIVIDE.TXT") or ""
            if box.status("DIVIDEST.TXT") != 255 or "division fault" not in divided:
                failures.append(f"a division fault: status {box.status('DIVIDEST.TXT')}, output {divided!r}")
            written = open(os.path.join(folder, "DOSFILE.BIN"), "rb").read() if os.path.exists(os.path.join(folder, "DOSFILE.BIN")) else None
            if written != file_pattern(3000):
                failures.append(f"DOSFILE.BIN is not the 3000 bytes written ({'missing' if written is None else len(written)})")
            leftovers = {"DOSTEMP.BIN", "DELME.BIN", "REPORT.TXT", "LONGFILE.TXT", "LONGFI~1.TXT", "A_B"} & set(os.listdir(folder))
            if leftovers:
                failures.append(f"files that should be gone: {sorted(leftovers)}")
            print(output, end="")
    except RigFailure as failure:
        failures.append(str(failure))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
