"""A TCP gate in front of a test server: while open it forwards every connection to the
server, while closed connections to it are refused (nothing listens on its port), as
when the server is down. Closing also cuts the connections that were forwarded.

While open it can stand in for the server in other ways (answer()): every request gets
a status of the gate's choosing (a proxy's 503 while the server is deployed), an empty
200, a redirect to another address, or no answer at all on a connection it took. Each
change of mode cuts the connections of the one before. A gate made with tls=True speaks
TLS with a self-signed certificate and forwards what it decrypts.

The port stays bound to the gate while it is closed (a second socket holds it, bound
but not listening), so no other program can take it between a close and an open.
"""
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time

REASONS = {200: "OK", 302: "Found", 408: "Request Timeout", 429: "Too Many Requests", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}


def _socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return s


def self_signed(folder):
    """A certificate for 127.0.0.1 that nobody signed: (certificate file, key file)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class Gate:
    def __init__(self, target_port, target_host="127.0.0.1", tls=False):
        self.target = (target_host, target_port)
        self._reserve = _socket()
        self._reserve.bind(("127.0.0.1", 0))
        self.port = self._reserve.getsockname()[1]
        self.origin = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        self._tls = None
        if tls:
            self._cert_dir = tempfile.TemporaryDirectory(prefix="vantel-gate-")
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*self_signed(self._cert_dir.name))
        self._lock = threading.Lock()
        self._listener = None
        self._pairs = []
        self._mode = ("forward",)
        self.accepted = []  # monotonic times of the connections let through
        self.answered = []  # (monotonic time, mode, request line) of each request the gate answered itself
        self.handshakes = []  # monotonic times of TLS handshakes begun (tls=True)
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

    def answer(self, mode, *args):
        """What the open gate does with each request from now on: "forward" (to the
        server), "status" N (that status with a proxy's short error page), "empty" (200
        with no body), "empty-chunked" (the same without a length), "redirect" URL (302 there), "hang" (takes the request, never answers)."""
        with self._lock:
            self._mode = (mode,) + args
            pairs, self._pairs = self._pairs, []
        self._cut(pairs)

    def answers(self, mode):
        """The times of the requests answered in the mode."""
        with self._lock:
            return [t for t, m, _ in self.answered if m == mode]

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
        self._cut(pairs)

    @staticmethod
    def _cut(pairs):
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def shut(self):
        """Ends the gate for good (the test's clean-up)."""
        self.close()
        self._reserve.close()
        if self._tls is not None:
            self._cert_dir.cleanup()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self._serve, args=(listener, client), daemon=True).start()

    def _serve(self, listener, client):
        if self._tls is not None:
            with self._lock:
                self.handshakes.append(time.monotonic())
            try:
                client.settimeout(10)
                client = self._tls.wrap_socket(client, server_side=True)
                client.settimeout(None)
            except (OSError, ssl.SSLError):
                client.close()  # the other side did not trust the certificate
                return
        with self._lock:
            mode = self._mode
        if mode[0] != "forward":
            self._answer(listener, client, mode)
            return
        try:
            server = socket.create_connection(self.target, timeout=10)
            server.settimeout(None)
        except OSError:
            client.close()
            return
        with self._lock:
            if self._listener is not listener or self._mode != mode:
                client.close()
                server.close()
                return
            self._pairs.append((client, server))
            self.accepted.append(time.monotonic())
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _answer(self, listener, client, mode):
        with self._lock:
            if self._listener is not listener or self._mode != mode:
                client.close()
                return
            self._pairs.append((client,))
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                more = client.recv(65536)
                if not more:
                    return
                data += more
        except OSError:
            return
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        with self._lock:
            self.answered.append((time.monotonic(), mode[0], line))
        if mode[0] == "hang":
            return  # held until the mode changes or the gate closes
        if mode[0] == "status":
            status, body = mode[1], ("<html><body><h1>%d %s</h1>proxy</body></html>" % (mode[1], REASONS.get(mode[1], "")))
            head = "Content-Type: text/html\r\n"
        elif mode[0] == "empty":
            status, body, head = 200, "", "Content-Type: text/html\r\n"
        elif mode[0] == "empty-chunked":
            # No length said beforehand: the body turns out empty only at its end.
            try:
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
                               b"Connection: close\r\n\r\n0\r\n\r\n")
                client.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return
        else:  # redirect
            status, body, head = 302, "", "Location: %s\r\n" % mode[1]
        reply = ("HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                 % (status, REASONS.get(status, "Status"), head, len(body.encode()), body))
        try:
            client.sendall(reply.encode())
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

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
