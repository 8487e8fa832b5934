#!/usr/bin/python3
"""Checks the vantel-relay command-line tool.

    tool_test.py arguments TOOL         usage, exit codes, a refused job (no servers needed)
    tool_test.py bridge TOOL            probe and jobs against the servers on the bridge ports
"""
import base64
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None


def run(args, job=b"", **kw):
    return subprocess.run([TOOL] + args, input=job, capture_output=True, timeout=60, **kw)


def address_space(limit):
    """A preexec_fn that caps the child's address space (RLIMIT_AS, as `ulimit -v`)."""
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


# A sanitizer's runtime reserves terabytes of address space: no cap can be tried on it.
SANITIZED = bool(os.environ.get("VANTEL_SANITIZE_KIND"))


def run_from_file(job, **kw):
    """The tool with its job in a file on standard input, as `vantel-relay < job.json`."""
    with tempfile.TemporaryFile() as f:
        f.write(job)
        f.seek(0)
        return subprocess.run([TOOL], stdin=f, capture_output=True, timeout=60, **kw)


# The two ways a job reaches the tool, which it reads differently (a pipe's size is not
# known before its end).
WAYS = (("pipe", lambda job, **kw: run([], job, **kw)), ("file", run_from_file))


def result(out):
    """The one printed line, read as the result JSON; checks its form."""
    assert out.endswith(b"\n") and out.count(b"\n") == 1, out[:200]
    text = out[:-1].decode()
    assert text.startswith('{"error":') and not any(c in text for c in " \t\r\n"), text[:200]
    doc = json.loads(text)
    assert list(doc) == ["error", "replies"], doc
    return doc["error"], [base64.b64decode(r, validate=True) for r in doc["replies"]]


class Arguments(unittest.TestCase):
    def test_bad_arguments_exit_2_with_usage(self):
        for args in (["--probe", "x"], ["--bogus"], ["job.json"], ["--probe=1"]):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, b"")
                self.assertIn(b"usage: vantel-relay", p.stderr)

    def test_help(self):
        p = run(["--help"])
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"--probe", p.stdout)

    def test_a_refused_job_is_a_result(self):
        for job in (b"", b"not json", b'{"protocol":"imap","steps":[[]]}',
                    json.dumps({"protocol": "smtp", "steps": [["NOOP"]] * 41}).encode(),
                    b'{"protocol":"smtp","steps":[["' + b"a" * 1000 + b'\\x"]]}'):
            for how, runner in WAYS:
                with self.subTest(job=job[:40], how=how):
                    p = runner(job)
                    self.assertEqual(p.returncode, 0)
                    self.assertEqual(result(p.stdout), ("job", []))


    def test_jobs_of_millions_of_steps_or_pieces_are_refused_in_a_few_times_their_size(self):
        # Ten million steps, one step of ten million pieces, ten million values under a
        # key the reader skips: each is refused, and read in an address space of eight
        # times its text beside the program's own. Built whole before their limits were
        # checked, such jobs took 1.3 to 2.8 GiB.
        n = 10_000_000
        jobs = {
            "steps": b'{"protocol":"imap","steps":[' + b",".join([b'[""]'] * n) + b"]}",
            "pieces": b'{"protocol":"imap","steps":[[' + b",".join([b'""'] * n) + b"]]}",
            "skipped": b'{"protocol":"imap","steps":[],"x":[' + b",".join([b"[]"] * n) + b"]}",
        }
        for name, job in jobs.items():
            for how, runner in WAYS:
                with self.subTest(job=name, how=how):
                    kw = {} if SANITIZED else {"preexec_fn": address_space(64 * 2**20 + 8 * len(job))}
                    p = runner(job, **kw)
                    self.assertEqual(p.returncode, 0, p.stderr[-300:])
                    self.assertEqual(result(p.stdout), ("job", []))

    def test_input_it_cannot_hold_is_a_read_error(self):
        # Longer than the longest job, or more than memory allows: "cannot read", exit 1,
        # nothing printed, and no abort.
        with tempfile.TemporaryFile() as sparse:
            sparse.truncate(40 * 2**30)  # 40 GiB of holes
            cases = [("40 GiB file", {"stdin": sparse}), ("/dev/zero", {"stdin": open("/dev/zero", "rb")})]
            if not SANITIZED:
                # Too little address space even for the longest job's room.
                cases.append(("/dev/zero, 48 MiB of address space",
                              {"stdin": open("/dev/zero", "rb"), "preexec_fn": address_space(48 * 2**20)}))
            for name, kw in cases:
                with self.subTest(name):
                    p = subprocess.run([TOOL], capture_output=True, timeout=60, **kw)
                    self.assertEqual(p.returncode, 1, p.stderr[-300:])
                    self.assertEqual(p.stdout, b"")
                    self.assertIn(b"vantel-relay: cannot read the job", p.stderr)


class Bridge(unittest.TestCase):
    def test_probe(self):
        p = run(["--probe"])
        self.assertEqual((p.returncode, p.stdout), (0, b"true\n"))

    def test_imap_job(self):
        job = {"protocol": "imap", "steps": [["a1 LOGIN relay relaypass"], ['a2 LIST "" "*"'], ["a3 LOGOUT"]],
               "note": "extra keys are skipped"}
        p = run([], json.dumps(job).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        error, replies = result(p.stdout)
        self.assertIsNone(error)
        self.assertEqual(len(replies), 3)
        self.assertIn(b"* LIST ", replies[1])
        self.assertTrue(replies[2].startswith(b"* BYE"), replies[2])

    def test_a_big_message_arrives_whole_from_a_pipe_and_from_a_file(self):
        # Lines joined by CR LF with quotes, backslashes and non-ASCII characters: every
        # line holds escapes in the job's text.
        lines = []
        size = 0
        while size < 3 * 2**20:
            lines.append('line %d "quoted" back\\slash %s' % (len(lines), "\u00e9\u20ac" if len(lines) % 7 == 0 else ""))
            size += len(lines[-1]) + 2
        message = "Subject: big\r\n\r\n" + "\r\n".join(lines) + "\r\n"
        with open(os.environ["RELAY_PEERS_STATE"]) as f:
            spool = os.path.join(json.load(f)["workdir"], "smtp-spool")
        auth = base64.b64encode(b"\0relay\0relaypass").decode()
        job = json.dumps({"protocol": "smtp", "steps": [["AUTH PLAIN ", auth], ["MAIL FROM:<a@example.test>"],
                                                       ["RCPT TO:<b@example.test>"], ["DATA"], [message, "."],
                                                       ["QUIT"]]}).encode()
        for how, runner in WAYS:
            with self.subTest(how=how):
                p = runner(job)
                self.assertEqual(p.returncode, 0, p.stderr)
                error, replies = result(p.stdout)
                self.assertIsNone(error)
                self.assertEqual([r[:4] for r in replies], [b"235 ", b"250 ", b"250 ", b"354 ", b"250 ", b"221 "])
                queued = replies[4].decode().split()[-1][:6]
                base = os.path.join(spool, queued)
                end = time.monotonic() + 10
                while not os.path.exists(base + ".json") and time.monotonic() < end:  # written last
                    time.sleep(0.02)
                with open(base + ".eml", "rb") as f:
                    self.assertTrue(f.read() == message.encode(), "the message arrived changed")

    def test_smtp_refusal(self):
        auth = base64.b64encode(b"\0relay\0relaypass").decode()
        job = {"protocol": "smtp", "steps": [["AUTH PLAIN ", auth], ["MAIL FROM:<a@example.test>"],
                                             ["RCPT TO:<b@refused.test>"], ["DATA"], ["QUIT"]]}
        p = run([], json.dumps(job).encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        error, replies = result(p.stdout)
        self.assertIsNone(error)
        self.assertEqual([r[:4] for r in replies], [b"235 ", b"250 ", b"550 "])


if __name__ == "__main__":
    which, TOOL = sys.argv[1], sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Arguments if which == "arguments" else Bridge)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
