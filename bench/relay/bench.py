#!/usr/bin/python3
"""Relay benches against real servers on loopback. Needs root (Dovecot, and a
network namespace for the bridge's fixed ports), dovecot-imapd,
python3-aiosmtpd, openssl and curl (scripts/setup installs them), and a build
with the relay_bench and vantel-relay targets:

    cmake --build build --target relay_bench vantel-relay

    bench/relay/bench.py fetch [--mode starttls|implicit|both] [--runs 5]
        A 20 MiB message from a private Dovecot, fetched in-process by the relay
        (relay_bench) as eight BODY.PEEK[]<offset.2621440> steps of one job,
        against curl doing the same eight partial fetches on one connection
        (and, for reference, curl fetching it whole).
    bench/relay/bench.py tool [--runs 5]
        The same job through the vantel-relay command (process start, reading
        the job, writing the result line included) against the bridge ports in
        a private network namespace, STARTTLS; against the same curl.
    bench/relay/bench.py smtp [--runs 5] [--mib 10]
        A 10 MiB message sent by vantel-relay (AUTH, MAIL, RCPT, DATA, the
        message, QUIT; its job through a pipe and from a file) and by curl to a
        fast local SMTP sink (smtp_sink.py), STARTTLS, in a private network
        namespace.
    bench/relay/bench.py parse [--runs 21] [--mib 10]
        How long parse_job takes to read that SMTP job's text: repeatedly, and
        once in a fresh process, where the text lies and as the tool reads its
        job (the message decoded inside the text's memory).

All take --build DIR (default: build). Prints one line per run and a JSON
summary with medians and ratios. In implicit-TLS mode the relay's fixed 1.5 s
first-byte wait is left out of its time.
"""
import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(ROOT, "tests", "relay", "peers", "peers.py")
PRIVATE_NET = os.path.join(ROOT, "tests", "private_net.py")
SINK = os.path.join(HERE, "smtp_sink.py")
PY = "/usr/bin/python3"
SIZE = 20 * 1024 * 1024
PART = 2621440
FIRST_BYTE_WAIT = 1.5
USER, PASSWORD = "relay", "relaypass"


def make_message(size):
    head = b"From: bench@example.test\r\nTo: relay@example.test\r\nSubject: relay bench\r\n\r\n"
    line = b"".join(bytes([97 + (i * 7) % 26]) for i in range(76)) + b"\r\n"
    body_len = size - len(head)
    body = line * (body_len // len(line))
    body += b"x" * (body_len - len(body))
    assert len(head + body) == size
    return head + body


# Runs a command from a small process of its own and reports its wall time and
# peak RSS: a child forked straight from this script would count this script's
# own memory (the messages it holds) in its peak, as exec keeps the high-water
# mark of the memory it replaces.
LAUNCHER = """
import os, sys, time
start = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%f %d" % (time.perf_counter() - start, usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def timed(cmd, data=b"", stdin_path=None):
    """Runs cmd with data on stdin (through a pipe, or the file stdin_path): (wall
    seconds, stdout, peak RSS KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as report:
        if stdin_path is not None:
            with open(stdin_path, "rb") as f:
                p = subprocess.Popen([PY, "-S", "-c", LAUNCHER, report.name] + cmd, stdin=f, stdout=out)
        else:
            p = subprocess.Popen([PY, "-S", "-c", LAUNCHER, report.name] + cmd, stdin=subprocess.PIPE, stdout=out)
            p.stdin.write(data)
            p.stdin.close()
        if p.wait() != 0:
            sys.exit("%s exited %d" % (cmd[0], p.returncode))
        wall, peak = report.read().split()
        out.seek(0)
        return float(wall), out.read(), int(peak)


def imap_url(mode, port):
    scheme = "imaps" if mode == "implicit" else "imap"
    extra = [] if mode == "implicit" else ["--ssl-reqd"]
    return ["curl", "-s", "-S", "-k"] + extra + ["-u", "%s:%s" % (USER, PASSWORD)], "%s://127.0.0.1:%d" % (scheme, port)


def fetch_job():
    steps = [["a1 LOGIN %s %s" % (USER, PASSWORD)], ["a2 EXAMINE INBOX"]]
    steps += [["f%d FETCH 1 BODY.PEEK[]<%d.%d>" % (i, i * PART, PART)] for i in range(SIZE // PART)]
    steps += [["a3 LOGOUT"]]
    return json.dumps({"protocol": "imap", "steps": steps}).encode()


def curl_partials(base, url):
    """curl with the eight partial fetches as eight URLs: one connection, one login."""
    cmd = list(base)
    for i in range(SIZE // PART):
        cmd += ["-o", "/dev/null", "%s/INBOX;MAILINDEX=1;PARTIAL=%d.%d" % (url, i * PART, PART)]
    cmd += ["-w", "%{size_download} %{num_connects}\n"]
    wall, out, _ = timed(cmd)
    lines = out.split()
    sizes, connects = [int(x) for x in lines[0::2]], [int(x) for x in lines[1::2]]
    if sum(sizes) < SIZE or sum(connects) != 1:
        sys.exit("curl partial fetches: sizes %s, connections %s" % (sizes, connects))
    return wall


def curl_whole(base, url):
    wall, out, _ = timed(base + ["-o", "/dev/null", "-w", "%{size_download}", url + "/INBOX;MAILINDEX=1"])
    if int(out) < SIZE:
        sys.exit("curl fetched %s bytes" % out.decode())
    return wall


def upload(base, url):
    with tempfile.NamedTemporaryFile(suffix=".eml") as msg:
        msg.write(make_message(SIZE))
        msg.flush()
        subprocess.run(base + ["-T", msg.name, url + "/INBOX"], check=True)


def check_fetch_result(line):
    r = json.loads(line)
    if r["error"] is not None or len(r["replies"]) != SIZE // PART + 3:
        sys.exit("relay run failed: %s" % line[:200])
    body = b"".join(base64.b64decode(x) for x in r["replies"][2:-1])
    if body.count(b"relay bench") != 1 or len(body) < SIZE:
        sys.exit("relay fetch incomplete: %d bytes" % len(body))


def summary(name, a_name, a, b_name, b, extra=None):
    s = {"bench": name, "runs": len(a), a_name + "_median_s": round(statistics.median(a), 4),
         b_name + "_median_s": round(statistics.median(b), 4),
         "ratio": round(statistics.median(a) / statistics.median(b), 3)}
    s.update(extra or {})
    print(json.dumps(s), flush=True)


def bench_fetch(args):
    tool = os.path.join(args.build, "tests", "relay", "relay_bench")
    job = fetch_job()
    for mode in (["starttls", "implicit"] if args.mode == "both" else [args.mode]):
        work = tempfile.mkdtemp(prefix="relay-bench-")
        state = os.path.join(work, "peers.json")
        subprocess.run([PY, PEERS, "start", state, mode], check=True, stdout=subprocess.DEVNULL)
        try:
            with open(state) as f:
                port = json.load(f)["imap_port"]
            base, url = imap_url(mode, port)
            upload(base, url)
            relay, parts, whole, peaks = [], [], [], []
            for run in range(args.runs):
                _, out, _ = timed([tool, "--imap-port", str(port)], job)
                r = json.loads(out)
                if r["error"] is not None or r["literal_bytes"] != SIZE:
                    sys.exit("relay run failed: %s" % r)
                relay.append(r["seconds"] - (FIRST_BYTE_WAIT if mode == "implicit" else 0.0))
                peaks.append(r["peak_rss_kib"])
                parts.append(curl_partials(base, url))
                whole.append(curl_whole(base, url))
                print("%-8s run %d: relay %.3f s (peak RSS %.1f MiB)  curl, eight parts %.3f s  curl, whole %.3f s"
                      % (mode, run + 1, relay[-1], peaks[-1] / 1024, parts[-1], whole[-1]), flush=True)
            summary("fetch-" + mode, "relay", relay, "curl_parts", parts,
                    {"curl_whole_median_s": round(statistics.median(whole), 4),
                     "relay_peak_rss_mib_max": round(max(peaks) / 1024, 1)})
        finally:
            subprocess.run([PY, PEERS, "stop", state], stdout=subprocess.DEVNULL)
            shutil.rmtree(work, ignore_errors=True)


def tool_path(args):
    return os.path.join(args.build, "src", "relay", "vantel-relay")


def bench_tool_inside(args):
    with open(os.environ["RELAY_PEERS_STATE"]) as f:
        port = json.load(f)["imap_port"]
    assert port == 1143
    base, url = imap_url("starttls", port)
    upload(base, url)
    job = fetch_job()
    tool, parts, peaks = [], [], []
    for run in range(args.runs):
        wall, out, peak = timed([tool_path(args)], job)
        check_fetch_result(out)
        tool.append(wall)
        peaks.append(peak)
        parts.append(curl_partials(base, url))
        print("tool run %d: vantel-relay %.3f s (peak RSS %.1f MiB)  curl, eight parts %.3f s"
              % (run + 1, wall, peak / 1024, parts[-1]), flush=True)
    summary("tool-fetch-starttls", "tool", tool, "curl_parts", parts,
            {"tool_peak_rss_mib_max": round(max(peaks) / 1024, 1), "message_mib": SIZE / 2**20})


def smtp_job(message):
    auth = base64.b64encode(b"\0%s\0%s" % (USER.encode(), PASSWORD.encode())).decode()
    body = message.decode("ascii")
    return json.dumps({"protocol": "smtp", "steps": [
        ["AUTH PLAIN ", auth], ["MAIL FROM:<bench@example.test>"], ["RCPT TO:<relay@example.test>"],
        ["DATA"], [body, "\r\n."], ["QUIT"]]}).encode()


def bench_smtp_inside(args):
    work = tempfile.mkdtemp(prefix="relay-smtp-bench-")
    sink = None
    try:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        sink = subprocess.Popen([PY, SINK, "--port", "1025", "--cert", cert, "--key", key],
                                stdout=subprocess.PIPE)
        assert sink.stdout.readline() == b"ready\n"
        message = make_message(args.mib * 2**20)
        job = smtp_job(message)
        msg = os.path.join(work, "msg.eml")
        with open(msg, "wb") as f:
            f.write(message)
        curl = ["curl", "-s", "-S", "-k", "--ssl-reqd", "-u", "%s:%s" % (USER, PASSWORD),
                "--mail-from", "bench@example.test", "--mail-rcpt", "relay@example.test",
                "-T", msg, "smtp://127.0.0.1:1025"]
        job_path = os.path.join(work, "job.json")
        with open(job_path, "wb") as f:
            f.write(job)
        tool, from_file, curls, peaks, file_peaks = [], [], [], [], []
        want = b"250 2.0.0 Ok: %d bytes" % len(message)

        def tool_run(**how):
            wall, out, peak = timed([tool_path(args)], **how)
            r = json.loads(out)
            replies = [base64.b64decode(x) for x in r["replies"]]
            if r["error"] is not None or len(replies) != 6 or not replies[4].startswith(want):
                sys.exit("relay SMTP run failed: %s %s" % (r["error"], replies[-2:]))
            return wall, peak

        for run in range(args.runs):
            # The job through a pipe, and from a file (vantel-relay < job.json), whose
            # size the tool knows before it reads.
            wall, peak = tool_run(data=job)
            tool.append(wall)
            peaks.append(peak)
            wall, peak = tool_run(stdin_path=job_path)
            from_file.append(wall)
            file_peaks.append(peak)
            wall, _, _ = timed(curl)
            curls.append(wall)
            print("smtp run %d: vantel-relay %.3f s (peak RSS %.1f MiB), from a file %.3f s (%.1f MiB)  curl %.3f s"
                  % (run + 1, tool[-1], peaks[-1] / 1024, from_file[-1], file_peaks[-1] / 1024, wall), flush=True)
        summary("smtp-starttls-%dmib" % args.mib, "tool", tool, "curl", curls,
                {"tool_peak_rss_mib_max": round(max(peaks) / 1024, 1),
                 "tool_from_file_median_s": round(statistics.median(from_file), 4),
                 "tool_from_file_ratio": round(statistics.median(from_file) / statistics.median(curls), 3),
                 "tool_from_file_peak_rss_mib_max": round(max(file_peaks) / 1024, 1)})
    finally:
        if sink is not None:
            sink.terminate()
            sink.wait()
        shutil.rmtree(work, ignore_errors=True)


def bench_parse(args):
    tool = os.path.join(args.build, "tests", "relay", "relay_bench")
    job = smtp_job(make_message(args.mib * 2**20))
    _, out, _ = timed([tool, "--parse", str(args.runs)], job)
    r = json.loads(out)
    # The tool's own case: one reading where the text lies, in a fresh process each time.
    in_place, taking = [], []
    for _ in range(args.runs):
        in_place.append(json.loads(timed([tool, "--parse-in-place"], job)[1])["in_place_ms"])
        # As the tool reads its job: the message decoded inside the text's memory.
        taking.append(json.loads(timed([tool, "--parse-taking"], job)[1])["taking_ms"])
    print(json.dumps({"bench": "parse-smtp-job-%dmib" % args.mib, "job_bytes": len(job), "runs": args.runs,
                      "parse_median_ms": r["median_ms"], "parse_min_ms": r["min_ms"],
                      "parse_first_ms": r["first_ms"],
                      "in_place_first_median_ms": round(statistics.median(in_place), 3),
                      "taking_first_median_ms": round(statistics.median(taking), 3)}), flush=True)


def in_private_net(inner, args):
    """Runs this script's `inner` bench in a network namespace of its own."""
    cmd = [PY, PRIVATE_NET]
    if inner == "tool-inside":
        cmd += [PY, PEERS, "run", "starttls", "--imap-port", "1143", "--smtp-port", "1025", "--"]
    cmd += [PY, os.path.abspath(__file__), inner, "--build", args.build, "--runs", str(args.runs),
            "--mib", str(args.mib)]
    sys.exit(subprocess.run(cmd).returncode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench", choices=["fetch", "tool", "smtp", "parse", "tool-inside", "smtp-inside"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--mode", choices=["starttls", "implicit", "both"], default="both")
    ap.add_argument("--runs", type=int, default=None)
    ap.add_argument("--mib", type=int, default=10)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.runs is None:
        args.runs = 21 if args.bench == "parse" else 5
    for target in (os.path.join(args.build, "tests", "relay", "relay_bench"), tool_path(args)):
        if not os.access(target, os.X_OK):
            sys.exit("build the relay_bench and vantel-relay targets first: "
                     "cmake --build %s --target relay_bench vantel-relay" % args.build)
    if args.bench == "fetch":
        bench_fetch(args)
    elif args.bench == "parse":
        bench_parse(args)
    elif args.bench in ("tool", "smtp"):
        in_private_net(args.bench + "-inside", args)
    elif args.bench == "tool-inside":
        bench_tool_inside(args)
    else:
        bench_smtp_inside(args)


if __name__ == "__main__":
    main()
