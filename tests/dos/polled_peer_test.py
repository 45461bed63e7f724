#!/usr/bin/env python3
"""The host's twinline and POLLPEER.COM in DOSBox speak the same transfer format: a file sent
from twinline (transcript mode, on COM1 over TCP to DOSBox's null modem) is stored by the
polled peer, which sends it back under another name; both copies are the original, byte for
byte, and both ends finish cleanly.
    polled_peer_test.py TWINLINE DOS_BUILD_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, free_port, require_dosbox  # noqa: E402

# 31 blocks, the last of one byte, and more than the peer stages before it writes to disk.
FILE_SIZE = 30001
STEP_SECONDS = 90


class Twinline:
    """twinline in transcript mode in `directory`, its keys through a pipe."""

    def __init__(self, program, directory, line):
        self.directory = directory
        self.out_path = os.path.join(directory, "..", "twinline.out")
        self.err_path = os.path.join(directory, "..", "twinline.err")
        env = dict(os.environ, TWINLINE_CONSOLE="transcript", TWINLINE_COM1=line)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([program, "1", "115200"], cwd=directory, stdin=subprocess.PIPE,
                                            stdout=out, stderr=err, env=env)

    def output(self):
        with open(self.out_path, errors="replace") as out:
            return out.read()

    def errors(self):
        with open(self.err_path, errors="replace") as err:
            return err.read()

    def prompts(self):
        return self.output().splitlines().count("Ready")

    def wait_for_prompt(self, count):
        deadline = time.monotonic() + STEP_SECONDS
        while self.prompts() < count:
            if self.process.poll() is not None:
                raise RigFailure(f"twinline ended (status {self.process.returncode}) before prompt {count}")
            if time.monotonic() > deadline:
                raise RigFailure(f"twinline did not come back to prompt {count} in {STEP_SECONDS} s")
            time.sleep(0.02)

    def type(self, line):
        self.process.stdin.write(line.encode() + b"\r")
        self.process.stdin.flush()

    def finish(self):
        """Ends its input (it then ends as Depart does) and gives its exit status."""
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.stop()
            raise RigFailure("twinline did not end at the end of its input")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def main():
    twinline_program, dos_build = os.path.abspath(sys.argv[1]), sys.argv[2]
    require_dosbox()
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
            twinline = Twinline(twinline_program, host, f"tcp:127.0.0.1:{port}")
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
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
