"""DOSBox as a test rig: runs DOS programs headless (or, given an X display, in a window there)
in a folder mounted as C:, each with its output redirected to a file and its exit status written
to another, within a time limit, with COM1 a null modem over TCP (transparent, so every byte
value and no modem-line traffic passes).

DOSBox takes the TCP connection as soon as it starts, before the DOS program has programmed
its UART, and bytes sent before that are lost: a peer waits for the program's sign that it is
ready (wait_for_file, for a file the program writes once its UART is set) before it sends.

As a command, for trying programs by hand:
    dosbox_rig.py FOLDER [--listen PORT | --connect PORT] [--time-limit S] COMMAND...
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

# A fixed speed, so that a run does not depend on how busy the machine is when DOSBox tunes itself.
CYCLES = 30000
BATCH = "RIG.BAT"


def require_dosbox():
    """The dosbox program, or a failure that says what to install."""
    path = shutil.which("dosbox")
    if path is None:
        sys.exit("FAIL: dosbox is not installed (Debian package dosbox); the DOS tests run the programs in it")
    return path


def free_port():
    """A TCP port on the loopback address that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether something listens on the TCP port (read from /proc, so nothing connects to it)."""
    wanted = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if fields[1].endswith(wanted) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def status_lines(status_file, tag):
    """Batch lines that leave the last program's exit status, in decimal, in status_file.
    IF ERRORLEVEL N holds for every status of N or more, so the first to hold from 255 down
    names it. (DOSBox opens a line's redirection even when its IF does not hold, so the ECHO
    lines are reached only through GOTO.) `tag`: a letter or digit that makes the labels
    unique in the batch file; DOS looks at a label's first eight characters only."""
    lines = [f"IF ERRORLEVEL {n} GOTO S{tag}_{n}" for n in range(255, -1, -1)]
    for n in range(256):
        lines += [f":S{tag}_{n}", f"ECHO {n} >{status_file}", f"GOTO E{tag}"]
    return lines + [f":E{tag}"]


class DosBox:
    """One DOSBox run over `folder` (C:). `commands`: (command line, output file, status file)
    triples, run in order, then DOSBox exits. `serial`: None, ("listen", port) for DOSBox to
    wait for a connection on port, or ("connect", port) for it to connect to one there.
    `display`: None for no window (SDL's dummy video), or an X display (":1") for DOSBox's
    window to open there and take its keys from there."""

    def __init__(self, folder, commands, serial=None, time_limit=120, cycles=CYCLES, display=None):
        self.folder = os.path.abspath(folder)
        self.display = display
        self.commands = commands
        self.serial = serial
        self.time_limit = time_limit
        self.cycles = cycles
        self.process = None
        self.log_path = os.path.join(self.folder, "..", os.path.basename(self.folder) + "-dosbox.log")
        self.started = None

    def conf(self):
        if self.serial is None:
            serial1 = "disabled"
        else:
            mode, port = self.serial
            server = "" if mode == "listen" else "server:127.0.0.1 "
            serial1 = f"nullmodem {server}port:{port} transparent:1 txdelay:0"
        # DOSBox's autoexec has room for a few lines only: the runs are a batch file on C:.
        batch = []
        for index, (command, output, status) in enumerate(self.commands):
            batch.append(f"{command} > {output}" if output else command)
            if status:
                batch.extend(status_lines(status, index))
        batch.append("EXIT")
        with open(os.path.join(self.folder, BATCH), "w", newline="\r\n") as file:
            file.write("\n".join(batch) + "\n")
        autoexec = [f'mount c "{self.folder}"', "c:", BATCH, "exit"]
        return "\n".join([
            "[sdl]", "fullscreen=false", "output=surface", "autolock=false",
            "[dosbox]", "machine=svga_s3", "memsize=16", "captures=" + self.folder,
            "[render]", "frameskip=0",
            "[cpu]", "core=normal", "cputype=auto", f"cycles=fixed {self.cycles}",
            "[mixer]", "nosound=true",
            "[speaker]", "pcspeaker=false", "tandy=off",
            "[sblaster]", "sbtype=none",
            "[gus]", "gus=false",
            "[midi]", "mpu401=none",
            "[joystick]", "joysticktype=none",
            "[serial]", f"serial1={serial1}", "serial2=disabled", "serial3=disabled", "serial4=disabled",
            "[dos]", "xms=true", "ems=false", "umb=false", "keyboardlayout=auto",
            "[ipx]", "ipx=false",
            "[autoexec]", *autoexec, "",
        ])

    def start(self):
        conf_path = self.folder + "-dosbox.conf"
        with open(conf_path, "w") as conf:
            conf.write(self.conf())
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        if self.display is not None:
            env.pop("SDL_VIDEODRIVER")
            env["DISPLAY"] = self.display
        log = open(self.log_path, "w")
        # -noconsole and -exit are for Windows builds and the shell; the conf says it all here.
        self.process = subprocess.Popen([require_dosbox(), "-conf", conf_path], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)
        log.close()
        self.started = time.monotonic()
        return self

    def time_left(self):
        return self.time_limit - (time.monotonic() - self.started)

    def wait(self):
        """DOSBox's exit status; a run past its time limit is ended and fails."""
        try:
            return self.process.wait(timeout=max(self.time_left(), 0))
        except subprocess.TimeoutExpired:
            self.stop()
            raise RigFailure(f"DOSBox did not finish within {self.time_limit} s\n{self.log()}")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def running(self):
        return self.process.poll() is None

    def wait_for_file(self, name, timeout=None):
        """Waits, within the run's time limit, until the program has written C:\\name."""
        path = os.path.join(self.folder, name)
        deadline = time.monotonic() + (timeout if timeout is not None else self.time_left())
        while not os.path.exists(path):
            if not self.running():
                raise RigFailure(f"DOSBox ended before {name} appeared\n{self.log()}")
            if time.monotonic() > deadline:
                raise RigFailure(f"{name} did not appear in time\n{self.log()}")
            time.sleep(0.02)

    def wait_listening(self, port, timeout=30):
        deadline = time.monotonic() + timeout
        while not listening(port):
            if not self.running():
                raise RigFailure(f"DOSBox ended before listening on port {port}\n{self.log()}")
            if time.monotonic() > deadline:
                raise RigFailure(f"DOSBox did not listen on port {port}\n{self.log()}")
            time.sleep(0.02)

    def read(self, name):
        """A file of C: as text (what a program's output or status file says)."""
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as file:
            return file.read().decode("cp437")

    def status(self, name):
        text = self.read(name)
        return int(text.strip()) if text and text.strip().isdigit() else None

    def log(self):
        try:
            with open(self.log_path, errors="replace") as log:
                return "DOSBox's log:\n" + log.read()[-3000:]
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exception):
        self.stop()


class RigFailure(Exception):
    pass


def main():
    parser = argparse.ArgumentParser(description="Run DOS programs in DOSBox, headless.")
    parser.add_argument("folder", help="mounted as C:")
    parser.add_argument("--listen", type=int, help="COM1: DOSBox waits for a TCP connection on this port")
    parser.add_argument("--connect", type=int, help="COM1: DOSBox connects to this port on 127.0.0.1")
    parser.add_argument("--time-limit", type=float, default=120)
    parser.add_argument("commands", nargs="+", help="each run with its output in OUTn.TXT, status in STATUSn.TXT")
    arguments = parser.parse_args()
    serial = ("listen", arguments.listen) if arguments.listen else ("connect", arguments.connect) if arguments.connect else None
    commands = [(command, f"OUT{i}.TXT", f"STATUS{i}.TXT") for i, command in enumerate(arguments.commands, 1)]
    with DosBox(arguments.folder, commands, serial, arguments.time_limit) as box:
        box.wait()
        for i, command in enumerate(arguments.commands, 1):
            print(f"{command}: status {box.status(f'STATUS{i}.TXT')}")
            print(box.read(f"OUT{i}.TXT") or "")


if __name__ == "__main__":
    main()
