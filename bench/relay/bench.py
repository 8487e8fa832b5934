#!/usr/bin/python3
"""Relay fetch bench: a 20 MiB message from a private Dovecot, fetched by the
relay as eight partial BODY.PEEK[]<offset.2621440> steps in one job, side by
side with curl fetching the same message whole over the same TLS mode.

    bench/relay/bench.py [--build build-relay] [--mode starttls|implicit|both] [--runs 5]

Needs root (Dovecot), dovecot-imapd, python3-aiosmtpd, openssl and curl
(scripts/setup installs them) and a build with the relay_bench target:
    cmake --build build-relay --target relay_bench

In implicit-TLS mode the relay waits its fixed 1.5 s for a first byte before
it starts TLS; that wait is taken out of the relay's time for the comparison.
Prints one line per run and a summary with medians, the ratio relay/curl,
and the relay's peak resident memory.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(ROOT, "tests", "relay", "peers", "peers.py")
SIZE = 20 * 1024 * 1024
PART = 2621440
FIRST_BYTE_WAIT = 1.5


def make_message(path):
    head = b"From: bench@example.test\r\nTo: relay@example.test\r\nSubject: relay bench\r\n\r\n"
    line = b"".join(bytes([97 + (i * 7) % 26]) for i in range(76)) + b"\r\n"
    body_len = SIZE - len(head)
    body = line * (body_len // len(line))
    body += b"x" * (body_len - len(body))
    with open(path, "wb") as f:
        f.write(head + body)
    assert os.path.getsize(path) == SIZE


def curl_base(mode, port):
    scheme = "imaps" if mode == "implicit" else "imap"
    extra = [] if mode == "implicit" else ["--ssl-reqd"]
    return ["curl", "-s", "-S", "-k"] + extra + ["-u", "relay:relaypass"], "%s://127.0.0.1:%d" % (scheme, port)


def bench_mode(mode, tool, runs):
    work = tempfile.mkdtemp(prefix="relay-bench-")
    state = os.path.join(work, "peers.json")
    subprocess.run(["/usr/bin/python3", PEERS, "start", state, mode], check=True, stdout=subprocess.DEVNULL)
    try:
        with open(state) as f:
            port = json.load(f)["imap_port"]
        msg = os.path.join(work, "msg.eml")
        make_message(msg)
        base, url = curl_base(mode, port)
        subprocess.run(base + ["-T", msg, url + "/INBOX"], check=True)
        os.unlink(msg)

        steps = [["a1 LOGIN relay relaypass"], ["a2 EXAMINE INBOX"]]
        steps += [["f%d FETCH 1 BODY.PEEK[]<%d.%d>" % (i, i * PART, PART)] for i in range(SIZE // PART)]
        steps += [["a3 LOGOUT"]]
        job = json.dumps({"protocol": "imap", "steps": steps}).encode()

        relay_times, curl_times, peaks = [], [], []
        for run in range(runs):
            p = subprocess.run([tool, "--imap-port", str(port)], input=job, capture_output=True, check=True)
            r = json.loads(p.stdout)
            if r["error"] is not None or r["literal_bytes"] != SIZE:
                sys.exit("relay run failed: %s" % r)
            t = r["seconds"] - (FIRST_BYTE_WAIT if mode == "implicit" else 0.0)
            relay_times.append(t)
            peaks.append(r["peak_rss_kib"])

            c = subprocess.run(base + ["-o", "/dev/null", "-w", "%{time_total} %{size_download}",
                                       url + "/INBOX;MAILINDEX=1"], capture_output=True, check=True)
            total, size = c.stdout.split()
            if int(size) < SIZE:
                sys.exit("curl fetched %s bytes" % size.decode())
            curl_times.append(float(total))
            print("%-8s run %d: relay %.3f s (peak RSS %.1f MiB, before %.1f MiB, replies %.1f MiB, result %.1f MiB)"
                  "  curl %.3f s" % (mode, run + 1, t, r["peak_rss_kib"] / 1024, r["rss_before_kib"] / 1024,
                                     r["reply_bytes"] / 2**20, r["result_bytes"] / 2**20, float(total)))
        relay_med, curl_med = statistics.median(relay_times), statistics.median(curl_times)
        summary = {"mode": mode, "runs": runs, "relay_median_s": round(relay_med, 4),
                   "curl_median_s": round(curl_med, 4), "ratio_relay_to_curl": round(relay_med / curl_med, 2),
                   "relay_peak_rss_mib_max": round(max(peaks) / 1024, 1)}
        print(json.dumps(summary))
        return summary
    finally:
        subprocess.run(["/usr/bin/python3", PEERS, "stop", state], stdout=subprocess.DEVNULL)
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-relay"))
    ap.add_argument("--mode", choices=["starttls", "implicit", "both"], default="both")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    tool = os.path.join(args.build, "tests", "relay", "relay_bench")
    if not os.access(tool, os.X_OK):
        sys.exit("build the relay_bench target first: cmake --build %s --target relay_bench" % args.build)
    modes = ["starttls", "implicit"] if args.mode == "both" else [args.mode]
    for mode in modes:
        bench_mode(mode, tool, args.runs)


if __name__ == "__main__":
    main()
