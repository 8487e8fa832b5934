#!/usr/bin/python3
"""Benchmarks of the shell beside the floor program (bench/floor.c), in one run.

  /usr/bin/python3 bench/run_bench.py [build-dir]
  /usr/bin/python3 bench/run_bench.py replies [build-dir] [runs]

Measures for both: page→native→page round trips (500 warm-up, then 10,000 sequential;
median and p99), process start to bridge-ready (median of 7), CPU over 60 s of
idleness, and memory summed over the program's processes (WebKit's included) after
10 s idle. Both run on the same Xvfb display with the same settings, one at a time.
"""
import http.server
import json
import os
import socketserver
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Desktop, Reports  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
PROGRAMS = {
    "vantel": os.path.join(BUILD, "src", "platform", "gtk", "vantel"),
    "floor": os.path.join(BUILD, "bench", "vantel_bench_floor"),
}
with open(os.path.join(HERE, "page.html"), "rb") as f:
    PAGE = f.read()
reports = Reports()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        # Cross-origin isolation gives the page a finer clock where WebKit allows it.
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        msg = json.loads(raw)
        reports.add(msg["kind"], msg["data"], None)
        self.send_response(204)
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def tree(pid):
    """The pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def memory(pids):
    rss = pss = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


class Run:
    def __init__(self, desktop, name, url):
        env = dict(desktop.env)
        env["VANTEL_SERVER_URL"] = url
        self.start = time.monotonic()
        cmd = [PROGRAMS[name]] + ([url] if name == "floor" else [])
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def stop(self):
        os.killpg(self.proc.pid, 15)
        self.proc.wait(10)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    desktop = Desktop()
    results = {name: {} for name in PROGRAMS}
    try:
        # Start to bridge-ready, alternating the programs.
        starts = {name: [] for name in PROGRAMS}
        for i in range(8):
            for name in PROGRAMS:
                seen = len(reports.of("ready"))
                run = Run(desktop, name, "%s/page.html?start=%d" % (origin, i))
                ready = reports.wait("ready", count=seen + 1, timeout=30)[-1]
                if i > 0:  # the first run of each fills caches
                    starts[name].append((ready["at"] - run.start) * 1000)
                run.stop()
        for name in PROGRAMS:
            results[name]["start_ms"] = statistics.median(starts[name])

        for name in PROGRAMS:
            seen = len(reports.of("round_trips"))
            run = Run(desktop, name, "%s/page.html#rt" % origin)
            rt = reports.wait("round_trips", count=seen + 1, timeout=300)[-1]["data"]
            run.stop()
            results[name].update(rt_median_ms=rt["median"], rt_p99_ms=rt["p99"], rt_mean_ms=rt["total"] / rt["n"],
                                 clock_ms=rt["resolution"])

        for name in PROGRAMS:
            seen = len(reports.of("ready"))
            run = Run(desktop, name, "%s/page.html?idle" % origin)
            reports.wait("ready", count=seen + 1, timeout=30)
            time.sleep(10)
            pids = tree(run.proc.pid)
            rss, pss = memory(pids)
            c0 = cpu_seconds(pids)
            time.sleep(60)
            c1 = cpu_seconds(tree(run.proc.pid))
            run.stop()
            results[name].update(rss_mib=rss, pss_mib=pss, processes=len(pids), idle_cpu_s=c1 - c0)
    finally:
        desktop.close()
        server.shutdown()

    keys = [("start_ms", "start to bridge-ready, ms (median of 7)"), ("rt_median_ms", "round trip median, ms"),
            ("rt_p99_ms", "round trip p99, ms"), ("rt_mean_ms", "round trip mean (total/10,000), ms"),
            ("clock_ms", "page clock resolution seen, ms"), ("idle_cpu_s", "CPU over 60 s idle, s"),
            ("rss_mib", "RSS sum after 10 s idle, MiB"), ("pss_mib", "PSS sum after 10 s idle, MiB"),
            ("processes", "processes")]
    print("| figure | vantel | floor | ratio |")
    print("|---|---|---|---|")
    for key, label in keys:
        v, f = results["vantel"][key], results["floor"][key]
        ratio = ("%.2f" % (v / f)) if f else "-"
        print("| %s | %.3f | %.3f | %s |" % (label, v, f, ratio))
    print(json.dumps(results))


def replies_main(args):
    """The replies to the page, interleaved with the floor over several runs: 10,000
    sequential round trips (the real program's windowState()), and 4 MiB answers (the
    bench build's relay answers at once, so the relay's own time is left out; the floor
    answers "big:N" with a plain script literal). Each run starts fresh processes."""
    build = args[0] if args else os.path.join(HERE, "..", "build")
    runs = int(args[1]) if len(args) > 1 else 3
    binaries = {
        "rt": {"vantel": os.path.join(build, "src", "platform", "gtk", "vantel"),
               "floor": os.path.join(build, "bench", "vantel_bench_floor")},
        "big": {"vantel": os.path.join(build, "bench", "vantel_bench_shell"),
                "floor": os.path.join(build, "bench", "vantel_bench_floor")},
    }
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    desktop = Desktop()
    got = {(name, key): [] for name in ("vantel", "floor")
           for key in ("rt_median_ms", "rt_p99_ms", "big_median_ms", "big_min_ms", "big_max_ms")}

    def one(name, binary, hash_, kind, timeout):
        env = dict(desktop.env)
        url = "%s/page.html%s" % (origin, hash_)
        env["VANTEL_SERVER_URL"] = url
        seen = len(reports.of(kind))
        proc = subprocess.Popen([binary] + ([url] if name == "floor" else []), env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            return reports.wait(kind, count=seen + 1, timeout=timeout)[-1]["data"]
        finally:
            os.killpg(proc.pid, 15)
            proc.wait(10)

    try:
        for run in range(runs):
            order = ("vantel", "floor") if run % 2 == 0 else ("floor", "vantel")
            for name in order:
                rt = one(name, binaries["rt"][name], "#rt", "round_trips", 300)
                got[(name, "rt_median_ms")].append(rt["median"])
                got[(name, "rt_p99_ms")].append(rt["p99"])
            for name in order:
                big = one(name, binaries["big"][name], "#big", "big_replies", 300)
                if "error" in big:
                    raise SystemExit("%s: %s" % (name, big["error"]))
                got[(name, "big_median_ms")].append(big["median"])
                got[(name, "big_min_ms")].append(big["min"])
                got[(name, "big_max_ms")].append(big["max"])
            print("run %d: %s" % (run + 1, json.dumps({"%s %s" % k: v[-1] for k, v in got.items()})), flush=True)
    finally:
        desktop.close()
        server.shutdown()

    labels = [("rt_median_ms", "round trip median, ms"), ("rt_p99_ms", "round trip p99, ms"),
              ("big_median_ms", "4 MiB reply median of 15, ms"), ("big_min_ms", "4 MiB reply fastest of 15, ms"),
              ("big_max_ms", "4 MiB reply slowest of 15, ms")]
    print("medians over %d interleaved runs; load %s" % (runs, open("/proc/loadavg").read().strip()))
    print("| figure | vantel | floor | ratio |")
    print("|---|---|---|---|")
    for key, label in labels:
        v, f = statistics.median(got[("vantel", key)]), statistics.median(got[("floor", key)])
        print("| %s | %.3f | %.3f | %.2f |" % (label, v, f, v / f if f else float("nan")))
    print(json.dumps({"%s %s" % k: v for k, v in got.items()}))


if __name__ == "__main__":
    if sys.argv[1:2] == ["replies"]:
        replies_main(sys.argv[2:])
    else:
        main()
