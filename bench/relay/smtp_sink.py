#!/usr/bin/python3
"""A fast SMTP sink for the SMTP bench: accepts any AUTH, any sender and
recipient, reads DATA in large reads up to the ending CR LF . CR LF and
throws the message away. One thread per connection; TLS by STARTTLS or
implicit. Not a test server: it checks nothing.

    smtp_sink.py --port N --cert C --key K --mode starttls|implicit

Prints "ready" on standard output once it listens.
"""
import argparse
import socket
import ssl
import sys
import threading

END = b"\r\n.\r\n"


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def line(self):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                out = bytes(self.buf[:i + 1])
                del self.buf[:i + 1]
                return out
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.buf += chunk

    def data(self):
        searched = 0
        while True:
            i = self.buf.find(END, max(0, searched - len(END)))
            if i >= 0:
                size = i
                del self.buf[:i + len(END)]
                return size
            searched = len(self.buf)
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.buf += chunk


def serve(sock, ctx, mode):
    try:
        if mode == "implicit":
            sock = ctx.wrap_socket(sock, server_side=True)
        c = Conn(sock)
        c.send("220 sink.bench ESMTP")
        while True:
            line = c.line()
            if line is None:
                return
            verb = line.split(b" ", 1)[0].strip().upper()
            if verb in (b"EHLO", b"HELO"):
                if mode == "starttls" and not isinstance(c.sock, ssl.SSLSocket):
                    c.sock.sendall(b"250-sink.bench\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n")
                else:
                    c.sock.sendall(b"250-sink.bench\r\n250-SIZE 104857600\r\n250 AUTH PLAIN\r\n")
            elif verb == b"STARTTLS":
                c.send("220 go ahead")
                c = Conn(ctx.wrap_socket(c.sock, server_side=True))
            elif verb == b"AUTH":
                words = line.split()
                # PLAIN without an initial response asks once, LOGIN twice.
                asks = 0 if len(words) > 2 else (2 if words[1:2] == [b"LOGIN"] else 1)
                for _ in range(asks):
                    c.send("334 ")
                    if c.line() is None:
                        return
                c.send("235 2.7.0 Authentication successful")
            elif verb in (b"MAIL", b"RCPT", b"RSET", b"NOOP"):
                c.send("250 OK")
            elif verb == b"DATA":
                c.send("354 End data with <CR><LF>.<CR><LF>")
                size = c.data()
                if size is None:
                    return
                c.send("250 2.0.0 Ok: %d bytes" % size)
            elif verb == b"QUIT":
                c.send("221 Bye")
                return
            else:
                c.send("502 not here")
    except (OSError, ssl.SSLError):
        pass
    finally:
        sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--mode", choices=["starttls", "implicit"], default="starttls")
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print("ready", flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock, ctx, args.mode), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
