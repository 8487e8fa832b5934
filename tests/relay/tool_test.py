#!/usr/bin/python3
"""Checks the vantel-relay command-line tool.

    tool_test.py arguments TOOL         usage, exit codes, a refused job (no servers needed)
    tool_test.py bridge TOOL            probe and jobs against the servers on the bridge ports
"""
import base64
import json
import subprocess
import sys
import unittest

TOOL = None


def run(args, job=b""):
    return subprocess.run([TOOL] + args, input=job, capture_output=True, timeout=60)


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
                    json.dumps({"protocol": "smtp", "steps": [["NOOP"]] * 41}).encode()):
            with self.subTest(job=job[:40]):
                p = run([], job)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(result(p.stdout), ("job", []))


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
