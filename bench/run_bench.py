#!/usr/bin/python3
"""Benchmarks of the shell beside the floor program (bench/floor.c), in one run.

  /usr/bin/python3 bench/run_bench.py [build-dir]
  /usr/bin/python3 bench/run_bench.py start [build-dir] [--runs N] [--before BIN] [--floor-off]
  /usr/bin/python3 bench/run_bench.py memory [build-dir] [--runs N] [--before BIN] [--floor-off]
  /usr/bin/python3 bench/run_bench.py replies [build-dir] [runs]
  /usr/bin/python3 bench/run_bench.py idle [build-dir] [--runs N] [--before BIN]
  /usr/bin/python3 bench/run_bench.py growth [build-dir] [--minutes M] [--cases KIND:RATE,...] [--before BIN]
      [--no-tray] [--no-panel] [--vantel-env NAME=VALUE[,...]]
  /usr/bin/python3 bench/run_bench.py goals FIGURES

The overall run, start, memory and replies each take --figures FIGURES, to which they
add their results; `goals` prints the figures the shell is held to, as ratios to the
floor, beside their goals.

Measures for both: page→native→page round trips (500 warm-up, then 10,000 sequential;
median and p99), process start to bridge-ready (median of 7), CPU over 60 s of
idleness (and the wake-ups of all their threads), and memory summed over the program's
processes (WebKit's included) after 10 s idle. Both run on the same Xvfb display with the same settings, one at a time.
"""
import http.server
import json
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Desktop, Reports  # noqa: E402

SUBCOMMANDS = ("start", "memory", "replies", "idle", "goals", "growth")
_args = [a for a in sys.argv[1:] if a not in SUBCOMMANDS]
BUILD = _args[0] if _args and not _args[0].startswith("--") else os.path.join(HERE, "..", "build")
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


def open_world():
    """The bench page's server on loopback and one Xvfb desktop: (server, origin, desktop)."""
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1], Desktop()


def close_world(server, desktop):
    desktop.close()
    server.shutdown()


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


def wakeups(pids):
    """Context switches so far of every thread of the processes, by (pid, tid): each one
    is the thread going to sleep or being put off the CPU, so their growth over a quiet
    minute counts its wake-ups."""
    out = {}
    for p in pids:
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tids:
            try:
                with open("/proc/%d/task/%s/status" % (p, t)) as f:
                    n = sum(int(line.split()[1]) for line in f
                            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
                out[(p, t)] = n
            except OSError:
                pass
    return out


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
    server, origin, desktop = open_world()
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
            c0, w0 = cpu_seconds(pids), wakeups(pids)
            time.sleep(60)
            later = tree(run.proc.pid)
            c1, w1 = cpu_seconds(later), wakeups(later)
            run.stop()
            woke = sum(n - w0.get(key, 0) for key, n in w1.items())
            results[name].update(rss_mib=rss, pss_mib=pss, processes=len(pids), idle_cpu_s=c1 - c0,
                                 idle_wakeups=woke)
    finally:
        close_world(server, desktop)

    keys = [("start_ms", "start to bridge-ready, ms (median of 7)"), ("rt_median_ms", "round trip median, ms"),
            ("rt_p99_ms", "round trip p99, ms"), ("rt_mean_ms", "round trip mean (total/10,000), ms"),
            ("clock_ms", "page clock resolution seen, ms"), ("idle_cpu_s", "CPU over 60 s idle, s"),
            ("idle_wakeups", "wake-ups over 60 s idle (context switches, all threads)"),
            ("rss_mib", "RSS sum after 10 s idle, MiB"), ("pss_mib", "PSS sum after 10 s idle, MiB"),
            ("processes", "processes")]
    print("| figure | vantel | floor | ratio |")
    print("|---|---|---|---|")
    for key, label in keys:
        v, f = results["vantel"][key], results["floor"][key]
        ratio = ("%.2f" % (v / f)) if f else "-"
        print("| %s | %.3f | %.3f | %s |" % (label, v, f, ratio))
    print(json.dumps(results))
    keep_figures("overall", results)


# ---- Start timelines and the per-process memory split (subcommands start, memory) ----
#
# Every program prints its start marks on standard error when VANTEL_START_TRACE is set
# ("vantel-start PHASE SECONDS", CLOCK_MONOTONIC, the clock of time.monotonic()); the
# bench page reports navigation start and its load event on the wall clock, which is
# brought to the monotonic one with the offset read at the program's start.

PHASES = ["main", "gtk-ready", "registered", "content-rules", "window-made", "web-view-made", "loop-start", "loop-started",
          "window-mapped",
          "navigation-start", "load", "load-report-arrived"]


def option(name, default=None):
    if name in sys.argv:
        i = sys.argv.index(name)
        return sys.argv[i + 1] if i + 1 < len(sys.argv) else default
    return default


def start_programs():
    """The programs to compare: name -> (binary, is_floor, extra environment)."""
    out = {"vantel": (PROGRAMS["vantel"], False, {}), "floor": (PROGRAMS["floor"], True, {})}
    before = option("--before")
    if before:
        out["vantel-before"] = (os.path.abspath(before), False, {})
    if "--floor-off" in sys.argv:
        # The floor with WebKit's compositing off: what the engine gives without GL.
        out["floor-off"] = (PROGRAMS["floor"], True, {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
    for setting in [sys.argv[i + 1] for i, a in enumerate(sys.argv[:-1]) if a == "--vantel-env"]:
        # --vantel-env NAME=VALUE[,NAME=VALUE]: one more run of the shell with these set.
        out["vantel+" + setting] = (PROGRAMS["vantel"], False, dict(kv.split("=", 1) for kv in setting.split(",")))
    return out


class TracedRun:
    def __init__(self, desktop, program, url, cold_home=None):
        binary, is_floor, extra = program
        env = dict(desktop.env)
        env.update(extra)
        env["VANTEL_SERVER_URL"] = url
        env["VANTEL_START_TRACE"] = "1"
        if cold_home:
            # Empty XDG folders: no caches of WebKit, GLib or fontconfig from earlier runs.
            env["HOME"] = cold_home
            for key, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                             ("XDG_CACHE_HOME", ".cache")):
                env[key] = os.path.join(cold_home, sub)
                os.makedirs(env[key], mode=0o700)
        self.err_path = os.path.join(desktop.tmp, "trace-%d.txt" % time.monotonic_ns())
        self.err = open(self.err_path, "w+")
        cmd = [binary] + ([url] if is_floor else [])
        self.wall_offset = time.time() - time.monotonic()
        self.start = time.monotonic()
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=self.err, start_new_session=True)

    def marks(self):
        self.err.flush()
        self.err.seek(0)
        out = {}
        for line in self.err:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "vantel-start":
                out.setdefault(parts[1], (float(parts[2]) - self.start) * 1000)
        return out

    def stop(self):
        os.killpg(self.proc.pid, 15)
        self.proc.wait(10)
        self.err.close()
        os.unlink(self.err_path)


def page_marks(run, load_report):
    d = load_report["data"]
    to_ms = lambda wall_ms: (wall_ms / 1000 - run.wall_offset - run.start) * 1000  # noqa: E731
    return {"navigation-start": to_ms(d["navigation_start"]), "load": to_ms(d["load"]),
            "load-report-arrived": (load_report["at"] - run.start) * 1000}


def start_timelines():
    runs = int(option("--runs", "10"))
    programs = start_programs()
    server, origin, desktop = open_world()
    timelines = {(kind, name): [] for kind in ("warm", "cold") for name in programs}
    try:
        # Warm: one unmeasured run each first; cold: a fresh home per run. Interleaved
        # so that a change in the machine's load falls on all programs alike.
        for kind, count in (("warm", runs + 1), ("cold", runs)):
            for i in range(count):
                for name, program in programs.items():
                    home = os.path.join(desktop.tmp, "cold-%s-%d" % (name, i)) if kind == "cold" else None
                    seen = len(reports.of("load"))
                    run = TracedRun(desktop, program, "%s/page.html?%s=%d" % (origin, kind, i), home)
                    load = reports.wait("load", count=seen + 1, timeout=60)[-1]
                    marks = run.marks()
                    marks.update(page_marks(run, load))
                    run.stop()
                    if kind == "cold" or i > 0:
                        timelines[(kind, name)].append(marks)
                    if home:
                        shutil.rmtree(home, ignore_errors=True)
    finally:
        close_world(server, desktop)

    results = {}
    for kind in ("warm", "cold"):
        print("\n%s start, ms after process start, median of %d (min-max)\n" % (kind, runs))
        names = list(programs)
        print("| phase | " + " | ".join(names) + " | " + " | ".join("%s/floor" % n for n in names if n != "floor")
              + " |")
        print("|---" * (1 + len(names) + len(names) - 1) + "|")
        for phase in PHASES:
            cells, medians = [], {}
            for name in names:
                values = [m[phase] for m in timelines[(kind, name)] if phase in m]
                if values:
                    medians[name] = statistics.median(values)
                    cells.append("%.0f (%.0f-%.0f)" % (medians[name], min(values), max(values)))
                else:
                    cells.append("-")
            ratios = ["%.2f" % (medians[n] / medians["floor"]) if n in medians and medians.get("floor") else "-"
                      for n in names if n != "floor"]
            print("| %s | %s | %s |" % (phase, " | ".join(cells), " | ".join(ratios)))
            results.setdefault(kind, {})[phase] = medians
    print("\nuptime at the end:", os.getloadavg())
    print(json.dumps(results))
    keep_figures("start", results)


def role(pid, root):
    if pid == root:
        return "UI"
    try:
        with open("/proc/%d/comm" % pid) as f:
            comm = f.read().strip()
    except OSError:
        return "other"
    if comm.startswith("WebKitWebProces"):
        return "WebProcess"
    if comm.startswith("WebKitNetworkPr"):
        return "NetworkProcess"
    return comm


def split_memory(root):
    """RSS and PSS of the process tree by role: {role: (rss, pss)} in MiB."""
    split = {}
    for pid in tree(root):
        rss, pss = memory([pid])
        r = role(pid, root)
        old = split.get(r, (0, 0))
        split[r] = (old[0] + rss, old[1] + pss)
    return split


def memory_split():
    runs = int(option("--runs", "3"))
    programs = start_programs()
    server, origin, desktop = open_world()
    samples = {name: [] for name in programs}
    after_input = {name: [] for name in programs}
    try:
        for i in range(runs):
            for name, program in programs.items():
                seen = len(reports.of("load"))
                run = TracedRun(desktop, program, "%s/page.html?memory=%d" % (origin, i))
                reports.wait("load", count=seen + 1, timeout=60)
                time.sleep(10)
                samples[name].append(split_memory(run.proc.pid))
                # Then the first typed key (after a click that gives the page the focus),
                # which is when the shell loads its spelling dictionaries; measured
                # again 3 s later.
                window = desktop.xdotool("search", "--sync", "--onlyvisible", "--pid", str(run.proc.pid)).split()[0]
                desktop.xdotool("mousemove", "--sync", "--window", window, "40", "40")
                desktop.xdotool("click", "1")
                desktop.xdotool("key", "a")
                time.sleep(3)
                after_input[name].append(split_memory(run.proc.pid))
                run.stop()
    finally:
        close_world(server, desktop)

    roles = ["UI", "WebProcess", "NetworkProcess"]
    names = list(programs)
    print("\nmemory 10 s after load, MiB, median of %d runs\n" % runs)
    print("| process | " + " | ".join("%s RSS | %s PSS" % (n, n) for n in names) + " |")
    print("|---" * (1 + 2 * len(names)) + "|")
    results = {}
    for r in roles + ["sum"]:
        cells = []
        for name in names:
            if r == "sum":
                rss = statistics.median(sum(v[0] for v in s.values()) for s in samples[name])
                pss = statistics.median(sum(v[1] for v in s.values()) for s in samples[name])
            else:
                rss = statistics.median(s.get(r, (0, 0))[0] for s in samples[name])
                pss = statistics.median(s.get(r, (0, 0))[1] for s in samples[name])
            results.setdefault(name, {})[r] = {"rss": rss, "pss": pss}
            cells.append("%.1f | %.1f" % (rss, pss))
        print("| %s | %s |" % (r, " | ".join(cells)))
    for name in names:
        if name != "floor":
            f = results["floor"]["sum"]
            v = results[name]["sum"]
            print("%s/floor: RSS %.2f, PSS %.2f" % (name, v["rss"] / f["rss"], v["pss"] / f["pss"]))
    print("\nafter the first input (a click and a key, 3 s later), MiB, median of %d runs\n" % runs)
    print("| program | UI RSS | UI PSS | sum RSS | sum PSS | UI RSS added by the input |")
    print("|---|---|---|---|---|---|")
    for name in names:
        ui = [s.get("UI", (0, 0)) for s in after_input[name]]
        sums = [(sum(v[0] for v in s.values()), sum(v[1] for v in s.values())) for s in after_input[name]]
        added = [a.get("UI", (0, 0))[0] - b.get("UI", (0, 0))[0] for a, b in zip(after_input[name], samples[name])]
        results[name]["after_input"] = {"ui_rss": statistics.median(u[0] for u in ui),
                                        "sum_rss": statistics.median(t[0] for t in sums),
                                        "ui_rss_added": statistics.median(added)}
        print("| %s | %.1f | %.1f | %.1f | %.1f | %+.1f |" % (
            name, statistics.median(u[0] for u in ui), statistics.median(u[1] for u in ui),
            statistics.median(t[0] for t in sums), statistics.median(t[1] for t in sums), statistics.median(added)))
    print("\nuptime at the end:", os.getloadavg())
    print(json.dumps(results))
    keep_figures("memory", results)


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
    server, origin, desktop = open_world()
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
        close_world(server, desktop)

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
    keep_figures("replies", {"%s %s" % k: statistics.median(v) for k, v in got.items()})


# ---- The figures beside their goals (subcommand goals) ----
#
# With --figures FILE every bench above adds its results to FILE (one JSON object a
# line); `goals FILE` prints each figure the shell is held to, as a ratio to the floor
# measured in the same run, beside its goal.

def keep_figures(bench, results):
    path = option("--figures")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"bench": bench, "results": results}) + "\n")


GOALS = [
    # label, bench, how to read the shell's and the floor's figure, goal (ratio at most)
    ("start -> load, warm", "start", lambda r, n: r["warm"]["load"][n], 0.78),
    ("start -> load, cold", "start", lambda r, n: r["cold"]["load"][n], 0.80),
    ("idle CPU a minute, from +10 s", "overall", lambda r, n: r[n]["idle_cpu_s"], 1.0),
    ("idle wake-ups a minute, from +10 s", "overall", lambda r, n: r[n]["idle_wakeups"], 1.0),
    ("RSS of the tree 10 s after load", "memory", lambda r, n: r[n]["sum"]["rss"], 0.81),
    ("PSS of the tree 10 s after load", "memory", lambda r, n: r[n]["sum"]["pss"], 0.55),
    ("bridge round trip median", "replies", lambda r, n: r["%s rt_median_ms" % n], 1.0),
    ("bridge round trip p99", "replies", lambda r, n: r["%s rt_p99_ms" % n], 1.0),
    ("4 MiB reply", "replies", lambda r, n: r["%s big_median_ms" % n], 1.0),
]


def goals_main(path):
    runs = {}
    with open(path) as f:
        for line in f:
            record = json.loads(line)
            runs[record["bench"]] = record["results"]
    print("| figure | vantel | floor | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for label, bench, read, goal in GOALS:
        if bench not in runs:
            print("| %s | - | - | - | <= %.2f | not measured |" % (label, goal))
            continue
        v, f = read(runs[bench], "vantel"), read(runs[bench], "floor")
        ratio = v / f if f else float("inf")
        print("| %s | %.4g | %.4g | %.2f | <= %.2f | %s |" % (label, v, f, ratio, goal, "yes" if round(ratio, 2) <= goal else "no"))
    if "memory" in runs and "after_input" in runs["memory"].get("vantel", {}):
        added = runs["memory"]["vantel"]["after_input"]["ui_rss_added"]
        print("\nspelling dictionaries (UI RSS added by the first input): %.1f MiB" % added)


# ---- Idle cost per process (subcommand idle) ----
#
# From 10 s after the page is ready, for 60 s: CPU time and wake-ups (context switches,
# voluntary and not, of every thread) of each process of the program's tree, by kind
# (the program itself, WebKit's web and network processes, the rest), beside the floor's.


def wakeups_and_cpu(pid):
    """({thread: wake-ups}, CPU seconds) of one process, so far."""
    switches = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        tasks = []
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                switches[task] = sum(int(line.split()[1]) for line in f
                                     if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass  # the thread has ended
    return switches, cpu_seconds([pid])


def wakeups_between(first, then):
    """Wake-ups of the threads seen at the end, since the start (all of those that began since)."""
    return sum(n - first.get(task, 0) for task, n in then.items())


def process_kind(pid, root):
    if pid == root:
        return "ui"
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            name = os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace"))
    except OSError:
        return "other"
    return {"WebKitWebProcess": "web", "WebKitNetworkProcess": "network"}.get(name, "other")


def idle_costs():
    runs = int(option("--runs", "3"))
    before = option("--before")
    programs = dict(PROGRAMS)
    if before:
        programs["before"] = before
    server, origin, desktop = open_world()
    got = {}
    try:
        for _ in range(runs):
            for name, binary in programs.items():
                seen = len(reports.of("ready"))
                env = dict(desktop.env)
                env["VANTEL_SERVER_URL"] = "%s/page.html?idle" % origin
                proc = subprocess.Popen([binary] + (["%s/page.html?idle" % origin] if name == "floor" else []),
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
                reports.wait("ready", count=seen + 1, timeout=30)
                time.sleep(10)
                pids = tree(proc.pid)
                first = {p: wakeups_and_cpu(p) for p in pids}
                time.sleep(60)
                for p in pids:
                    w1, c1 = wakeups_and_cpu(p)
                    w0, c0 = first[p]
                    kind = process_kind(p, proc.pid)
                    for key, value in (("wakeups", wakeups_between(w0, w1)), ("cpu_ms", (c1 - c0) * 1000)):
                        got.setdefault((name, kind, key), []).append(0)
                        got[(name, kind, key)][-1] += value
                os.killpg(proc.pid, 15)
                proc.wait(10)
    finally:
        close_world(server, desktop)
    print("| program | process | CPU ms / min | wake-ups / min |")
    print("|---|---|---|---|")
    for name in programs:
        total_w = total_c = 0.0
        for kind in ("ui", "web", "network", "other"):
            if (name, kind, "wakeups") not in got:
                continue
            w = statistics.median(got[(name, kind, "wakeups")])
            c = statistics.median(got[(name, kind, "cpu_ms")])
            total_w += w
            total_c += c
            print("| %s | %s | %.1f | %.0f |" % (name, kind, c, w))
        print("| %s | all | %.1f | %.0f |" % (name, total_c, total_w))
    print(json.dumps({" ".join(k): v for k, v in got.items()}))


def slope_per_hour(samples):
    """Least-squares slope of (seconds, MiB) samples, in MiB per hour."""
    n = len(samples)
    if n < 2:
        return float("nan")
    mt = sum(t for t, _ in samples) / n
    mv = sum(v for _, v in samples) / n
    den = sum((t - mt) ** 2 for t, _ in samples)
    return sum((t - mt) * (v - mv) for t, v in samples) / den * 3600 if den else float("nan")


def growth_main():
    """RSS of the UI process and the WebProcess under a steady stream of one call, each
    case on a desktop of its own, all at the same time: samples every 10 s, the slope
    (least squares) after the first two minutes, which are warm-up (caches, the JIT,
    the first collections)."""
    import sni_watcher

    minutes = float(option("--minutes", "10"))
    cases = option("--cases", "state:100,state-changing:100,window-state:100,idle:1").split(",")
    binaries = {"vantel": PROGRAMS["vantel"]}
    if option("--before"):
        binaries["before"] = os.path.abspath(option("--before"))
    extra = {}
    for setting in [sys.argv[i + 1] for i, a in enumerate(sys.argv[:-1]) if a == "--vantel-env"]:
        extra.update(kv.split("=", 1) for kv in setting.split(","))
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    runs = []
    try:
        for name, binary in binaries.items():
            for case in cases:
                desktop = Desktop()
                # A panel's tray host: the page's states then build the tray item's menu.
                watcher = None if "--no-tray" in sys.argv else sni_watcher.Watcher(desktop.bus_address)
                # ... which reads the item's properties and menu on each of its signals.
                panel = None
                if watcher and "--no-panel" not in sys.argv:
                    panel = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "panel_reader.py")],
                                             env=dict(desktop.env), stdout=subprocess.PIPE, text=True)
                    panel.stdout.readline()
                env = dict(desktop.env, **extra)
                env["VANTEL_SERVER_URL"] = "%s/page.html#growth:%s" % (origin, case)
                proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
                runs.append({"name": name, "case": case, "desktop": desktop, "watcher": watcher, "panel": panel,
                             "proc": proc,
                             "samples": {"UI": [], "WebProcess": []}})
        reports.wait("growth", count=len(runs), timeout=120)
        start = time.monotonic()
        while time.monotonic() - start < minutes * 60:
            now = time.monotonic() - start
            for run in runs:
                for pid in tree(run["proc"].pid):
                    r = role(pid, run["proc"].pid)
                    if r in run["samples"]:
                        run["samples"][r].append((now, memory([pid])[0]))
            time.sleep(10)
    finally:
        for run in runs:
            os.killpg(run["proc"].pid, 15)
            run["proc"].wait(10)
            if run["panel"]:
                run["panel"].terminate()
                run["reads"] = run["panel"].communicate(timeout=10)[0].strip()
            if run["watcher"]:
                run["watcher"].close()
            run["desktop"].close()
        server.shutdown()

    print("\nRSS under a steady stream of calls, %.0f minutes, load %s\n" % (minutes, open("/proc/loadavg").read().strip()))
    print("| program | case (calls/s) | UI start, MiB | UI end | UI MiB/h | WebProcess start | WebProcess end | WebProcess MiB/h |")
    print("|---|---|---|---|---|---|---|---|")
    out = []
    for run in runs:
        cells = []
        figures = {}
        for r in ("UI", "WebProcess"):
            samples = run["samples"][r]
            later = [(t, v) for t, v in samples if t >= min(120, minutes * 30)]
            figures[r] = {"start": samples[0][1] if samples else float("nan"),
                          "end": samples[-1][1] if samples else float("nan"), "per_hour": slope_per_hour(later)}
            cells.append("%.1f | %.1f | %+.1f" % (figures[r]["start"], figures[r]["end"], figures[r]["per_hour"]))
        print("| %s | %s | %s |" % (run["name"], run["case"], " | ".join(cells)))
        if run.get("reads"):
            print("  (panel: %s)" % run["reads"])
        for r in ("UI", "WebProcess"):
            # One sample a minute, to tell a steady climb from collections that come late.
            per_minute = [v for i, (t, v) in enumerate(run["samples"][r]) if i % 6 == 0]
            print("  %s by minute: %s" % (r, " ".join("%.1f" % v for v in per_minute)))
        out.append({"program": run["name"], "case": run["case"], **figures})
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1:2] == ["goals"]:
        goals_main(sys.argv[2])
    elif sys.argv[1:2] == ["replies"]:
        replies_main([a for a in sys.argv[2:] if not a.startswith("--") and a != option("--figures")])
    elif "idle" in sys.argv[1:]:
        idle_costs()
    elif sys.argv[1:2] == ["growth"]:
        growth_main()
    elif "start" in sys.argv[1:]:
        start_timelines()
    elif "memory" in sys.argv[1:]:
        memory_split()
    else:
        main()
