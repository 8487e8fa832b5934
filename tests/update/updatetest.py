#!/usr/bin/python3 -B
"""Test support for the updater: local HTTP and HTTPS servers with a test
certificate, signed test bundles and their ZIP archives.

  updatetest.py serve ROOT
      makes ROOT/tls/{cert,key,other}.pem, serves ROOT/files over HTTP and HTTPS
      on ephemeral loopback ports, prints "ports HTTP HTTPS" and runs until killed.
  updatetest.py archive OUT.zip [--app NAME]... [--no-app] [--team T] [--unsigned]
                        [--nest DIR] [--plain NAME]... [--tamper] [--content TEXT]
                        [--unsigned-app NAME]... [--entry KIND NAME [VALUE]]...
                        [--understate NAME SIZE] [--many N] [--comment TEXT] [--streamed]
      writes a ZIP archive holding test bundles, then the raw entries given by
      --entry in their order (see add_entry), and with --understate lists an
      entry with a smaller size than its content has; --many adds N empty files;
      --comment gives the archive a comment; --streamed writes it as a writer
      that cannot seek back does (sizes and CRC in data descriptors).
"""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

SIGNATURE = "Contents/_CodeSignature/test-signature"


# ---- test signatures: what the stand-in codesign checks ----

def bundle_digest(bundle):
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(bundle):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, bundle)
            if rel == SIGNATURE:
                continue
            h.update(rel.encode() + b"\0")
            with open(full, "rb") as f:
                h.update(f.read())
            h.update(b"\0")
    return h.hexdigest()


def sign_bundle(bundle, team):
    path = os.path.join(bundle, SIGNATURE)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"team": team, "digest": bundle_digest(bundle)}, f)


def make_bundle(bundle, content, team=None):
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    exe = os.path.join(bundle, "Contents", "MacOS", "vantel")
    with open(exe, "w") as f:
        f.write("#!/bin/sh\necho '%s'\n" % content)
    os.chmod(exe, 0o755)
    with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
        f.write(content + "\n")
    if team is not None:
        sign_bundle(bundle, team)


class Unseekable:
    """A file that zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def flush(self):
        self.f.flush()


def zip_tree(out, root, entries=(), comment="", streamed=False):
    with open(out, "wb") as f:
        with zipfile.ZipFile(Unseekable(f) if streamed else f, "w", zipfile.ZIP_DEFLATED) as z:
            z.comment = comment.encode()
            for dirpath, dirnames, filenames in os.walk(root):
                dirnames.sort()
                for name in sorted(dirnames) + sorted(filenames):
                    full = os.path.join(dirpath, name)
                    z.write(full, os.path.relpath(full, root))
            for entry in entries:
                add_entry(z, *entry)


def add_entry(z, kind, name, value=None):
    """One entry exactly as named (no clean-up of the name): "file" with the text
    VALUE, "dir", "link" to the target VALUE, "fifo", or "zeros": VALUE zero bytes,
    compressed (a small archive that unpacks large)."""
    info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.compress_type = zipfile.ZIP_DEFLATED
    modes = {"file": stat.S_IFREG | 0o644, "dir": stat.S_IFDIR | 0o755, "link": stat.S_IFLNK | 0o777,
             "fifo": stat.S_IFIFO | 0o644, "zeros": stat.S_IFREG | 0o644}
    info.external_attr = modes[kind] << 16
    if kind == "zeros":
        chunk = bytes(1 << 20)
        left = int(value)
        with z.open(info, "w", force_zip64=False) as f:
            while left > 0:
                f.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
        return
    z.writestr(info, {"file": value, "link": value}.get(kind, "") or "")


def understate(path, name, size):
    """Lists the entry `name` (in its local header and in the central directory)
    with `size` as its unpacked size, whatever its content inflates to."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        encoded = name.encode()
        # (signature, offset of the unpacked size, of the name's length, of the name)
        for sig, size_at, length_at, name_at in ((b"PK\x03\x04", 22, 26, 30), (b"PK\x01\x02", 24, 28, 46)):
            at = data.find(sig)
            while at >= 0:
                length = struct.unpack_from("<H", data, at + length_at)[0]
                if bytes(data[at + name_at:at + name_at + length]) == encoded:
                    struct.pack_into("<I", data, at + size_at, size)
                at = data.find(sig, at + 4)
        f.seek(0)
        f.write(data)


def make_archive(out, apps=("Vantel.app",), team="VANTELTEAM", nest=None, plain=(), tamper=False,
                 content="new build", unsigned_apps=(), entries=(), understated=(), comment="", streamed=False):
    """unsigned_apps: more bundles beside the signed ones, with no signature (content "intruder");
    entries: (kind, name[, value]) for add_entry, written after the tree;
    understated: (name, size) for understate."""
    with tempfile.TemporaryDirectory() as tmp:
        top = os.path.join(tmp, nest) if nest else tmp
        os.makedirs(top, exist_ok=True)
        for app in apps:
            bundle = os.path.join(top, app)
            make_bundle(bundle, "%s (%s)" % (content, app), team)
            if tamper:
                with open(os.path.join(bundle, "Contents", "Info.plist"), "a") as f:
                    f.write("changed after signing\n")
        for name in plain:
            with open(os.path.join(top, name), "w") as f:
                f.write("not a bundle\n")
        for name in unsigned_apps:
            make_bundle(os.path.join(top, name), "intruder")
        zip_tree(out, tmp, entries, comment, streamed)
    for name, size in understated:
        understate(out, name, int(size))


# ---- servers ----

def make_certificates(tls):
    os.makedirs(tls, exist_ok=True)
    for name, cn in (("cert", "127.0.0.1"), ("other", "another test CA")):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", os.path.join(tls, name + "-key.pem"), "-out", os.path.join(tls, name + ".pem"),
             "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Handler(http.server.SimpleHTTPRequestHandler):
    """Static files from the served folder, plus a few special paths:
    /redirect/N/PATH   N redirects, then PATH
    /loop              redirects to itself
    /to-file/PATH      redirects to file:///PATH
    /status/CODE[/F]   answers with that status and a short body (or file F's content)
    /stall[/…]         accepts the request and never answers
    /drip              sends the headers and one byte, then nothing
    /trickle           sends the headers, then one byte every half second
    absolute-form requests (a proxy's) are answered from the served folder and logged in proxied.log
    """

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_text(self, code, text, extra=()):
        body = text.encode()
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path.startswith("http://") or path.startswith("https://"):
            with open(os.path.join(self.server.root, "proxied.log"), "a") as f:
                f.write(path + "\n")
            self.path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
            return super().do_GET()
        parts = path.split("/")
        if path.startswith("/redirect/"):
            n = int(parts[2])
            rest = "/".join(parts[3:])
            target = "/redirect/%d/%s" % (n - 1, rest) if n > 1 else "/" + rest
            return self.send_text(302, "moved", [("Location", target)])
        if path == "/loop":
            return self.send_text(302, "moved", [("Location", "/loop")])
        if path.startswith("/to-file/"):
            return self.send_text(302, "moved", [("Location", "file://" + path[len("/to-file"):])])
        if path.startswith("/status/"):
            body = "status body\n"
            if len(parts) > 3:
                with open(os.path.join(self.directory, *parts[3:])) as f:
                    body = f.read()
            return self.send_text(int(parts[2]), body)
        if path == "/stall" or path.startswith("/stall/"):
            time.sleep(3600)
            return
        if path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(7200):
                    self.wfile.write(b"t")
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass  # the client gave up
            return
        if path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(3600)
            return
        return super().do_GET()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root, files, context=None):
        self.root = root
        self.context = context
        super().__init__(("127.0.0.1", 0),
                         lambda *a, **k: Handler(*a, directory=files, **k))

    def get_request(self):
        sock, addr = super().get_request()
        if self.context is not None:
            # The handshake happens in the handler's thread, on first use.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr


def start_servers(root):
    """Starts both servers in threads; returns (http_server, https_server)."""
    tls = os.path.join(root, "tls")
    files = os.path.join(root, "files")
    os.makedirs(files, exist_ok=True)
    if not os.path.exists(os.path.join(tls, "cert.pem")):
        make_certificates(tls)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(tls, "cert.pem"), os.path.join(tls, "cert-key.pem"))
    plain = Server(root, files)
    secure = Server(root, files, context)
    for s in (plain, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return plain, secure


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("root")
    archive = sub.add_parser("archive")
    archive.add_argument("out")
    archive.add_argument("--app", action="append")
    archive.add_argument("--no-app", action="store_true")
    archive.add_argument("--team", default="VANTELTEAM")
    archive.add_argument("--unsigned", action="store_true")
    archive.add_argument("--nest")
    archive.add_argument("--plain", action="append", default=[])
    archive.add_argument("--tamper", action="store_true")
    archive.add_argument("--content", default="new build")
    archive.add_argument("--unsigned-app", action="append", default=[])
    archive.add_argument("--entry", action="append", nargs="+", default=[])
    archive.add_argument("--understate", action="append", nargs=2, default=[])
    archive.add_argument("--many", type=int, default=0)
    archive.add_argument("--comment", default="")
    archive.add_argument("--streamed", action="store_true")
    args = parser.parse_args()
    if args.command == "serve":
        plain, secure = start_servers(args.root)
        print("ports %d %d" % (plain.server_address[1], secure.server_address[1]), flush=True)
        threading.Event().wait()
    else:
        apps = [] if args.no_app else args.app if args.app is not None else ["Vantel.app"]
        make_archive(args.out, apps, None if args.unsigned else args.team, args.nest, args.plain, args.tamper,
                     args.content, args.unsigned_app,
                     args.entry + [("file", "many/%d" % i, "") for i in range(args.many)], args.understate,
                     args.comment, args.streamed)


if __name__ == "__main__":
    main()
