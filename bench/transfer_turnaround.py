#!/usr/bin/env python3
"""How long one twinline end takes to answer in a transfer, with no cable in between.

On a paced line the format is lock-step: after the last byte of a block the line is idle until
the receiver has sent its verdict and grant, and again until the sender's next block starts.
This plays the far end on a pty of its own and times those two turnarounds:
  receiver: last byte of a block written -> verdict and grant read back;
  sender:   verdict and grant written    -> first byte of the next block read back.
All but the last byte of a block are given time to arrive first, as on a paced line. The same
round trip with `cat` echoing on the pty shows what the pty alone costs.
    transfer_turnaround.py BUILD_DIR [BLOCKS]
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time
import tty

GO, RESEND, END = 0x21, 0x4E, 0x0D
SETTLE = 0.02  # seconds for the rest of a block to arrive before the timed byte


def read_exactly(fd, count, timeout=10.0):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise SystemExit(f"timed out with {len(data)} of {count} bytes")
        data += os.read(fd, count - len(data))
    return data


def block_message(data):
    return bytes([GO, len(data) & 0xFF, len(data) >> 8]) + data + sum(data).to_bytes(4, "little")


def start_end(build, work, line, keys):
    env = dict(os.environ, TWINLINE_COM1=line, TWINLINE_CONSOLE="transcript")
    process = subprocess.Popen([os.path.join(build, "twinline"), "1", "115200"], cwd=work, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process.stdin.write(keys)
    process.stdin.flush()
    return process


def open_line(work):
    master, slave = os.openpty()
    tty.setraw(slave)  # raw before the end opens it, so no byte is echoed or translated
    link = os.path.join(work, "LINE")
    os.symlink(os.ttyname(slave), link)
    return master, slave, link


def receiver_turnaround(build, blocks):
    with tempfile.TemporaryDirectory() as work:
        master, slave, link = open_line(work)
        process = start_end(build, work, link, b"Talk\r")
        os.write(master, bytes([0x00, 0x01]))
        read_exactly(master, 1)
        os.write(master, b"T.BIN\0")
        read_exactly(master, 1)
        times = []
        message = block_message(os.urandom(1000))
        for _ in range(blocks):
            os.write(master, message[:-1])
            time.sleep(SETTLE)
            start = time.perf_counter()
            os.write(master, message[-1:])
            answer = read_exactly(master, 2)
            times.append(time.perf_counter() - start)
            assert answer == bytes([GO, GO]), answer
        os.write(master, bytes([END]))
        process.stdin.close()
        process.wait(timeout=10)
        os.close(master)
        os.close(slave)
        return times


def sender_turnaround(build, blocks):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "S.BIN"), "wb") as f:
            f.write(os.urandom(1000 * (blocks + 1)))
        master, slave, link = open_line(work)
        process = start_end(build, work, link, b"Send S.BIN to S.BIN\r")
        read_exactly(master, 2)
        os.write(master, bytes([GO]))
        read_exactly(master, 6)
        os.write(master, bytes([GO]))
        read_exactly(master, 1007)
        times = []
        for _ in range(blocks):
            time.sleep(SETTLE)
            start = time.perf_counter()
            os.write(master, bytes([GO, GO]))
            read_exactly(master, 1)
            times.append(time.perf_counter() - start)
            read_exactly(master, 1006)
        os.write(master, bytes([GO, GO]))
        read_exactly(master, 1)  # the end mark
        process.stdin.close()
        process.wait(timeout=10)
        os.close(master)
        os.close(slave)
        return times


def pty_echo(blocks):
    """The same round trip through the pty with `cat` echoing: what the pty itself costs."""
    master, slave = os.openpty()
    tty.setraw(slave)
    echo = subprocess.Popen(["cat"], stdin=slave, stdout=slave)
    times = []
    for _ in range(blocks):
        time.sleep(SETTLE)
        start = time.perf_counter()
        os.write(master, bytes([GO, GO]))
        read_exactly(master, 2)
        times.append(time.perf_counter() - start)
    echo.kill()
    echo.wait()
    os.close(master)
    os.close(slave)
    return times


def main():
    build = os.path.abspath(sys.argv[1])
    blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    block_period = 1009 / 11520  # seconds per block at 115200 baud, lock-step

    def row(name, times):
        times = sorted(times)
        median = statistics.median(times)
        print(f"{name:<12} {median * 1e6:>8.0f} us {times[len(times) * 9 // 10] * 1e6:>7.0f} us "
              f"{100 * median / block_period:>16.2f} %")
        return median

    print(f"{'turnaround':<12} {'median':>10} {'90th pct':>10} {'of a 115200 block':>18}")
    both = row("receiver", receiver_turnaround(build, blocks)) + row("sender", sender_turnaround(build, blocks))
    print(f"{'both ends':<12} {both * 1e6:>8.0f} us {'':>10} {100 * both / block_period:>16.2f} %")
    row("pty + cat", pty_echo(blocks))


if __name__ == "__main__":
    main()
