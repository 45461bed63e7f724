#!/usr/bin/env python3
"""TWINLINE.COM typed at as a person would: DOSBox in a window on an X server of its own (Xvfb),
its batch starting `TWINLINE 1 115200` with the keys from the keyboard, and xdotool typing into
that window. The far end is the host's twinline (transcript mode, COM1 over TCP to DOSBox's
null modem), which sits in Talk whenever the DOS end is to send or talk:
  - the DOS end types a line in Talk and the host shows it: both ends are up;
  - it sends a file of 200,000 bytes: the host stores it byte for byte, and the DOS end, back
    at its prompt, talks again;
  - it sends a larger file; midway the window is shot (a PNG) and Escape typed: the host says
    the sender stopped and keeps nothing of it, the DOS end talks again, then Departs, and the
    batch finds status 0.
    window_test.py TWINLINE DOS_BUILD_DIR [--screenshot PNG]
--screenshot keeps the shot there (docs/dos-window.png is one); without it, it is only checked."""

import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, free_port, require_dosbox  # noqa: E402
from host_end import Twinline  # noqa: E402

SENT_SIZE = 200000
# Large enough that the shot and the Escape come well before its end (about 80 s of line).
STOPPED_SIZE = 1000000
# Where the stopped Send is shot and stopped: what the host has accepted by then.
STOP_AFTER_BYTES = 40000
# Bounds only, for a machine busy with other tests: the run takes about 30 s.
TIME_LIMIT = 240
# How long a line typed in Talk may take to show at the host, and a transfer to end.
TALK_SECONDS = 10
TRANSFER_SECONDS = 120
TOOLS = {"Xvfb": "xvfb", "xdotool": "xdotool", "xwd": "x11-apps"}


def require_tools():
    missing = [f"{tool} (Debian package {package})" for tool, package in TOOLS.items() if shutil.which(tool) is None]
    if missing:
        sys.exit("FAIL: not installed: " + ", ".join(missing) + "; scripts/install-deps installs them")


def poll(condition, seconds, alive=None):
    """Whether condition() comes to hold within `seconds`; alive() may raise meanwhile."""
    deadline = time.monotonic() + seconds
    while not condition():
        if alive is not None:
            alive()
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def expect(condition, seconds, failure, alive=None):
    if not poll(condition, seconds, alive):
        raise RigFailure(failure)


class XServer:
    """Xvfb on a display it picks itself (-displayfd), so no other X server is in the way;
    without auto-repeat (-r), so a key held a little long on a busy machine is still one key;
    and never reset (-noreset): X resets when its last client leaves, and refuses clients
    meanwhile, which SDL, opening the display once to look and again to use it, then is."""

    def __init__(self, log_path):
        read_end, write_end = os.pipe()
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                                             "-nolisten", "tcp", "-r", "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as reader:
            while not number.endswith(b"\n"):
                byte = reader.read(1)
                if not byte:
                    self.stop()
                    raise RigFailure(f"Xvfb did not start:\n{open(log_path, errors='replace').read()}")
                number += byte
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Window:
    """DOSBox's window, found by its title, given the focus, typed at and shot through xdotool and xwd."""

    def __init__(self, display, box):
        self.env = dict(os.environ, DISPLAY=display)
        found = []

        def dosbox_alive():
            if not box.running():
                raise RigFailure(f"DOSBox ended before its window appeared\n{box.log()}")

        # DOSBox's title names the program it runs: typing waits for TWINLINE.COM to be started.
        def shown():
            found[:] = self.run("xdotool", "search", "--onlyvisible", "--name",
                                "^DOSBox.*Program: *TWINLINE").split()
            return bool(found)

        expect(shown, 30, "DOSBox's window did not appear with TWINLINE running", dosbox_alive)
        self.id = found[0]
        self.run("xdotool", "windowfocus", "--sync", self.id)

    def run(self, *command, text=True):
        result = subprocess.run(command, env=self.env, capture_output=True, text=text, timeout=30)
        if result.returncode != 0 and command[:2] != ("xdotool", "search"):  # search fails when none is there
            raise RigFailure(f"{' '.join(command)} failed: {result.stderr}")
        return result.stdout

    def type(self, text):
        # A key's press and release 40 ms apart and then 40 ms to the next: DOSBox takes X's key
        # events once per emulated frame, so quicker keys could press before the last one is up.
        self.run("xdotool", "type", "--delay", "40", text)

    def key(self, name):
        self.run("xdotool", "key", "--delay", "40", name)

    def line(self, text):
        self.type(text)
        self.key("Return")

    def shot(self):
        """The window as a PNG, from xwd's dump of it."""
        return xwd_to_png(self.run("xwd", "-silent", "-id", self.id, text=False))


def xwd_to_png(dump):
    """A PNG (8-bit RGB) of an xwd dump of a window 32 bits a pixel, 8 bits a colour (what a
    24-bit Xvfb gives). A DirectColor window's pixels go through its colour map."""
    fields = struct.unpack(">25I", dump[:100])
    header_size, pixmap_format, width, height, byte_order = fields[0], fields[2], fields[4], fields[5], fields[7]
    bits_per_pixel, bytes_per_line, visual_class = fields[11], fields[12], fields[13]
    masks, colours = fields[14:17], fields[19]
    if pixmap_format != 2 or bits_per_pixel != 32:
        raise RigFailure(f"xwd gave format {pixmap_format}, {bits_per_pixel} bits a pixel: 2 and 32 were expected")
    maps = [bytes(range(256))] * 3
    if visual_class == 5 and colours > 0:  # DirectColor: each field indexes its own colour in the map
        entries = [struct.unpack(">IHHHBB", dump[header_size + 12 * i:header_size + 12 * (i + 1)])
                   for i in range(min(colours, 256))]
        maps = [bytes(entry[channel] >> 8 for entry in entries) + bytes(range(len(entries), 256))
                for channel in (1, 2, 3)]
    pixels = dump[header_size + 12 * colours:]
    planes = []
    for mask, colour_map in zip(masks, maps):
        shift = (mask & -mask).bit_length() - 1
        if mask >> shift != 0xFF or shift % 8 != 0:
            raise RigFailure(f"xwd gave a colour mask {mask:#x}: 8 bits on a byte were expected")
        index = shift // 8 if byte_order == 0 else 3 - shift // 8
        planes.append(bytes(pixels[index::4]).translate(colour_map))
    rgb = bytearray(len(planes[0]) * 3)
    for channel, plane in enumerate(planes):
        rgb[channel::3] = plane
    stride = bytes_per_line // 4 * 3
    rows = b"".join(b"\x00" + bytes(rgb[row * stride:row * stride + width * 3]) for row in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def png_colours(png):
    """The PNG's width, height and how many pixels have each colour (of a PNG xwd_to_png made)."""
    width, height = struct.unpack(">II", png[16:24])
    data_length = struct.unpack(">I", png[33:37])[0]
    rows = zlib.decompress(png[41:41 + data_length])
    counts = {}
    for row in range(height):
        line = rows[row * (width * 3 + 1) + 1:(row + 1) * (width * 3 + 1)]
        for x in range(0, len(line), 3):
            counts[line[x:x + 3]] = counts.get(line[x:x + 3], 0) + 1
    return width, height, counts


def accepted_bytes(twinline):
    """How much of the file being received the host has written, from its file descriptors: the
    file it writes is unnamed (or named in a way of its own) until it is stored."""
    most = 0
    fd_folder = f"/proc/{twinline.process.pid}/fd"
    for fd in os.listdir(fd_folder):
        try:
            target = os.readlink(os.path.join(fd_folder, fd))
            found = os.stat(os.path.join(fd_folder, fd))
            if target.startswith(os.path.realpath(twinline.directory)) and stat.S_ISREG(found.st_mode):
                most = max(most, found.st_size)
        except OSError:
            pass
    return most


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("twinline")
    parser.add_argument("dos_build")
    parser.add_argument("--screenshot", help="where to keep the shot of the window mid-transfer")
    arguments = parser.parse_args()
    require_dosbox()
    require_tools()
    work = tempfile.mkdtemp(prefix="dos-window-")
    failures = []
    xserver = box = twinline = None
    try:
        folder, host = os.path.join(work, "c"), os.path.join(work, "host")
        os.mkdir(folder)
        os.mkdir(host)
        shutil.copy(os.path.join(arguments.dos_build, "TWINLINE.COM"), folder)
        sent, stopped = os.urandom(SENT_SIZE), os.urandom(STOPPED_SIZE)
        for name, data in (("SENT.BIN", sent), ("STOPPED.BIN", stopped)):
            with open(os.path.join(folder, name), "wb") as file:
                file.write(data)

        xserver = XServer(os.path.join(work, "xvfb.log"))
        port = free_port()
        box = DosBox(folder, [("TWINLINE 1 115200", None, "STATUS.TXT")], ("listen", port),
                     time_limit=TIME_LIMIT, display=xserver.display)
        box.start()
        box.wait_listening(port)
        twinline = Twinline(os.path.abspath(arguments.twinline), host, f"tcp:127.0.0.1:{port}", {})
        twinline.wait_for_prompt(1)
        window = Window(xserver.display, box)

        def both_alive():
            if not box.running():
                raise RigFailure(f"DOSBox ended\n{box.log()}")
            if twinline.process.poll() is not None:
                raise RigFailure(f"twinline ended (status {twinline.process.returncode})")

        def dos_talks(text):
            """The DOS end enters Talk, types `text` and leaves Talk; the host, in Talk, shows
            it. Keys typed while the DOS end is not yet at its prompt (TWINLINE.COM not started,
            or a Send's last wait not over) are lost, so a try not seen is typed again."""
            for attempt in range(1, 4):
                seen = f"{text} {attempt}"
                window.line("Talk")
                window.line(seen)
                shown = poll(lambda: seen in twinline.output().splitlines(), TALK_SECONDS, both_alive)
                window.key("Escape")
                if shown:
                    return
                print(f"the host did not show {seen!r}: typed again")
            raise RigFailure(f"the host never showed the DOS end's {text!r}")

        prompts = 1
        twinline.type("Talk")
        dos_talks("DOS IS UP")

        # A Send typed at the DOS end, received by the host in Talk, which then is back at its prompt.
        window.line("Send SENT.BIN to FROMDOS.BIN")
        prompts += 1
        expect(lambda: twinline.prompts() >= prompts, TRANSFER_SECONDS,
               "the host did not come back to its prompt after the DOS end's Send", both_alive)
        stored = os.path.join(host, "FROMDOS.BIN")
        got = open(stored, "rb").read() if os.path.exists(stored) else None
        if got != sent:
            failures.append(f"FROMDOS.BIN is not the {SENT_SIZE}-byte SENT.BIN "
                            f"({'missing' if got is None else f'{len(got)} bytes'})")
        twinline.type("Talk")
        dos_talks("DOS AFTER SEND")

        # A Send stopped with Escape at the DOS end, the window shot before that.
        window.line("Send STOPPED.BIN to STOPPED.BIN")
        expect(lambda: accepted_bytes(twinline) >= STOP_AFTER_BYTES, TRANSFER_SECONDS,
               f"the host did not take {STOP_AFTER_BYTES} bytes of STOPPED.BIN", both_alive)
        png = window.shot()
        window.key("Escape")
        prompts += 1
        expect(lambda: twinline.prompts() >= prompts, TALK_SECONDS,
               "the host did not come back to its prompt after the Escape at the DOS end", both_alive)
        if "Not stored: STOPPED.BIN: the sender stopped" not in twinline.output().splitlines():
            failures.append("the host did not say 'Not stored: STOPPED.BIN: the sender stopped'")
        if sorted(os.listdir(host)) != ["FROMDOS.BIN"]:
            failures.append(f"the host's folder holds {sorted(os.listdir(host))}, not FROMDOS.BIN alone")
        twinline.type("Talk")
        dos_talks("DOS AFTER ESCAPE")
        window.line("Depart")
        try:
            box.wait()
        except RigFailure as failure:
            failures.append(f"DOSBox did not end after Depart typed at the DOS end: {failure}")
        if box.status("STATUS.TXT") != 0:
            failures.append(f"TWINLINE.COM ended with status {box.status('STATUS.TXT')}, not 0")
        # Out of Talk, where the end of its input would not end it.
        twinline.process.stdin.write(b"\x1b")
        twinline.process.stdin.flush()
        # A script's end with a receive that failed: status 1, as for any failure it had.
        status = twinline.finish()
        if status != 1:
            failures.append(f"twinline ended with status {status}, not the 1 of a script with a receive not stored")
        if twinline.errors() != "twinline: Not stored: STOPPED.BIN: the sender stopped\n":
            failures.append(f"twinline's stderr is not the one failure it should report:\n{twinline.errors()}")

        width, height, counts = png_colours(png)
        background = max(counts.values())
        if (width, height) != (640, 400):
            failures.append(f"the shot is {width}x{height}, not the 640x400 of an 80x25 text screen")
        if len(counts) < 2 or width * height - background < width * height // 100:
            failures.append(f"the shot is all but blank: {len(counts)} colours")
        if arguments.screenshot:
            with open(arguments.screenshot, "wb") as file:
                file.write(png)
    except RigFailure as failure:
        failures.append(str(failure))
    finally:
        if failures and twinline is not None:
            print("twinline's transcript:\n" + twinline.output()[-3000:] + twinline.errors(), file=sys.stderr)
        if twinline is not None:
            twinline.stop()
        if box is not None:
            box.stop()
        if xserver is not None:
            xserver.stop()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
