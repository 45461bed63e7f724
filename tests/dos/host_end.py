"""The host's twinline as the far end of a DOS program in DOSBox: transcript mode, its line a
TCP connection to DOSBox's null modem, its keys through a pipe, its screen and stderr in files
beside its directory."""

import os
import subprocess
import time

from dosbox_rig import RigFailure

STEP_SECONDS = 90


class Twinline:
    """twinline in transcript mode in `directory`, its keys through a pipe."""

    def __init__(self, program, directory, line, settings):
        self.directory = directory
        self.out_path = os.path.join(directory, "..", "twinline.out")
        self.err_path = os.path.join(directory, "..", "twinline.err")
        env = dict(os.environ, TWINLINE_CONSOLE="transcript", TWINLINE_COM1=line, **settings)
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
