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


# Runs TOOL on the file argv[2] (as its standard input, or written into a pipe) and
# prints its exit status and peak resident memory. A small process of its own: a child's
# peak counts what its parent held when it forked, so the test's own memory (the jobs it
# made) must not be the tool's parent.
MEASURE = r"""
import os, sys
tool, path, how = sys.argv[1:4]
job = os.open(path, os.O_RDONLY)
if how == "pipe":
    r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.dup2(job if how == "file" else r, 0)
    out = os.open(sys.argv[4], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(out, 1)
    os.execv(tool, [tool])
if how == "pipe":
    os.close(r)
    try:
        while True:
            chunk = os.read(job, 1 << 20)
            if not chunk:
                break
            os.write(w, chunk)
    except BrokenPipeError:
        pass
    os.close(w)
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024)
"""


def run_measured(path, how):
    """The tool run on the job in `path` (from a pipe or the file); its exit code, output,
    errors and peak resident memory in bytes."""
    with tempfile.NamedTemporaryFile() as out:
        p = subprocess.run(["/usr/bin/python3", "-c", MEASURE, TOOL, path, how, out.name],
                           capture_output=True, timeout=120)
        code, peak = (int(x) for x in p.stdout.split())
        return code, out.read(), p.stderr, peak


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
        # key the reader skips: each is refused, its reading touching at most five times
        # its text beside the program's own. Built whole before their limits were
        # checked, such jobs took 1.3 to 2.8 GiB. (Under a cap on the address space an
        # allocation that fails can end as a refusal too; the peak tells them apart.)
        n = 10_000_000
        jobs = {
            "steps": (b'{"protocol":"imap","steps":[', b'[""]', b"]}"),
            "pieces": (b'{"protocol":"imap","steps":[[', b'""', b"]]}"),
            "skipped": (b'{"protocol":"imap","steps":[],"x":[', b"[]", b"]}"),
        }
        for name, (head, item, tail) in jobs.items():
            with tempfile.NamedTemporaryFile() as f:
                f.write(head + (item + b",") * (n - 1) + item + tail)
                f.flush()
                size = f.tell()
                for how in ("pipe", "file"):
                    with self.subTest(job=name, how=how):
                        code, out, err, peak = run_measured(f.name, how)
                        self.assertEqual(code, 0, err[-300:])
                        self.assertEqual(result(out), ("job", []))
                        if not SANITIZED:
                            self.assertLess(peak, 32 * 2**20 + 5 * size)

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
