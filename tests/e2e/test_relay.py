"""The relay through the page: relay() and relayProbe() against a scripted mail bridge
on the bridge's own IMAP port, speaking STARTTLS over real TLS.

CTest runs this in a network namespace of its own (tests/private_net.py): port 1143
there is the scripted bridge's, never a real bridge's on the machine's loopback."""
import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import declarations  # noqa: E402
from harness import AppServer, Desktop, Shell  # noqa: E402

IMAP_PORT = 1143


def big_line(size):
    """The printable bytes a "BIG <size>" step is answered with, before its CRLF."""
    return bytes(33 + (i * 7) % 90 for i in range(size))


class _Listener:
    """A server on the mail bridge's IMAP port that hands each connection to
    self._accepted(conn) on its own accepting thread."""

    def __init__(self, backlog=None):
        self.listener = socket.create_server(("127.0.0.1", IMAP_PORT), **({"backlog": backlog} if backlog else {}))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self._accepted(conn)

    def close(self):
        # Wakes the accepting thread too; a plain close would leave the port listening.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


class ScriptedBridge(_Listener):
    """IMAP in STARTTLS mode: "<tag> WAIT <s>" answers after s seconds, "<tag> BIG <n>"
    with an untagged line of n bytes (big_line), "<tag> AFTERBIG <s>" s seconds after a
    session that had BIG steps has ended, LOGOUT says bye."""

    def __init__(self, folder):
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.big_done = threading.Event()
        super().__init__()

    def _accepted(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        big = False
        try:
            conn.sendall(b"* OK scripted bridge ready\r\n")
            f = conn.makefile("rb")
            line = f.readline()
            if not line.rstrip().upper().endswith(b"STARTTLS"):
                return  # the probe, or anything else: just close
            conn.sendall(line.split(b" ")[0] + b" OK begin TLS\r\n")
            tls = self.tls.wrap_socket(conn, server_side=True)
            f = tls.makefile("rb")
            while True:
                line = f.readline()
                if not line:
                    return
                tag, _, rest = line.rstrip(b"\r\n").partition(b" ")
                words = rest.split()
                if words[:1] == [b"WAIT"]:
                    time.sleep(float(words[1]))
                    tls.sendall(b"* waited " + words[1] + b"\r\n" + tag + b" OK waited\r\n")
                elif words[:1] == [b"BIG"]:
                    big = True
                    tls.sendall(b"* " + big_line(int(words[1])) + b"\r\n" + tag + b" OK big\r\n")
                elif words[:1] == [b"AFTERBIG"]:
                    self.big_done.wait(60)
                    time.sleep(float(words[1]))
                    tls.sendall(tag + b" OK after big\r\n")
                elif words[:1] == [b"LOGOUT"]:
                    tls.sendall(b"* BYE\r\n" + tag + b" OK bye\r\n")
                else:
                    tls.sendall(tag + b" BAD unknown\r\n")
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()
            if big:
                self.big_done.set()


class SilentBridge(_Listener):
    """Accepts on the bridge's IMAP port and never sends a byte; notes when each
    connection came (time.monotonic())."""

    def __init__(self):
        self.accepted = []
        self.held = []
        super().__init__(backlog=256)

    def _accepted(self, conn):
        self.accepted.append(time.monotonic())
        self.held.append(conn)

    def close(self):
        super().close()
        for conn in self.held:
            conn.close()


class RelayQueueThroughThePageTest(unittest.TestCase):
    """More jobs than the relay takes, against a bridge that never answers."""

    def test_flood_against_a_silent_bridge(self):
        threads, queue, extra = 8, 64, 20  # RELAY_THREADS, RELAY_QUEUE_JOBS (src/main/shell.h)
        bridge = SilentBridge()
        desktop = Desktop()
        server = AppServer()
        shell = Shell(desktop, server.url("relay_queue.html"))
        try:
            server.run("flood(%d)" % (threads + queue + extra))
            # The probe answers at once, though every thread is held and the queue full.
            probe = server.reports.wait("probe", timeout=30)[0]["data"]
            self.assertIs(probe["answer"], True)
            self.assertEqual(probe["jobs"], extra)  # only the busy answers came before it
            self.assertLess(probe["after"], 5)
            answers = server.reports.wait("jobs", timeout=120)[0]["data"]
            errors = [a["error"] for a in answers]
            # The jobs past the threads and the queue answered "busy" first, at once.
            self.assertEqual(errors[:extra], ["busy"] * extra)
            self.assertEqual(sorted(a["i"] for a in answers[:extra]), list(range(threads + queue, threads + queue + extra)))
            # Every other job timed out within its deadline (40 s) from when the page asked,
            # however long it had waited for a thread; the queued ones whose deadline passed
            # meanwhile never connected. The page asked for all of them within a moment of
            # the first job's connection, so none connected 40 s after it; two rounds of
            # the threads ran (each job of the first held for its 20 s without a byte).
            self.assertEqual(errors[extra:], ["timeout"] * (threads + queue))
            self.assertLess(max(a["after"] for a in answers), 40 + 5)
            first = bridge.accepted[0]
            self.assertLess(max(bridge.accepted) - first, 41)
            self.assertGreaterEqual(len(bridge.accepted), 2 * threads + 1)
            self.assertLess(len(bridge.accepted), threads + queue)
        finally:
            shell.close()
            server.close()
            desktop.close()
            bridge.close()


def memory_mib(pid):
    """The process's peak and current resident memory (VmHWM, VmRSS) in MiB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0]) / 1024
    return fields["VmHWM"], fields["VmRSS"]


class BigJobsThroughThePageTest(unittest.TestCase):
    def test_eight_jobs_of_millions_of_steps_cost_a_few_times_their_text(self):
        # Eight jobs of three million empty steps (15 MB each) at once: each is refused,
        # and the shell's memory grows by a few times their text while they are read and
        # keeps little of it after. Built whole before their limits were checked, they
        # took the shell from 140 MiB to 2.6 GiB at the peak and left it at 1.2 GiB.
        jobs, steps = 8, 3_000_000
        text_mib = jobs * (5 * steps + 30) / 2**20
        desktop = Desktop()
        server = AppServer()
        shell = Shell(desktop, server.url("relay_queue.html"))
        try:
            server.run("report('ready', true)")
            server.reports.wait("ready")
            time.sleep(1)  # the first paint's memory settled
            _, before = memory_mib(shell.proc.pid)
            server.run("bigJobs(%d, %d)" % (jobs, steps))
            self.assertEqual(server.reports.wait("big", timeout=120)[0]["data"], ["job"] * jobs)
            peak, now = memory_mib(shell.proc.pid)
            self.assertLess(peak - before, 4 * text_mib)
            # What the shell keeps once the answers are in (they are, so the jobs' memory
            # is given back right after).
            end = time.monotonic() + 10
            while now - before >= text_mib / 2 and time.monotonic() < end:
                time.sleep(0.2)
                now = memory_mib(shell.proc.pid)[1]
            self.assertLess(now - before, text_mib / 2)
        finally:
            shell.close()
            server.close()
            desktop.close()


class RelayThroughThePageTest(unittest.TestCase):
    desktop_class = Desktop  # test_wayland_relay runs the same case on a Wayland desktop

    def test_jobs_and_probe(self):
        folder = tempfile.mkdtemp(prefix="vantel-relay-e2e-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        bridge = ScriptedBridge(folder)
        desktop = self.desktop_class()
        server = AppServer()
        shell = Shell(desktop, server.url("relay.html"))
        try:
            got = server.reports.wait("relayed", timeout=60)[0]["data"]
            self.assertIs(got["probe"], True)
            # Two jobs side by side: the one that finishes first answers first, each with its own id.
            self.assertEqual(got["finished"], ["fast", "slow"])
            self.assertEqual(got["order"], [1, 3, 2])
            for name, seconds, tag in (("slow", "3", "s"), ("fast", "0", "f")):
                result = got[name]
                self.assertIsNone(result["error"])
                replies = [base64.b64decode(r) for r in result["replies"]]
                self.assertEqual(replies, [b"* waited " + seconds.encode() + b"\r\n" + tag.encode() + b" OK waited\r\n",
                                           b"* BYE\r\n" + tag.encode() + b"b OK bye\r\n"])
            # Nothing listens any more: the probe says so.
            bridge.close()
            server.run("vantelDesktop.relayProbe().then((p) => report('probe_after', p))")
            probe_after = server.reports.wait("probe_after")[0]["data"]
            self.assertIs(probe_after, False)
            # The answers have the types the page's declarations give them.
            self.assertEqual(declarations.type_errors([
                ("relayProbe() answer", 'Answer<"relayProbe">', got["probe"]),
                ("relayProbe() answer, nothing listening", 'Answer<"relayProbe">', probe_after),
                ("relay() result, parsed", "VantelRelayResult", got["slow"]),
            ]), {})
        finally:
            shell.close()
            server.close()
            desktop.close()
            bridge.close()


class BigRepliesKeepTheirPlaceTest(unittest.TestCase):
    """A reply of megabytes goes to the page another way than small ones; it must still
    arrive whole and before what the shell sends after it."""

    def test_big_reply_then_small_ones(self):
        folder = tempfile.mkdtemp(prefix="vantel-relay-e2e-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        bridge = ScriptedBridge(folder)
        desktop = Desktop()
        server = AppServer()
        shell = Shell(desktop, server.url("relay_order.html"))
        try:
            got = server.reports.wait("ordered", timeout=90)[0]["data"]
            big = json.loads(got["big"])
            self.assertIsNone(big["error"])
            replies = [base64.b64decode(r) for r in big["replies"]]
            self.assertEqual(replies[:2], [b"* " + big_line(1500000) + b"\r\nb1 OK big\r\n",
                                           b"* " + big_line(1500000) + b"\r\nb2 OK big\r\n"])
            self.assertEqual(json.loads(got["small"])["replies"][0], base64.b64encode(b"s1 OK after big\r\n").decode())
            # The big reply (id 1) came before the small relay answer (id 2), which the
            # shell could send only after it; window states (ids from 3) in request order.
            arrivals = got["arrivals"]
            self.assertLess(arrivals.index(1), arrivals.index(2))
            states = [i for i in arrivals if i > 2]
            self.assertGreater(len(states), 1)
            self.assertEqual(states, sorted(states))
            self.assertEqual(sorted(arrivals), list(range(1, len(arrivals) + 1)))
        finally:
            shell.close()
            server.close()
            desktop.close()
            bridge.close()


if __name__ == "__main__":
    unittest.main()
