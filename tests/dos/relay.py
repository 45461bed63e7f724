"""A TCP relay between a DOS program in DOSBox and its peer on this side: it listens on a port
of its own, takes one connection there and joins it to `target_port`, keeping what each way
carried; it can flip a bit of one byte each way (at an offset of that way's stream) and can fall
silent, dropping everything both ways from then on, as a line whose far end went away."""

import socket
import threading
import time

from dosbox_rig import RigFailure

TO_TARGET, FROM_TARGET = "to target", "from target"


class Relay:
    def __init__(self, target_port, to_target=None, from_target=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target_port = target_port
        self.damage = {TO_TARGET: to_target, FROM_TARGET: from_target}
        self.carried = {TO_TARGET: bytearray(), FROM_TARGET: bytearray()}
        self.pieces = []  # (time.monotonic(), way, bytes) of each piece passed
        self.silent = False
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        self.listener.settimeout(60)
        near, _ = self.listener.accept()
        far = socket.create_connection(("127.0.0.1", self.target_port))
        for end in (near, far):
            end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for source, sink, way in ((near, far, TO_TARGET), (far, near, FROM_TARGET)):
            threading.Thread(target=self.forward, args=(source, sink, way), daemon=True).start()

    def forward(self, source, sink, way):
        try:
            while piece := bytearray(source.recv(4096)):
                with self.lock:
                    if self.silent:
                        continue
                    carried, offset = self.carried[way], self.damage[way]
                    if offset is not None and len(carried) <= offset < len(carried) + len(piece):
                        piece[offset - len(carried)] ^= 0x10
                    carried += piece
                    self.pieces.append((time.monotonic(), way, bytes(piece)))
                sink.sendall(piece)
        except OSError:
            pass
        if self.silent:
            return  # the line stays, silent: the far end learns only from the silence
        for end in (sink, source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def silence(self):
        with self.lock:
            self.silent = True

    def seen(self, way):
        with self.lock:
            return bytes(self.carried[way])

    def wait_for(self, way, text, seconds=60):
        deadline = time.monotonic() + seconds
        while text not in self.seen(way):
            if time.monotonic() > deadline:
                raise RigFailure(f"{text!r} did not pass {way} in {seconds} s")
            time.sleep(0.02)
