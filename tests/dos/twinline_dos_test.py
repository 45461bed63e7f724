#!/usr/bin/env python3
"""TWINLINE.COM in DOSBox and the host's twinline (transcript mode, COM1 over TCP to DOSBox's
null modem) copy files both ways and talk both ways, in one DOSBox run:
  - the first TWINLINE.COM run sends every file of SIZES to the host, which sits in Talk;
  - each later run types a line in Talk (the host sees it: the DOS end is ready) and waits
    there with its input ended; the host types a line back (the first time), leaves Talk and
    sends one file of SIZES, which the DOS end stores before it leaves.
Each copy must be byte for byte its original, every run end with status 0, and the host's
stderr stay empty.
    twinline_dos_test.py TWINLINE DOS_BUILD_DIR"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, free_port, require_dosbox  # noqa: E402
import host_end  # noqa: E402
from host_end import Twinline  # noqa: E402

# Empty, one byte, around one block, and files of many blocks past what one DOS segment holds.
SIZES = [0, 1, 999, 1000, 1001, 131072, 200000]
# What DOSBox's null modem carries at 115200 with txdelay:0, about 12.5 KB/s, and the format's
# 9 line bytes per 1000 file bytes.
LINE_BYTES_PER_SECOND = 12000
HOST_LINE = "HOST TALKS TO DOS"
ESC = "\x1b"


def dos_line(run):
    return f"DOS TALKS {run}"


def wait_for(twinline, text, seconds):
    deadline = time.monotonic() + seconds
    while text not in twinline.output():
        if twinline.process.poll() is not None:
            raise RigFailure(f"twinline ended (status {twinline.process.returncode}) before it showed {text!r}")
        if time.monotonic() > deadline:
            raise RigFailure(f"twinline did not show {text!r} in {seconds:.0f} s")
        time.sleep(0.02)


def main():
    twinline_program, dos_build = os.path.abspath(sys.argv[1]), sys.argv[2]
    require_dosbox()
    work = tempfile.mkdtemp(prefix="dos-twinline-")
    failures = []
    twinline = None
    commands = []
    try:
        folder, host = os.path.join(work, "c"), os.path.join(work, "host")
        os.mkdir(folder)
        os.mkdir(host)
        shutil.copy(os.path.join(dos_build, "TWINLINE.COM"), folder)
        originals = {}
        sends = []
        for index, size in enumerate(SIZES):
            originals[f"D{index}.BIN"] = os.urandom(size)
            originals[f"H{index}.BIN"] = os.urandom(size)
            with open(os.path.join(folder, f"D{index}.BIN"), "wb") as file:
                file.write(originals[f"D{index}.BIN"])
            with open(os.path.join(host, f"H{index}.BIN"), "wb") as file:
                file.write(originals[f"H{index}.BIN"])
            sends.append(f"Send D{index}.BIN to FROMDOS{index}.BIN\r")
        # Binary, so the CRs stay as they are; ends at the prompt, which is Depart.
        with open(os.path.join(folder, "SEND.TXT"), "wb") as file:
            file.write("".join(sends).encode())
        commands = [("TWINLINE 1 115200 < SEND.TXT", "OUT0.TXT", "STATUS0.TXT")]
        for index in range(len(SIZES)):
            run = index + 1
            with open(os.path.join(folder, f"KEYS{run}.TXT"), "wb") as file:
                file.write(f"Talk\r{dos_line(run)}\r".encode())
            commands.append((f"TWINLINE 1 115200 < KEYS{run}.TXT", f"OUT{run}.TXT", f"STATUS{run}.TXT"))

        line_seconds = 2 * sum(SIZES) * 1.009 / LINE_BYTES_PER_SECOND
        time_limit = 3 * line_seconds + 30
        step = max(host_end.STEP_SECONDS, time_limit)
        host_end.STEP_SECONDS = step
        port = free_port()
        started = time.monotonic()
        box = DosBox(folder, commands, ("listen", port), time_limit=time_limit)
        with box:
            box.wait_listening(port)
            twinline = Twinline(twinline_program, host, f"tcp:127.0.0.1:{port}", {})
            twinline.wait_for_prompt(1)
            # In Talk, the host receives each of the first run's Sends, and is back at the prompt after each.
            for index in range(len(SIZES)):
                twinline.type("Talk")
                twinline.wait_for_prompt(2 + index)
            from_dos = time.monotonic()
            for index in range(len(SIZES)):
                run = index + 1
                twinline.type("Talk")
                wait_for(twinline, dos_line(run), step)
                if run == 1:
                    twinline.type(HOST_LINE)
                twinline.process.stdin.write(ESC.encode())
                twinline.process.stdin.flush()
                twinline.wait_for_prompt(len(SIZES) + 2 + 2 * index)
                twinline.type(f"Send H{index}.BIN to FROMH{index}.BIN")
                twinline.wait_for_prompt(len(SIZES) + 3 + 2 * index)
            to_dos = time.monotonic()
            status = twinline.finish()
            box.wait()
            ended = time.monotonic()
            total = sum(SIZES)
            print(f"DOS to host: {total} bytes in {from_dos - started:.1f} s (with DOSBox's start)")
            print(f"host to DOS: {total} bytes in {to_dos - from_dos:.1f} s (with {len(SIZES)} starts of TWINLINE.COM)")
            print(f"DOSBox run: {ended - started:.1f} s of its {time_limit:.0f} s limit")
            for run, (command, output, status_file) in enumerate(commands):
                if box.status(status_file) != 0:
                    failures.append(f"{command} ended with status {box.status(status_file)}:\n{box.read(output)}")
            if status != 0:
                failures.append(f"twinline ended with status {status}")
            if twinline.errors():
                failures.append(f"twinline's stderr is not empty:\n{twinline.errors()}")
            for run in range(1, len(SIZES) + 1):
                if dos_line(run) not in twinline.output():
                    failures.append(f"the host did not show the DOS end's {dos_line(run)!r}")
            if HOST_LINE not in (box.read("OUT1.TXT") or ""):
                failures.append(f"the DOS end did not show the host's {HOST_LINE!r}:\n{box.read('OUT1.TXT')}")
            for index, size in enumerate(SIZES):
                for path, original in ((os.path.join(host, f"FROMDOS{index}.BIN"), f"D{index}.BIN"),
                                       (os.path.join(folder, f"FROMH{index}.BIN"), f"H{index}.BIN")):
                    data = open(path, "rb").read() if os.path.exists(path) else None
                    if data != originals[original]:
                        got = "missing" if data is None else f"{len(data)} bytes"
                        failures.append(f"{os.path.basename(path)} is not the {size}-byte {original} ({got})")
    except RigFailure as failure:
        failures.append(str(failure))
    finally:
        if twinline is not None:
            twinline.stop()
            if failures:
                print("twinline's transcript:\n" + twinline.output()[-3000:] + twinline.errors(), file=sys.stderr)
                for _, output, _ in commands:
                    print(f"{output}:\n{(box.read(output) or '(none)')[-1500:]}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
