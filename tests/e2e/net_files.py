"""The relay and updater library (libvantel-net.so) as the tests handle it: the build's
stamp that the program checks it against, copies made by "another build", and a page that
asks for what the library does (the probe, a relay job, the update offer)."""
import json
import os
import re
import shutil

from harness import VANTEL

LIBRARY = "libvantel-net.so"
BUILD = os.environ.get("VANTEL_BUILD_DIR", os.path.join(os.path.dirname(VANTEL), "..", "..", ".."))
BUILT_LIBRARY = os.path.join(os.path.dirname(VANTEL), LIBRARY)

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><script src="/common.js"></script></head>
<body><script>startCommands();</script></body></html>"""
# An IMAP job the relay would connect for: one step.
ASK = """Promise.all([vantelDesktop.relayProbe(),
                   vantelDesktop.relay(JSON.stringify({protocol: "imap", steps: [["%s"]]}))])
  .then(([probe, result]) => report("net", {probe, result}))"""
MANIFEST = {"version": "99.0.1", "url": "https://updates.example/Vantel-99.0.1.zip", "sha256": "ab" * 32}


def net_build():
    """The stamp the program and its library carry (net_build.h), as bytes."""
    with open(os.path.join(BUILD, "src", "platform", "gtk", "generated", "platform", "gtk", "net_build.h")) as f:
        return re.search(r'NET_BUILD = "([^"]*)"', f.read()).group(1).encode()


def other_build(source, target):
    """A copy of the program or the library as a build with another stamp would have made
    it: the same bytes but the stamp (same length, last character changed)."""
    stamp = net_build()
    other = stamp[:-1] + (b"9" if stamp[-1:] != b"9" else b"8")
    with open(source, "rb") as f:
        data = f.read()
    found = data.count(stamp + b"\0")
    assert found == 1, "%s holds the build stamp %d times" % (source, found)
    with open(target, "wb") as f:
        f.write(data.replace(stamp + b"\0", other + b"\0"))
    shutil.copymode(source, target)
    return other


def replace_as_dpkg_does(new_file, path):
    """Puts another file at `path` the way dpkg unpacks an upgrade: written beside it,
    then renamed over it, so a process holding the old file keeps the old one."""
    staged = path + ".dpkg-new"
    shutil.copy2(new_file, staged)
    os.rename(staged, path)


def serve_page_and_manifest(server, name="net"):
    """The page at /NAME and a manifest offering a newer build at the app's origin;
    returns the page's address and the update base address for VANTEL_UPDATE_URL."""
    server.app.routes["/" + name] = (200, "text/html; charset=utf-8", PAGE)
    server.app.routes["/desktop-linux.json"] = (200, "application/json", json.dumps(MANIFEST).encode())
    return server.url(name), server.app_origin


def ask(server, step="a1 CAPABILITY"):
    """The page's probe and one relay job's result text."""
    seen = len(server.reports.of("net"))
    server.run(ASK % step)
    return server.reports.wait("net", count=seen + 1)[-1]["data"]


def update_state(server):
    seen = len(server.reports.of("offer"))
    server.run("vantelDesktop.updateState().then((s) => report('offer', s))")
    return server.reports.wait("offer", count=seen + 1)[-1]["data"]


def manifest_fetches(server):
    return server.app.requests.count("/desktop-linux.json")


def held_files(pid):
    """The files behind a process's descriptors, as the kernel names them."""
    names = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            names.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass  # closed meanwhile
    return names
