"""A TCP gate in front of a test server: while open it forwards every connection to the
server, while closed connections to it are refused (nothing listens on its port), as
when the server is down. Closing also cuts the connections that were forwarded.

The port stays bound to the gate while it is closed (a second socket holds it, bound
but not listening), so no other program can take it between a close and an open.
"""
import socket
import threading
import time


def _socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return s


class Gate:
    def __init__(self, target_port, target_host="127.0.0.1"):
        self.target = (target_host, target_port)
        self._reserve = _socket()
        self._reserve.bind(("127.0.0.1", 0))
        self.port = self._reserve.getsockname()[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        self._lock = threading.Lock()
        self._listener = None
        self._pairs = []
        self.accepted = []  # monotonic times of the connections let through
        self.opened_at = []
        self.closed_at = []

    def url(self, page=""):
        return self.origin + "/" + page

    def is_open(self):
        with self._lock:
            return self._listener is not None

    def open(self):
        with self._lock:
            if self._listener is not None:
                return
            listener = _socket()
            listener.bind(("127.0.0.1", self.port))
            listener.listen(64)
            self._listener = listener
            self.opened_at.append(time.monotonic())
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def close(self):
        with self._lock:
            listener, self._listener = self._listener, None
            pairs, self._pairs = self._pairs, []
            if listener is None:
                return
            self.closed_at.append(time.monotonic())
        # A blocked accept() wakes only when the socket is shut down, not when closed.
        try:
            listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        listener.close()
        for a, b in pairs:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def shut(self):
        """Ends the gate for good (the test's clean-up)."""
        self.close()
        self._reserve.close()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return  # closed
            try:
                server = socket.create_connection(self.target, timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self._lock:
                if self._listener is not listener:
                    client.close()
                    server.close()
                    return
                self._pairs.append((client, server))
                self.accepted.append(time.monotonic())
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
